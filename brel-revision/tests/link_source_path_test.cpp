// The source path of a link node in the linked repository's pinned state.
#include "brel-storage/tests/read_test_util.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "brel-revision/link.h"

namespace link_source_path_test_cases {

namespace {

namespace es = brel_error_set;
namespace link = brel_revision::link;
using read_test::run;

// A linked repository holding one state (hash byte 0 = 7) whose nodes have the given paths.
struct FakeLinked : link::LinkedStates {
  struct Tree : link::LinkedStates::Tree {
    std::map<std::uint32_t, std::string> paths;
    asio::awaitable<link::Result<std::string>> node_path(std::uint32_t node) const override {
      auto it = paths.find(node);
      if (it == paths.end()) co_return es::fail(es::NodeNotFound{});
      co_return it->second;
    }
  };
  std::shared_ptr<Tree> tree = std::make_shared<Tree>();
  asio::awaitable<link::Result<std::shared_ptr<const link::LinkedStates::Tree>>> load(
      std::array<std::uint8_t, 32> state) override {
    if (state[0] != 7) co_return es::fail(es::NotFound{});
    co_return std::shared_ptr<const link::LinkedStates::Tree>(tree);
  }
};

TEST(LinkSourcePath, NormalisedPathOfTheSourceNode) {
  auto linked = std::make_shared<FakeLinked>();
  linked->tree->paths = {{0, ""}, {1, "Art/Maps"}, {2, "/a/b/"}, {3, "a\\b"}, {4, "C:/a"}, {5, "a/../b"},
                         {6, "a..b"}};
  struct Case {
    std::uint32_t child;
    std::uint8_t pin;
    const char* path;    // expected text, or null on failure
    const char* lower;
    const char* frame;   // newest frame of the failure
  } cases[] = {
      {0, 7, "", "", nullptr},
      {1, 7, "Art/Maps", "art/maps", nullptr},
      {2, 7, "a/b", "a/b", nullptr},
      {3, 7, "a/b", "a/b", nullptr},
      {6, 7, "a..b", "a..b", nullptr},
      {4, 7, nullptr, nullptr, "Invalid link source path"},
      {5, 7, nullptr, nullptr, "Invalid link source path"},
      {9, 7, nullptr, nullptr, "Failed resolving link node"},
      {1, 8, nullptr, nullptr, "Failed deserializing state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.child);
    brel_revision::node::Node entry;
    entry.flags = brel_revision::node::NodeFlags::Link;
    entry.child = c.child;
    entry.address.hash[0] = c.pin;
    auto got = run(link::link_source_path(entry, linked));
    if (c.path != nullptr) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->as_str(), c.path);
      EXPECT_EQ(got->as_lower_str(), c.lower);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().trace.newest_message()->view(), c.frame);
      if (std::string_view(c.frame) == "Invalid link source path") {
        EXPECT_TRUE(got.error().inner.is<es::InvalidPath>());
        EXPECT_EQ(got.error().code(), 4);
      }
    }
  }
}

}  // namespace

}  // namespace link_source_path_test_cases
