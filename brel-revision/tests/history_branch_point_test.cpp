// Where two revision lines meet: local passes of ten steps, lines that leave the local
// store and go on through the server, and lines that end.
#include <gmock/gmock.h>

#include <chrono>
#include <future>

#include "brel-revision/history_branch_point.h"
#include "find_test_util.h"

namespace history_branch_point_test_cases {

namespace {

using namespace find_test;
namespace hi = brel_revision::history;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Where = HistoryFixture::Where;

std::vector<Hash> newest_first(const std::vector<Hash>& line, std::size_t from_top = 0) {
  return std::vector<Hash>(line.rbegin() + static_cast<std::ptrdiff_t>(from_top), line.rend());
}

// The search, given up on after 20 seconds so that a walk that never ends fails the test
// instead of hanging it.
es::Result<hi::BranchPoint, es::StateError> search(HistoryFixture& f, const Hash& first, const Hash& second) {
  auto access = f.access();
  auto done = std::async(std::launch::async, [&] { return run(hi::find_branch_point(access, first, second)); });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the branch-point search did not end";
    std::abort();
  }
  return done.get();
}

TEST(BranchPoint, AllLocal) {
  struct Row {
    const char* name;
    std::size_t shared;  // revisions below the fork
    std::size_t first;   // revisions of the first line above it
    std::size_t second;  // of the second
    bool related = true;
  };
  const std::vector<Row> rows = {
      {"equal starts", 3, 0, 0},
      {"second five below the first", 4, 5, 0},
      {"first below the second", 2, 0, 7},
      {"25 each above a shared root", 1, 25, 25},
      {"a deep fork on one side", 30, 3, 40},
      {"unrelated lines of 25", 0, 25, 25, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HistoryFixture f;
    auto shared = f.line(Hash{}, 1, row.shared);
    const Hash base = shared.empty() ? Hash{} : shared.back();
    auto first = f.line(base, row.shared + 1, row.first, Where::Pushed, 1);
    auto second = f.line(row.related ? base : Hash{}, row.related ? row.shared + 1 : 1, row.second, Where::Pushed, 2);
    const Hash first_start = first.empty() ? base : first.back();
    const Hash second_start = second.empty() ? base : second.back();
    auto found = search(f, first_start, second_start);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(found->branch_point, row.related ? base : Hash{});
    EXPECT_THAT(found->first_line, ElementsAreArray(newest_first(first)));
    EXPECT_THAT(found->second_line, ElementsAreArray(newest_first(second)));
  }
}

TEST(BranchPoint, ZeroStarts) {
  HistoryFixture f;
  auto line = f.line(Hash{}, 1, 12);
  for (bool zero_first : {true, false}) {
    SCOPED_TRACE(zero_first ? "first zero" : "second zero");
    auto found = zero_first ? search(f, Hash{}, line.back()) : search(f, line.back(), Hash{});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->branch_point, Hash{});
    EXPECT_TRUE((zero_first ? found->first_line : found->second_line).empty());
    EXPECT_THAT(zero_first ? found->second_line : found->first_line, ElementsAreArray(newest_first(line)));
  }
  auto both = search(f, Hash{}, Hash{});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().code(), -1);
  EXPECT_THAT(both.error().to_string(), HasSubstr("failed to find a branch point"));
}

TEST(BranchPoint, AStateThatCannotBeLoadedFailsTheSearch) {
  HistoryFixture f;
  auto bytes = record_bytes(1, Hash{});
  bytes[0] ^= 0xFF;  // wrong magic
  auto content = f.repository()->content;
  ASSERT_TRUE(run(brel_revision::immutable::write_content(st::item_write_options(*content, true, true), content,
                                                          brel_storage::Bytes::copy_of(bytes), {})));
  const Hash broken = hash_of_bytes(bytes);
  auto top = f.line(broken, 2, 2);
  auto other = f.line(Hash{}, 1, 1, Where::Pushed, 3);
  auto found = search(f, top.back(), other.back());
  ASSERT_FALSE(found);
  EXPECT_EQ(newest_frame(found), "failed to deserialize state " + fd::hash_text(broken));
}

// A line whose states are held locally only for its first three revisions.
struct RemoteCase {
  const char* name;
  bool client;
  bool server_fails;
  std::size_t batch_size;
  bool tamper_fork;  // the fork revision's state comes back spoiled
  bool meets;
};

TEST(BranchPoint, LinesThatLeaveTheLocalStore) {
  const std::vector<RemoteCase> rows = {
      {"server holds the fork", true, false, 1000, false, true},
      {"small batches, several passes", true, false, 2, false, true},
      {"no remote: the line ends", false, false, 1000, false, false},
      {"server fails: the line ends", true, true, 1000, false, false},
      {"a spoiled state ends the line", true, false, 1000, true, false},
  };
  for (const RemoteCase& row : rows) {
    SCOPED_TRACE(row.name);
    HistoryFixture f;
    f.with_client();
    f.client->batch_size = row.batch_size;
    // Shared history S1..S6; locally only S1..S4 (the second line's part of it).
    auto shared = f.line(Hash{}, 1, 6, Where::ServerOnly);
    for (std::size_t i = 0; i <= 3; ++i) {
      auto content = f.repository()->content;
      auto bytes = brel_storage::Bytes::copy_of(f.client->known[shared[i]].state);
      ASSERT_TRUE(run(brel_revision::immutable::write_content(st::item_write_options(*content, true, true), content,
                                                              std::move(bytes), {})));
    }
    auto first = f.line(shared.back(), 7, 3, Where::Unpushed, 1);
    auto second = f.line(shared[3], 5, 12, Where::Unpushed, 2);
    if (row.server_fails) f.client->failure = es::Traced<es::TransportError>::make(es::Disconnected{});
    if (row.tamper_fork) {
      auto spoiled = f.client->known[shared[4]].state;
      spoiled.pop_back();
      f.client->tampered[shared[4]] = spoiled;
    }
    if (!row.client) f.client = nullptr;
    auto found = search(f, first.back(), second.back());
    ASSERT_TRUE(found) << found.error().to_string();
    if (row.meets) {
      EXPECT_EQ(found->branch_point, shared[3]);
      // The first line: its three, then the shared revisions above the fork from the server.
      std::vector<Hash> expect = newest_first(first);
      expect.push_back(shared[5]);
      expect.push_back(shared[4]);
      EXPECT_THAT(found->first_line, ElementsAreArray(expect));
      EXPECT_THAT(found->second_line, ElementsAreArray(newest_first(second)));
      EXPECT_TRUE(f.held(shared[4]));
    } else {
      EXPECT_EQ(found->branch_point, Hash{});
      // Nothing unchecked joins the line; the second line is read to its root.
      for (const Hash& h : found->first_line) EXPECT_NE(h, shared[4]);
      EXPECT_FALSE(f.held(shared[4]));
      std::vector<Hash> second_all = newest_first(second);
      for (std::size_t i = 4; i-- > 0;) second_all.push_back(shared[i]);
      EXPECT_THAT(found->second_line, ElementsAreArray(second_all));
    }
  }
}

// A server whose answers lead nowhere: the same place again, a revision the line already
// holds, or new ancestors without end. Each fails the search with its own message instead
// of asking for ever; the invented ancestors stop at the limit.
class EndlessClient : public fd::RevisionClient {
 public:
  enum class Mode { SamePlace, Circle, Inventing };
  explicit EndlessClient(Mode mode) : mode_(mode) {}
  int calls = 0;

  asio::awaitable<fd::TransportResult<Hash>> latest(br::Id, br::Id) override { co_return Hash{}; }
  asio::awaitable<fd::TransportResult<std::vector<fd::RevisionItem>>> revisions_from_number(br::Id, br::Id,
                                                                                          std::uint64_t) override {
    co_return std::vector<fd::RevisionItem>{};
  }
  asio::awaitable<fd::TransportResult<fd::RevisionBatch>> revision_list(br::Id, Hash start) override {
    ++calls;
    fd::RevisionBatch batch;
    switch (mode_) {
      case Mode::SamePlace:
        batch.continue_from = start;
        break;
      case Mode::Circle: {
        // Two revisions that are each other's parents as far as the batches say.
        if (circle_.empty()) {
          circle_.push_back(item(1, Hash{}, 1));
          circle_.push_back(item(2, Hash{}, 2));
        }
        batch.items = circle_;
        batch.continue_from = circle_[0].signature;
        break;
      }
      case Mode::Inventing:
        for (int i = 0; i < 50; ++i) batch.items.push_back(item(++number_, Hash{}, 7));
        batch.continue_from = item(++number_, Hash{}, 7).signature;
        break;
    }
    co_return batch;
  }

 private:
  static fd::RevisionItem item(std::uint64_t number, const Hash& parent, std::uint8_t salt) {
    fd::RevisionItem out;
    out.state = record_bytes(number, parent, salt);
    out.signature = hash_of_bytes(out.state);
    out.number = number;
    return out;
  }
  Mode mode_;
  std::vector<fd::RevisionItem> circle_;
  std::uint64_t number_ = 1000;
};

TEST(BranchPoint, AServerThatLeadsNowhereFailsTheSearch) {
  struct Row {
    const char* name;
    EndlessClient::Mode mode;
    const char* message;
  };
  const Row rows[] = {
      {"the same place again", EndlessClient::Mode::SamePlace, "makes no progress from revision"},
      {"round in a circle", EndlessClient::Mode::Circle, "returns to revision"},
      {"new ancestors without end", EndlessClient::Mode::Inventing, "goes on beyond 400 revisions"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HistoryFixture f;
    auto local = f.line(Hash{}, 1, 3);
    auto client = std::make_shared<EndlessClient>(row.mode);
    auto access = std::make_shared<fd::Access>(*f.access());
    access->client = client;
    access->remote_history_limit = 400;
    const Hash unknown = hash_of_bytes(record_bytes(99, Hash{}, 9));  // held nowhere locally
    auto done = std::async(std::launch::async, [&] { return run(hi::find_branch_point(access, unknown, local.back())); });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the branch-point search did not end";
      std::abort();
    }
    auto found = done.get();
    ASSERT_FALSE(found);
    EXPECT_THAT(found.error().to_string(), HasSubstr(row.message));
    EXPECT_LE(client->calls, 20);
  }
}

}  // namespace

}  // namespace history_branch_point_test_cases
