#pragma once

// Links: a link node exposes one subtree of a linked repository, the subtree under its
// source node in the revision state the link is pinned to.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/node.h"
#include "brel-revision/state_links.h"
#include "brel-revision/util/path.h"

namespace brel_revision::link {

using brel_error_set::StateError;
template <class T>
using Result = brel_error_set::Result<T, StateError>;

// What the link code reads of a linked repository: its revision states by address.
class LinkedStates {
 public:
  virtual ~LinkedStates() = default;
  class Tree {
   public:
    virtual ~Tree() = default;
    // The names of `node` and its ancestors up to the root, joined by "/".
    virtual asio::awaitable<Result<std::string>> node_path(std::uint32_t node) const = 0;
  };
  // The state stored under the address hash.
  virtual asio::awaitable<Result<std::shared_ptr<const Tree>>> load(std::array<std::uint8_t, 32> state) = 0;
};

// The source path of a link node (its child is the source node, its address hash the
// pinned state), normalised as link paths are compared; the root path for the state's
// root. Frames: "Failed deserializing state", "Failed resolving link node", "Invalid link
// source path" (a drive prefix or a ".." component).
asio::awaitable<Result<util::path::SharedNodePath>> link_source_path(node::Node entry,
                                                                     std::shared_ptr<LinkedStates> linked);

// The links of a repository that point at one linked repository.
struct LinkGroup {
  state::LinkId repository{};
  std::vector<state::LinkEntry> links;
  friend bool operator==(const LinkGroup&, const LinkGroup&) = default;
};

// Whether the link was told not to follow its branch: bit 0 of byte 68 of the record.
inline bool auto_follow_disabled(const state::LinkEntry& link) { return (link.bytes[68] & 1) != 0; }

// The links grouped by linked repository (the first 16 bytes of a record), groups in the
// order of their first link and links in their given order. A link with auto follow
// disabled is left out, with a debug line "Auto follow disabled for link <id>".
std::vector<LinkGroup> group_links(std::span<const state::LinkEntry> links);

}  // namespace brel_revision::link
