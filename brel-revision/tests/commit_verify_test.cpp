// The revision commit verifies the staged part of the staged state before it writes
// anything: a staged child whose stored name hash is wrong, or staged siblings whose names
// differ only in case, fail the commit and leave the branch head and the anchors alone.
#include "brel-revision/commit_revision.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/branch_head.h"
#include "brel-revision/instance_anchor.h"
#include "brel-revision/repository/create.h"
#include "brel-revision/repository/write_token.h"
#include "brel-revision/stage_files.h"
#include "brel-revision/state_writer.h"
#include "brel-storage/hash.h"
#include "repository_test_util.h"

namespace commit_verify_test_cases {

namespace {

namespace cm = brel_revision::commit;
namespace rp = brel_revision::repository;
namespace st = brel_revision::state;
namespace in = brel_revision::instance;
namespace fst = brel_revision::file_stage;
using brel_base::test_support::run;
using brel_base::test_support::TempDir;
using F = brel_revision::node::NodeFlags;

struct Repo {
  TempDir dir;
  rp::RepositoryRef repository;
  cm::Id branch{};

  Repo() {
    repository = repository_test::create_in_memory(dir.path(), 0xC4, 0xB4);
    branch = run(in::load_current_anchor(instance()))->context;
  }
  brel_revision::immutable::RepositoryRef content() const { return rp::immutable_access(*repository); }
  in::InstanceRepositoryRef instance() const { return rp::instance_access(*repository); }
  void disk(const std::string& path, const std::string& text) {
    std::filesystem::create_directories((dir.path() / path).parent_path());
    brel_base::test_support::write_text(dir.path() / path, text);
  }
  void stage(std::vector<std::string> paths) {
    fst::FileStageRequest request;
    request.repository = repository;
    for (auto& p : paths) request.paths.push_back((dir.path() / p).string());
    request.options.scan = true;
    auto staged = run(fst::stage_files(std::move(request)));
    ASSERT_TRUE(staged) << staged.error().to_string();
  }
  cm::Hash current() { return run(in::load_current_anchor(instance()))->hash; }
  std::optional<cm::Hash> staged() { return *run(in::load_staged_anchor(instance())); }
  cm::Hash head() { return *run(brel_revision::branch::load_branch_head(rp::branch_access(*repository), branch)); }
  st::StateRef state(const cm::Hash& h) { return *run(st::State::load(content(), h)); }
};

TEST(CommitVerify, InconsistentStagedPartFailsBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    const char* parent;      // path of the directory the new node goes into; "" for the root
    const char* child;       // name of the new staged directory
    bool wrong_hash;         // store a name hash that is not the name's
    const char* message;     // null: the commit goes through
  };
  const Case cases[] = {
      {"a new staged directory", "", "e", false, nullptr},
      {"a staged directory with a wrong name hash", "", "e", true, "has invalid name hash for name: e"},
      {"staged siblings of the root differing in case", "", "A.TXT", false, "shares a name with node"},
      {"staged siblings one level down differing in case", "d", "B.txt", false, "shares a name with node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo r;
    r.disk("a.txt", "one");
    r.disk("d/b.txt", "two");
    r.stage({"a.txt", "d"});

    st::StateRef staged = r.state(*r.staged());
    std::uint32_t parent = 0;
    if (*c.parent != '\0') {
      auto found = run(st::State::resolve_path(staged, r.content(), c.parent));
      ASSERT_TRUE(found) << found.error().to_string();
      parent = static_cast<std::uint32_t>(found->node);
    }
    brel_revision::node::Node entry{};
    entry.name_hash = c.wrong_hash ? 1 : brel_storage::name_hash(c.child);
    auto added = run(st::State::add_child(staged, r.content(), parent, c.child, entry));
    ASSERT_TRUE(added) << added.error().to_string();
    ASSERT_TRUE(run(st::State::set_node_flags(staged, r.content(), *added, F::StagedAdd, true)));
    auto rewritten = run(st::write_all(staged, r.content()));
    ASSERT_TRUE(rewritten) << rewritten.error().to_string();
    ASSERT_TRUE(run(in::store_staged_anchor(r.instance(), *rewritten)));

    const cm::Hash current = r.current();
    const cm::Hash head = r.head();
    cm::CommitRequest request;
    request.message = "m";
    request.repository = r.repository;
    request.options.identity = "tester";
    auto committed = run(cm::commit_revision(std::move(request)));
    if (c.message == nullptr) {
      ASSERT_TRUE(committed) << committed.error().to_string();
      EXPECT_EQ(r.head(), *committed);
      continue;
    }
    if (committed) {
      ADD_FAILURE() << "committed " << brel_storage::fragment::to_hex(*committed);
      continue;
    }
    const std::string text = committed.error().to_string();
    EXPECT_EQ(text.rfind("Repository verification failed: Node ", 0), 0u) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_EQ(r.current(), current);
    EXPECT_EQ(r.head(), head);
    EXPECT_EQ(r.staged(), *rewritten);
  }
}

}  // namespace

}  // namespace commit_verify_test_cases
