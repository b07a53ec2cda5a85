// Staging of named paths: a path gone from disk whose node lies behind a chain of links,
// chains too deep and chains that lead back into a repository already on the way.
#include "brel-revision/stage.h"

#include "brel-revision/tests/state_tree_test_util.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/state_links.h"
#include "brel-revision/state_lookup.h"
#include "brel-revision/state_writer.h"

namespace stage_paths_test_cases {

namespace {

using namespace state_test;
namespace sg = brel_revision::stage;
namespace bfs = brel_revision::fs;
using brel_base::test_support::TempDir;
using brel_revision::util::path::SharedNodePath;
using testing::HasSubstr;
using F = node::NodeFlags;

template <class E>
std::string all_text(const es::Traced<E>& e) {
  std::string out = e.to_string();
  for (const auto& l : e.trace.locations)
    if (l.context) out += fmt::format(" | {}", l.context.view());
  return out;
}

sg::Id repo_id(std::uint8_t n) {
  sg::Id id{};
  id[0] = 0x70;
  id[1] = n;
  return id;
}

// A state of the repository `repository` written into the shared store: either a link
// node "l" to `target` (pinned at `target_hash`, starting at its root) or a file "x".
struct Chain {
  Fixture f;
  TempDir dir;

  st::Repository repository(const sg::Id& id) { return st::connect_remote(f.repo, id); }

  st::StateRef state_with(const st::Repository& repo, std::optional<std::pair<sg::Id, st::Hash>> link) {
    st::StateRef state = st::State::create();
    EXPECT_TRUE(run(st::State::read_tree_header(state, repo)));
    node::Node entry{};
    std::string name = "x";
    if (link) {
      name = "l";
      entry.flags = F::Link;
      entry.address.context = link->first;
      entry.address.hash = link->second;
      entry.child = 0;
    } else {
      entry.flags = F::File;
    }
    entry.name_hash = brel_storage::name_hash(name);
    auto added = run(st::State::add_child(state, repo, 0, name, entry));
    EXPECT_TRUE(added) << added.error().to_string();
    if (link) {
      EXPECT_TRUE(run(st::State::add_link(state, repo, link->first, sg::Id{}, link->second, *added, 0)));
    }
    return state;
  }
  st::Hash write(const st::StateRef& state, const st::Repository& repo) {
    auto written = run(st::write_all(state, repo));
    EXPECT_TRUE(written) << written.error().to_string();
    return written ? *written : st::Hash{};
  }

  // The top state (repository f.repo) with `links` links one into the next, the last
  // linked state holding "x"; the path "l/l/.../x".
  std::pair<st::StateRef, std::string> build(int links) {
    st::Hash inner = write(state_with(repository(repo_id(static_cast<std::uint8_t>(links))), std::nullopt),
                           repository(repo_id(static_cast<std::uint8_t>(links))));
    for (int k = links - 1; k >= 1; --k) {
      const auto repo = repository(repo_id(static_cast<std::uint8_t>(k)));
      inner = write(state_with(repo, std::pair(repo_id(static_cast<std::uint8_t>(k + 1)), inner)), repo);
    }
    st::StateRef top = state_with(f.repo, std::pair(repo_id(1), inner));
    std::string path;
    for (int k = 0; k < links; ++k) path += "l/";
    return {top, path + "x"};
  }

  std::shared_ptr<sg::StageShared> shared() {
    auto s = std::make_shared<sg::StageShared>();
    s->provider = std::make_shared<bfs::FilesystemProvider>(bfs::FilesystemProvider::OperatingSystem{dir.path()});
    s->working_directory = dir.path();
    s->linked = sg::LinkedStates::make();
    return s;
  }
  sg::StageResult<node::NodeRef> stage_missing(const std::shared_ptr<sg::StageShared>& s, const st::StateRef& top,
                                               const std::string& path) {
    return run(sg::stage_paths(s, sg::StageTree{f.repo, top, nullptr}, SharedNodePath::root(), 0,
                               SharedNodePath::from_text(path), false, nullptr));
  }
};

TEST(StagePaths, MissingPathBehindLinksUpToEightDeep) {
  Chain c;
  auto [top, path] = c.build(8);
  auto s = c.shared();
  auto staged = c.stage_missing(s, top, path);
  ASSERT_TRUE(staged) << all_text(staged.error());
  EXPECT_EQ(*staged, (node::NodeRef{0, {}, {}}));
  EXPECT_EQ(s->counters->get(sg::kFilesDeleted), 1u);
  // The innermost linked state, where the deletion was staged, is in the map.
  auto innermost = s->linked->find(repo_id(8));
  ASSERT_TRUE(innermost);
  auto x = run(st::State::resolve_path(innermost->value, c.repository(repo_id(8)), "x"));
  ASSERT_TRUE(x);
  auto entry = run(st::State::node(innermost->value, c.repository(repo_id(8)), static_cast<std::uint32_t>(x->node)));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->flags & F::StagedDelete, F::StagedDelete);
}

TEST(StagePaths, MissingPathBehindANinthLinkOrALoopIsRefused) {
  {
    Chain c;
    auto [top, path] = c.build(9);
    auto staged = c.stage_missing(c.shared(), top, path);
    ASSERT_FALSE(staged);
    EXPECT_THAT(all_text(staged.error()), HasSubstr("Maximum link nesting depth exceeded"));
    EXPECT_THAT(all_text(staged.error()), HasSubstr("Failed to resolve link chain"));
  }
  {
    // top --l--> A --l--> back into the top repository (another of its states), holding x.
    Chain c;
    const st::Hash back = c.write(c.state_with(c.f.repo, std::nullopt), c.f.repo);
    const auto a = c.repository(repo_id(1));
    const st::Hash in_a = c.write(c.state_with(a, std::pair(c.f.repo->partition(), back)), a);
    st::StateRef top = c.state_with(c.f.repo, std::pair(repo_id(1), in_a));
    auto s = c.shared();
    auto staged = c.stage_missing(s, top, "l/l/x");
    ASSERT_FALSE(staged);
    EXPECT_THAT(all_text(staged.error()), HasSubstr("Cyclic link nesting detected"));
    EXPECT_EQ(s->counters->snapshot().total, 0u);
  }
}

TEST(StagePaths, PathCursors) {
  Chain c;
  st::StateRef state = c.state_with(c.f.repo, std::nullopt);  // holds the file "x"
  auto x = run(st::State::resolve_path(state, c.f.repo, "x"));
  ASSERT_TRUE(x);
  ASSERT_TRUE(run(st::State::node(state, c.f.repo, static_cast<std::uint32_t>(x->node))));
  struct Case {
    const char* lookup;
    std::int32_t node;
  };
  for (const Case& k : {Case{"", 0}, Case{"x", x->node}, Case{"missing", -1}, Case{"x/below", -1}}) {
    SCOPED_TRACE(k.lookup);
    const auto cursor = run(sg::resolve_path_cursor(state, c.f.repo, k.lookup, SharedNodePath::from_text("shown")));
    EXPECT_EQ(cursor.node, k.node);
    EXPECT_EQ(cursor.path.as_str(), "shown");
    EXPECT_EQ(cursor.state, state);
    if (k.node == -1) {
      EXPECT_EQ(cursor.address, node::Address{});
    }
  }
}

}  // namespace

}  // namespace stage_paths_test_cases
