#pragma once

// The link list of a State: one LinkEntry per link node of the tree, naming the link, the
// branch of the linked repository it follows and the revision signature it is pinned to.
// It is stored as one content item (the entries back to back, nothing else) named by the
// link-list hash of the state record. Once edited, the State keeps the list in memory as
// its link list, and the writer stores it back.
//
// The link merge state is the list a branch merge keeps of the link pins it carried:
// a u32 count, a zero u32, then one 84-byte LinkMergeEntry per link.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-revision/state_object.h"

namespace brel_revision::state {

using LinkId = std::array<std::uint8_t, 16>;

// 76 bytes, little-endian: link id (16), branch (16), signature (32), node id (u32), a
// value given when the entry is added (u32), a reserved u32 kept as found.
struct LinkEntry {
  static constexpr std::size_t kBytes = 76;
  std::array<std::uint8_t, kBytes> bytes{};

  static LinkEntry make(const LinkId& link_id, const LinkId& branch, const Hash& signature, std::uint32_t node,
                        std::uint32_t value);
  LinkId link_id() const { return array_at<16>(0); }
  LinkId branch() const { return array_at<16>(16); }
  Hash signature() const { return array_at<32>(32); }
  std::uint32_t node() const { return u32(64); }
  std::uint32_t value() const { return u32(68); }
  void set_branch(const LinkId& v) { std::memcpy(bytes.data() + 16, v.data(), v.size()); }
  void set_signature(const Hash& v) { std::memcpy(bytes.data() + 32, v.data(), v.size()); }
  friend bool operator==(const LinkEntry&, const LinkEntry&) = default;

 private:
  template <std::size_t N>
  std::array<std::uint8_t, N> array_at(std::size_t offset) const {
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), bytes.data() + offset, N);
    return out;
  }
  std::uint32_t u32(std::size_t offset) const { return detail::load_le<std::uint32_t>(bytes.data() + offset); }
};

// The entries of a stored list; trailing bytes short of an entry are ignored.
std::vector<LinkEntry> decode_link_list(std::span<const std::uint8_t> stored);
std::vector<std::uint8_t> encode_link_list(const std::vector<LinkEntry>& entries);

// 84 bytes: the link node's id (u32), a zero u32, the link's entry.
struct LinkMergeEntry {
  static constexpr std::size_t kBytes = 84;
  std::array<std::uint8_t, kBytes> bytes{};

  static LinkMergeEntry make(const LinkEntry& entry);
  std::uint32_t node() const { return detail::load_le<std::uint32_t>(bytes.data()); }
  LinkEntry entry() const {
    LinkEntry e;
    std::memcpy(e.bytes.data(), bytes.data() + 8, LinkEntry::kBytes);
    return e;
  }
  friend bool operator==(const LinkMergeEntry&, const LinkMergeEntry&) = default;
};

std::vector<std::uint8_t> encode_link_merge_state(const std::vector<LinkMergeEntry>& entries);
// At most as many entries as the count says and as are complete; nothing from fewer
// than 8 bytes.
std::vector<LinkMergeEntry> decode_link_merge_state(std::span<const std::uint8_t> stored);

// Stores the link merge state and records its address in the state (modified bit set).
// Context "Failed to serialize link merge state"; the state is unchanged then.
asio::awaitable<StateResult<Address>> write_link_merge_state(StateRef state, Repository repository,
                                                             std::vector<LinkMergeEntry> entries);
// The state's link merge state; empty when it has none. Context "Failed to read link
// merge state".
asio::awaitable<StateResult<std::vector<LinkMergeEntry>>> read_link_merge_state(StateRef state,
                                                                                Repository repository);

// The children of a node by name hash, in chain order, with the state and repository
// they were read from (a link's: the linked state's).
struct ChildNameList {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> children;  // (name hash, id)
  StateRef state;
  Repository repository;
};
// A file has none; a link's are its target's in the linked state when `follow_links`
// (context "Link error" when that state cannot be loaded), none otherwise. Staged
// deletions are left out unless asked for. A chain of links deeper than kMaxLinkLevels,
// or one that comes back to a link it passed, fails with InvalidNodeHierarchy.
asio::awaitable<StateResult<ChildNameList>> child_name_hashes(StateRef state, Repository repository,
                                                              std::uint32_t id, bool include_staged_deletions,
                                                              bool follow_links);

// The writer's link-list step: stores the edited list when it differs from the stored one.
asio::awaitable<StateResult<void>> write_link_list(StateRef state, Repository repository);

}  // namespace brel_revision::state
