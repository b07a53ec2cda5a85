// The node commit: a staged tree in memory with its files in a working tree is brought
// into committed form (content stored, entries rewritten, hashes, delta block), with its
// progress events and its failures.
#include "brel-revision/tests/state_tree_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/commit_node.h"
#include "brel-revision/repository/repository.h"

namespace commit_node_test_cases {

namespace {

using namespace state_test;
namespace cm = brel_revision::commit;
namespace ch = brel_revision::change;
namespace rp = brel_revision::repository;
using brel_base::test_support::TempDir;
using F = node::NodeFlags;

constexpr std::uint32_t kNone = 0xFFFFFFFF;

struct Event {
  enum Kind { Begin, Progress, End } kind;
  cm::CommitCountData count;
};

class RecordingEvents : public cm::CommitEvents {
 public:
  void begin() override { add({Event::Begin, {}}); }
  void progress(const cm::CommitCountData& count) override { add({Event::Progress, count}); }
  void end(const cm::CommitCountData& count) override { add({Event::End, count}); }
  std::vector<Event> events() const {
    std::lock_guard guard(mutex_);
    return events_;
  }

 private:
  void add(Event e) {
    std::lock_guard guard(mutex_);
    events_.push_back(e);
  }
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// A staged tree and its working tree.
struct Commit {
  Tree t;
  TempDir dir{"brel-commit"};
  rp::RepositoryRef repository = std::make_shared<const rp::Repository>(rp::Repository::make(
      rp::RepositoryContext{dir.path(), dir / ".brel"}, t.f.store, nullptr, rp::Id{1}, rp::Id{2}, rp::NoRemoteState{}));
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<cm::CommitCounters> counters = std::make_shared<cm::CommitCounters>(true);
  std::shared_ptr<brel_revision::fs::realize::FileMtimeQueue> mtimes =
      std::make_shared<brel_revision::fs::realize::FileMtimeQueue>();
  cm::NodeCommitHooks hooks;
  bool dry_run = false;
  std::chrono::milliseconds interval{100};

  Commit() { t.add(0, kNone, ""); }

  void file(std::uint32_t id, std::uint32_t parent, const std::string& name, std::uint16_t flags,
            const std::string& relative, std::string_view content) {
    t.add(id, parent, name, flags);
    std::filesystem::create_directories((dir / relative).parent_path());
    brel_base::test_support::write_text(dir / relative, content);
  }

  cm::CommitResult<void> run_commit() {
    cm::NodeCommitRequest request;
    request.repository = repository;
    request.state = t.state;
    request.root_path = brel_revision::util::path::SharedNodePath::root();
    request.event_interval = interval;
    request.counters = counters;
    request.mtimes = mtimes;
    request.events = events;
    request.hooks = hooks;
    request.dry_run = dry_run;
    return run(cm::commit_nodes(std::move(request)));
  }

  std::vector<ch::ChangeRecord> delta() {
    auto bytes = run(st::State::load_delta_block(t.state, t.f.repo));
    EXPECT_TRUE(bytes) << error_text(bytes);
    return bytes ? ch::decode_delta_block(bytes->span()) : std::vector<ch::ChangeRecord>{};
  }
};

bool has_record(const std::vector<ch::ChangeRecord>& records, std::uint32_t node, ch::ChangeAction action) {
  return std::any_of(records.begin(), records.end(),
                     [&](const ch::ChangeRecord& r) { return r.node == node && r.action == action; });
}

std::string first_message(const cm::CommitResult<void>& r) { return error_text(r); }

TEST(NodeCommit, StagedTreeBecomesCommitted) {
  Commit c;
  c.t.set_flags(0, F::Staged);
  c.t.add(1, 0, "dir", F::StagedAdd);
  c.file(2, 1, "a.txt", F::File | F::StagedAdd, "dir/a.txt", "alpha");
  c.file(3, 1, "b.txt", F::File | F::StagedAdd | F::StagedModify, "dir/b.txt", "beta beta");
  c.t.add(4, 0, "quiet", 0);
  c.file(5, 4, "hidden.txt", F::File | F::StagedAdd, "quiet/hidden.txt", "not visited");
  c.t.add(6, 1, "empty", F::StagedAdd);

  auto r = c.run_commit();
  ASSERT_TRUE(r) << first_message(r);

  for (std::uint32_t id : {2u, 3u}) {
    const node::Node n = c.t.entry(id);
    EXPECT_EQ(n.flags, F::File) << id;
    EXPECT_FALSE(n.address.hash_is_zero()) << id;
    EXPECT_NE(n.address.context, brel_storage::fragment::Context{}) << id;  // a fresh context
  }
  EXPECT_EQ(c.t.entry(2).size, 5u);
  EXPECT_EQ(c.t.entry(3).size, 9u);
  EXPECT_EQ(c.t.flags(5), F::File | F::StagedAdd);  // below an unstaged directory: untouched
  EXPECT_EQ(c.t.flags(1), 0);
  EXPECT_EQ(c.t.flags(6), 0);
  EXPECT_EQ(c.t.entry(1).size, 14u);

  const auto header = *c.t.state->tree_header();
  EXPECT_NE(header.root_hash(), st::Hash{});
  EXPECT_EQ(header.root_size(), 14u);

  const auto records = c.delta();
  EXPECT_EQ(records.size(), 5u);  // root, dir, empty, a.txt, b.txt
  EXPECT_TRUE(has_record(records, 0, ch::ChangeAction::Modify));
  EXPECT_TRUE(has_record(records, 1, ch::ChangeAction::Add));
  EXPECT_TRUE(has_record(records, 6, ch::ChangeAction::Add));
  EXPECT_TRUE(has_record(records, 2, ch::ChangeAction::Add));
  EXPECT_TRUE(has_record(records, 3, ch::ChangeAction::Add));
  EXPECT_EQ(header.delta_entry_count(), 5u);

  const auto count = c.counters->snapshot();
  EXPECT_EQ(count.file_count, 2u);
  EXPECT_EQ(count.file_total, 2u);
  EXPECT_EQ(count.file_modify_count, 2u);
  EXPECT_EQ(count.bytes_transferred, 14u);
  EXPECT_EQ(count.directory_count, 1u);  // "dir" handed files over; the root only a subdirectory
  EXPECT_EQ(count.directory_total, 1u);
  EXPECT_TRUE(count.discovery_complete);
  EXPECT_EQ(c.counters->added.load(), 2u);
  EXPECT_EQ(c.counters->files_read.load(), 2u);

  auto times = std::move(*c.mtimes).into_records();
  EXPECT_EQ(times.size(), 2u);

  // The committed tree is written and read back unchanged.
  auto written = c.t.f.write(c.t.state);
  ASSERT_TRUE(written) << error_text(written);
  auto loaded = c.t.f.load(*written);
  ASSERT_TRUE(loaded) << error_text(loaded);
  auto loaded_header = run(st::State::read_tree_header(*loaded, c.t.f.repo));
  ASSERT_TRUE(loaded_header);
  EXPECT_EQ(loaded_header->root_hash(), header.root_hash());
  EXPECT_EQ(loaded_header->delta_block(), header.delta_block());
  auto loaded_a = run(st::State::node(*loaded, c.t.f.repo, 2));
  ASSERT_TRUE(loaded_a);
  EXPECT_EQ(loaded_a->address, c.t.entry(2).address);

  const auto events = c.events->events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, Event::Begin);
  EXPECT_EQ(events.back().kind, Event::End);
  EXPECT_EQ(events.back().count.file_count, 2u);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const Event& e) { return e.kind == Event::Progress && e.count.discovery_complete; }));
}

// A file whose content did not change: staged bits cleared, no change record, unless the
// node was added, moved, copied or merged.
TEST(NodeCommit, UnchangedContent) {
  struct Case {
    const char* name;
    std::uint16_t second_flags;
    bool record;
  } cases[] = {
      {"modify", F::File | F::StagedModify, false},
      {"add", F::File | F::StagedAdd, true},
      {"move", F::File | F::StagedMove, true},
      {"copy", F::File | F::StagedCopy, true},
      {"merge", F::File | F::StagedMerge, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Commit c;
    c.t.set_flags(0, F::Staged);
    c.file(1, 0, "f.txt", F::File | F::StagedAdd, "f.txt", "same");
    ASSERT_TRUE(c.run_commit());
    const node::Node first = c.t.entry(1);

    c.t.set_flags(0, F::Staged);
    c.t.set_flags(1, k.second_flags);
    c.counters = std::make_shared<cm::CommitCounters>(true);
    auto r = c.run_commit();
    ASSERT_TRUE(r) << first_message(r);
    const node::Node second = c.t.entry(1);
    EXPECT_EQ(second.flags, F::File);
    EXPECT_EQ(second.address, first.address);  // the context is kept
    EXPECT_EQ(has_record(c.delta(), 1, ch::ChangeRecord::from_node_flags(1, k.second_flags).action), k.record);
    EXPECT_EQ(c.counters->file_modify_count.load(), k.record ? 1u : 0u);
    EXPECT_EQ(c.counters->file_count.load(), 1u);
  }
}

TEST(NodeCommit, MergeConflicts) {
  struct Case {
    const char* name;
    std::uint16_t flags;
    const char* content;  // null: no file on disk
    bool dry_run;
    const char* message;  // null: commits
  } cases[] = {
      {"unresolved", F::File | F::StagedMergeConflict, "text\n", false,
       "Unable to commit when d/c.txt is still in conflict"},
      {"resolved, markers left", F::File | F::StagedMergeResolved, "a\n<<<<<<< ours\nb\n", false,
       "Unable to commit when d/c.txt is still in conflict"},
      {"resolved, CRLF markers", F::File | F::StagedMergeResolved, "a\r\n>>>>>>> theirs\r\n", false,
       "Unable to commit when d/c.txt is still in conflict"},
      {"resolved, markers after a line that is not text", F::File | F::StagedMergeResolved,
       "ok\n\xC3\x28\n||||||| base\n", false, "Unable to commit when d/c.txt is still in conflict"},
      {"resolved, file unreadable", F::File | F::StagedMergeResolved, nullptr, false, "Failed reading file d/c.txt"},
      {"resolved, clean", F::File | F::StagedMergeResolved, "merged\n", false, nullptr},
      {"resolved, clean, dry run", F::File | F::StagedMergeResolved, "merged\n", true, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Commit c;
    c.dry_run = k.dry_run;
    c.t.set_flags(0, F::Staged);
    c.t.add(1, 0, "d", F::Staged);
    c.t.add(2, 1, "c.txt", k.flags);
    std::filesystem::create_directories(c.dir / "d");
    if (k.content != nullptr) brel_base::test_support::write_text(c.dir / "d/c.txt", k.content);
    for (const char* suffix : {"~mine", "~theirs", "~base"}) {
      brel_base::test_support::write_text(c.dir / (std::string("d/c.txt") + suffix), "side");
    }
    auto r = c.run_commit();
    if (k.message != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_NE(first_message(r).find(k.message), std::string::npos) << first_message(r);
      if (std::string_view(k.message).starts_with("Unable")) {
        EXPECT_EQ(r.error().code(), 43);
      }
      EXPECT_TRUE(std::filesystem::exists(c.dir / "d/c.txt~mine"));
      continue;
    }
    ASSERT_TRUE(r) << first_message(r);
    EXPECT_EQ(c.t.flags(2), F::File);
    for (const char* suffix : {"~mine", "~theirs", "~base"}) {
      EXPECT_EQ(std::filesystem::exists(c.dir / (std::string("d/c.txt") + suffix)), k.dry_run) << suffix;
    }
  }
}

// A file outside the working tree's view is not read: its stored content stays, and no
// modification time is recorded.
TEST(NodeCommit, FileOutsideTheViewKeepsItsStoredContent) {
  Commit c;
  brel_revision::filter::FilterRules view;
  view.add_pattern("hidden/**");
  auto filter = std::make_shared<brel_revision::filter::Filter>(brel_revision::filter::FilterRules{}, std::move(view));
  c.repository = std::make_shared<const rp::Repository>(rp::Repository::make(
      rp::RepositoryContext{c.dir.path(), c.dir / ".brel"}, c.t.f.store, nullptr, rp::Id{1}, rp::Id{2},
      rp::NoRemoteState{}, filter));
  c.t.set_flags(0, F::Staged);
  c.t.add(1, 0, "hidden", F::Staged);
  c.t.add(2, 1, "f.txt", F::File | F::StagedModify);  // no working file: it must not be read
  c.t.change(2, [](node::Node& n) {
    n.size = 3;
    n.address.hash.fill(0x42);
  });
  c.file(3, 0, "seen.txt", F::File | F::StagedModify, "seen.txt", "seen");
  auto r = c.run_commit();
  ASSERT_TRUE(r) << first_message(r);
  EXPECT_EQ(c.t.entry(2).size, 3u);
  EXPECT_EQ(c.t.entry(2).address.hash, hash_of(0x42));
  EXPECT_EQ(c.t.flags(2), F::File);
  EXPECT_EQ(c.counters->bytes_transferred.load(), 4u);
  EXPECT_EQ(std::move(*c.mtimes).into_records().size(), 1u);
}

TEST(NodeCommit, MissingWorkingFileFailsTheCommit) {
  Commit c;
  c.t.set_flags(0, F::Staged);
  c.t.add(1, 0, "gone.txt", F::File | F::StagedModify);
  auto r = c.run_commit();
  ASSERT_FALSE(r);
  EXPECT_NE(first_message(r).find("Failed to get metadata for file"), std::string::npos) << first_message(r);
  const auto events = c.events->events();
  EXPECT_FALSE(std::any_of(events.begin(), events.end(), [](const Event& e) { return e.kind == Event::End; }));
}

// Nodes staged for delete: the walk lists them; the deletions step (a hook) applies them.
// Left in the tree they fail the rehash.
TEST(NodeCommit, DeletedNodes) {
  for (bool with_deletions : {false, true}) {
    SCOPED_TRACE(with_deletions);
    Commit c;
    c.t.set_flags(0, F::Staged);
    c.file(1, 0, "keep.txt", F::File | F::StagedAdd, "keep.txt", "k");
    c.t.add(2, 0, "old.txt", F::File | F::StagedDelete);
    c.t.add(3, 0, "olddir", F::StagedDelete);
    c.t.add(4, 3, "inner.txt", F::File | F::StagedDelete);
    std::vector<std::uint32_t> discarded_directories;
    std::mutex mutex;
    c.hooks.discard_directory = [&](cm::NodeCommitSharedRef, std::uint32_t id) -> asio::awaitable<cm::CommitResult<void>> {
      std::lock_guard guard(mutex);
      discarded_directories.push_back(id);
      co_return cm::CommitResult<void>{};
    };
    if (with_deletions) {
      c.hooks.apply_deletions = [](cm::NodeCommitSharedRef shared) -> asio::awaitable<cm::CommitResult<void>> {
        const auto ids = shared->deleted->copy();
        for (std::uint32_t id : ids) {
          auto entry = co_await st::State::node(shared->state, shared->store, id);
          if (entry) shared->changes->push(id, entry->flags);
        }
        auto discard = st::State::discard_nodes(shared->state, shared->store, ids);
        BREL_CO_CHECK_CTX(co_await std::move(discard), "discarding");
        co_return cm::CommitResult<void>{};
      };
    }
    auto r = c.run_commit();
    EXPECT_EQ(discarded_directories, std::vector<std::uint32_t>{3});
    EXPECT_EQ(c.counters->file_total.load(), 2u);       // keep.txt sent, old.txt deleted
    EXPECT_EQ(c.counters->directory_total.load(), 2u);  // olddir deleted, the root had work
    if (!with_deletions) {
      ASSERT_FALSE(r);
      EXPECT_NE(first_message(r).find("Deleted node remains after nodes were committed"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(r) << first_message(r);
    const auto records = c.delta();
    EXPECT_EQ(records.size(), 4u);  // root, keep.txt, old.txt, olddir
    EXPECT_TRUE(has_record(records, 2, ch::ChangeAction::Delete));
    EXPECT_TRUE(has_record(records, 3, ch::ChangeAction::Delete));
  }
}

TEST(NodeCommit, DeferredNodesAreFreedAndCounted) {
  Commit c;
  c.t.add(1, 0, "f", F::File);
  c.t.add(2, 0, "d", 0);
  auto deferred = std::make_shared<cm::NodeIdList>();
  deferred->push(1);
  deferred->push(2);
  auto counters = std::make_shared<cm::CommitCounters>();
  auto r = run(cm::discard_deferred_nodes(c.t.f.repo, c.t.state, deferred, counters));
  ASSERT_TRUE(r) << first_message(r);
  EXPECT_TRUE(F{c.t.flags(1)}.contains(F::Discarded));
  EXPECT_TRUE(F{c.t.flags(2)}.contains(F::Discarded));
  const auto count = counters->snapshot();
  EXPECT_EQ(count.file_count, 1u);
  EXPECT_EQ(count.file_delete_count, 1u);
  EXPECT_EQ(count.directory_count, 1u);
  EXPECT_EQ(count.directory_delete_count, 1u);
  EXPECT_EQ(deferred->copy().size(), 2u);  // the list stays

  auto none = run(cm::discard_deferred_nodes(c.t.f.repo, c.t.state, std::make_shared<cm::NodeIdList>(), counters));
  EXPECT_TRUE(none);
}

TEST(NodeCommit, NothingStagedStillSendsBeginAndEndAndRecordsAnEmptyDelta) {
  Commit c;
  auto r = c.run_commit();
  ASSERT_TRUE(r) << first_message(r);
  const auto header = *c.t.state->tree_header();
  EXPECT_EQ(header.delta_block(), st::Hash{});
  EXPECT_EQ(header.delta_entry_count(), 0u);
  EXPECT_EQ(header.root_hash(), brel_storage::hash::blake3(std::span<const std::uint8_t>()));
  const auto events = c.events->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().kind, Event::Begin);
  EXPECT_EQ(events.back().kind, Event::End);
}

// Progress comes at the chosen interval while the commit runs, and the walk's final
// progress (discovery complete) comes even when the walk fails.
TEST(NodeCommit, ProgressEvents) {
  {
    SCOPED_TRACE("10 ms while the store is slow");
    Commit c;
    c.interval = std::chrono::milliseconds(10);
    c.t.f.store->delay = std::chrono::milliseconds(40);
    c.t.set_flags(0, F::Staged);
    for (std::uint32_t i = 1; i <= 4; ++i) {
      c.file(i, 0, "f" + std::to_string(i), F::File | F::StagedAdd, "f" + std::to_string(i), std::to_string(i));
    }
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.run_commit());
    const auto took = std::chrono::steady_clock::now() - started;
    const auto events = c.events->events();
    const auto progress = std::count_if(events.begin(), events.end(), [](const Event& e) { return e.kind == Event::Progress; });
    EXPECT_GE(progress, 3) << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(events.front().kind, Event::Begin);
  }
  {
    SCOPED_TRACE("the walk fails");
    Commit c;
    ASSERT_TRUE(c.t.state->update_tree_header([](st::TreeHeader& h) { h.set_block_count(2); }));
    c.t.set_flags(0, F::Staged);
    c.t.add(1, 0, "d", F::Staged);
    c.t.add(512, 1, "far", F::Staged);
    c.t.held.erase(1);
    c.t.lose_block(1);
    auto r = c.run_commit();
    ASSERT_FALSE(r);
    EXPECT_NE(first_message(r).find("Failed deserializing state block"), std::string::npos) << first_message(r);
    const auto events = c.events->events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const Event& e) { return e.kind == Event::Progress && e.count.discovery_complete; }));
    EXPECT_FALSE(std::any_of(events.begin(), events.end(), [](const Event& e) { return e.kind == Event::End; }));
  }
}

TEST(NodeCommit, StagedLinkWithoutLinkCommitIsNotSupported) {
  Commit c;
  c.t.set_flags(0, F::Staged);
  c.t.add(1, 0, "lnk", F::Link | F::StagedAdd);
  auto r = c.run_commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), 9);
}

// The walk and the content work on their own, with shared records made here.
std::shared_ptr<cm::NodeCommitShared> shared_records(Commit& c, std::size_t subdirectory_permits) {
  cm::NodeCommitRequest request;
  request.repository = c.repository;
  request.state = c.t.state;
  request.counters = c.counters;
  auto made = cm::make_shared_records(request);
  auto shared = std::make_shared<cm::NodeCommitShared>(*made);
  shared->subdirectory_permits = brel_base::sync::Semaphore::create(subdirectory_permits);
  return shared;
}

std::vector<std::uint32_t> drain(brel_base::sync::Receiver<cm::FileWorkItem>& files) {
  std::vector<std::uint32_t> out;
  while (auto item = files.try_recv()) out.push_back(item->node);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(NodeCommitWalk, SubdirectoriesWithoutAPermitAreWalkedInline) {
  std::vector<std::uint32_t> reference;
  for (std::size_t permits : {std::size_t{10'000}, std::size_t{1}, std::size_t{0}}) {
    SCOPED_TRACE(permits);
    Commit c;
    c.t.set_flags(0, F::Staged);
    std::uint32_t next = 1;
    for (int d = 0; d < 5; ++d) {
      const std::uint32_t dir = next++;
      c.t.add(dir, 0, "d" + std::to_string(d), F::Staged);
      const std::uint32_t sub = next++;
      c.t.add(sub, dir, "s", F::Staged);
      c.t.add(next++, sub, "f", F::File | F::StagedAdd);
      c.t.add(next++, dir, "g", F::File | F::StagedAdd);
    }
    c.t.add(next++, 0, "gone", F::StagedDelete);
    auto shared = shared_records(c, permits);
    std::atomic<int> discards{0};
    shared->hooks.discard_directory = [&discards](cm::NodeCommitSharedRef,
                                                  std::uint32_t) -> asio::awaitable<cm::CommitResult<void>> {
      ++discards;
      co_return cm::CommitResult<void>{};
    };
    auto [tx, rx] = brel_base::sync::unbounded_channel<cm::FileWorkItem>();
    auto r = run(cm::commit_subtree(shared, std::move(tx), 0, brel_revision::util::path::SharedNodePath::root()));
    ASSERT_TRUE(r) << first_message(r);
    EXPECT_EQ(discards.load(), 1);
    EXPECT_EQ(shared->deleted->copy().size(), 1u);
    const auto items = drain(rx);
    EXPECT_EQ(items.size(), 10u);
    if (reference.empty()) {
      reference = items;
    } else {
      EXPECT_EQ(items, reference);
    }
    EXPECT_EQ(shared->subdirectory_permits->available_permits(), permits);
    EXPECT_EQ(c.counters->directory_count.load(), 11u);  // every d and s, and the root (a deleted directory)
    EXPECT_EQ(shared->changes->record_count(), 11u);    // the root and ten staged directories
  }
}

TEST(NodeCommitWalk, ContentWorkGoneFailsTheWalk) {
  Commit c;
  c.t.set_flags(0, F::Staged);
  c.t.add(1, 0, "a", F::File | F::StagedAdd);
  c.t.change(1, [](node::Node& n) { n.size = 12; });
  auto shared = shared_records(c, 10);
  auto [tx, rx] = brel_base::sync::bounded_channel<cm::FileWorkItem>(4);
  rx.reset();
  auto r = run(cm::commit_subtree(shared, std::move(tx), 0, brel_revision::util::path::SharedNodePath::root()));
  ASSERT_FALSE(r);
  EXPECT_NE(first_message(r).find("Recursion task failed"), std::string::npos) << first_message(r);
  EXPECT_EQ(c.counters->file_total.load(), 1u);  // counted before the send
  EXPECT_EQ(c.counters->bytes_total.load(), 12u);
  EXPECT_EQ(c.counters->directory_count.load(), 0u);
}

// The first failing file stops the content work from receiving: once its failure is
// collected the receiver goes, and later sends find the channel closed.
TEST(NodeCommitWalk, FirstFailingFileStopsTheContentWork) {
  Commit c;
  c.t.set_flags(0, F::Staged);
  c.t.add(1, 0, "missing.txt", F::File | F::StagedAdd);
  c.file(2, 0, "present.txt", F::File | F::StagedAdd, "present.txt", "here");
  auto shared = shared_records(c, 10);
  auto [tx, rx] = brel_base::sync::bounded_channel<cm::FileWorkItem>(16);
  using brel_revision::util::path::SharedNodePath;
  ASSERT_TRUE(tx.try_send(cm::FileWorkItem{SharedNodePath::from_text("missing.txt"), 1}));
  auto consumer = brel_base::runtime::spawn(brel_base::runtime::worker_handle(),
                                            cm::content_consumer(shared, std::move(rx)));
  // Each further item lets the consumer look at its finished tasks again.
  bool closed = false;
  for (int attempt = 0; attempt < 100 && !closed; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    closed = !run(tx.send(cm::FileWorkItem{SharedNodePath::from_text("present.txt"), 2}));
  }
  EXPECT_TRUE(closed);
  auto joined = consumer.join_blocking();
  ASSERT_TRUE(joined);
  ASSERT_FALSE(*joined);
  EXPECT_NE(error_text(*joined).find("Failed to get metadata for file"), std::string::npos) << error_text(*joined);
}

TEST(CommitCounters, ChangeKindsAndProgressSettings) {
  struct Kind {
    std::uint16_t flags;
    std::atomic<std::uint64_t> cm::CommitCounters::*counter;
  } kinds[] = {
      {0x0030, &cm::CommitCounters::modified}, {0x0090, &cm::CommitCounters::modified},
      {0x00D0, &cm::CommitCounters::modified}, {0x0050, &cm::CommitCounters::added},
      {0x0110, &cm::CommitCounters::moved},    {0x0210, &cm::CommitCounters::copied},
      {0x0410, &cm::CommitCounters::modified},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.flags);
    cm::CommitCounters detailed(true);
    detailed.count_change(k.flags, 100);
    EXPECT_EQ((detailed.*k.counter).load(), 1u);
    EXPECT_EQ(detailed.added + detailed.modified + detailed.moved + detailed.copied, 1u);
    EXPECT_EQ(detailed.file_bytes.load(), 100u);
    cm::CommitCounters plain;
    plain.count_change(k.flags, 100);
    EXPECT_EQ(plain.added + plain.modified + plain.moved + plain.copied + plain.file_bytes, 0u);
  }
  EXPECT_EQ(cm::CommitCounters{}.snapshot(), cm::CommitCountData{});
  EXPECT_FALSE(cm::CommitCounters::new_operation_state()->detailed);  // outside any call

  namespace cs = brel_revision::commit_stats;
  struct Interval {
    std::uint64_t option;
    std::chrono::milliseconds expected;
  } intervals[] = {{0, std::chrono::milliseconds(100)},
                   {1, std::chrono::milliseconds(10)},
                   {5, std::chrono::milliseconds(10)},
                   {10, std::chrono::milliseconds(10)},
                   {11, std::chrono::milliseconds(11)},
                   {250, std::chrono::milliseconds(250)}};
  for (const Interval& i : intervals) EXPECT_EQ(cs::CommitProgress::interval_for(i.option), i.expected) << i.option;
  EXPECT_FALSE(cs::CommitProgress::from_settings(0, 0).enabled);
  EXPECT_TRUE(cs::CommitProgress::from_settings(0, 1).enabled);
  EXPECT_FALSE(cs::CommitProgress::from_settings(0, 1).verbose);
  EXPECT_TRUE(cs::CommitProgress::from_settings(0, 2).verbose);
}

}  // namespace

}  // namespace commit_node_test_cases
