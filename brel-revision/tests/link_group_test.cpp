// Grouping a repository's links by linked repository.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brel-base/test_support/log_capture.h"
#include "brel-revision/link.h"

namespace link_group_test_cases {

namespace {

namespace link = brel_revision::link;
namespace st = brel_revision::state;
using brel_base::test_support::LogCapture;
using testing::ElementsAre;

st::LinkId id_of(std::uint8_t fill) {
  st::LinkId id;
  id.fill(fill);
  return id;
}

// A link to repository `fill`, told apart by its node; `flags` is the value whose bit 0
// disables auto follow.
st::LinkEntry link_to(std::uint8_t fill, std::uint32_t node, std::uint32_t flags = 0) {
  return st::LinkEntry::make(id_of(fill), id_of(0xB0), st::Hash{}, node, flags);
}

std::vector<std::pair<std::uint8_t, std::vector<std::uint32_t>>> shape(const std::vector<link::LinkGroup>& groups) {
  std::vector<std::pair<std::uint8_t, std::vector<std::uint32_t>>> out;
  for (const auto& g : groups) {
    std::vector<std::uint32_t> nodes;
    for (const auto& l : g.links) {
      EXPECT_EQ(l.link_id(), g.repository);
      nodes.push_back(l.node());
    }
    out.emplace_back(g.repository[0], nodes);
  }
  return out;
}

TEST(LinkGroups, GroupsInFirstLinkOrderWithLinksInInputOrder) {
  using Shape = std::vector<std::pair<std::uint8_t, std::vector<std::uint32_t>>>;
  struct Case {
    const char* name;
    std::vector<st::LinkEntry> links;
    Shape expected;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"two to one, one to another", {link_to(5, 1), link_to(5, 2), link_to(3, 3)}, {{5, {1, 2}}, {3, {3}}}},
      {"interleaved", {link_to(9, 1), link_to(2, 2), link_to(9, 3), link_to(2, 4), link_to(7, 5)},
       {{9, {1, 3}}, {2, {2, 4}}, {7, {5}}}},
      {"disabled ones left out", {link_to(5, 1, 1), link_to(3, 2), link_to(5, 3, 2), link_to(5, 4, 3)},
       {{3, {2}}, {5, {3}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(shape(link::group_links(c.links)), c.expected) << c.name;
}

TEST(LinkGroups, EveryLinkDisabledGivesNoGroupsAndOneDebugLineEach) {
  LogCapture capture(2);
  const std::vector<st::LinkEntry> links = {link_to(0xAB, 1, 1), link_to(0x01, 2, 1), link_to(0xAB, 3, 0xFF)};
  EXPECT_TRUE(link::group_links(links).empty());
  EXPECT_THAT(capture.messages(2, "brel_revision::link"),
              ElementsAre("Auto follow disabled for link abababababababababababababababab",
                          "Auto follow disabled for link 01010101010101010101010101010101",
                          "Auto follow disabled for link abababababababababababababababab"));
}

}  // namespace

}  // namespace link_group_test_cases
