#pragma once

// Listing the branches of the local repository as a stream of entries: one pass over the
// branches whose name records lead to them, and, when asked, a pass over the metadata
// records that finds the archived ones. Each branch's records are read by a task of its
// own, at most kListTasks at a time. Log target "brel_revision::branch".

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-revision/branch_record.h"
#include "brel-revision/instance_anchor.h"

namespace brel_revision::branch {

inline constexpr std::size_t kListTasks = 32;
inline constexpr std::uint32_t kLocalLocation = 0;

struct ListEntry {
  std::uint32_t location = kLocalLocation;
  Id id{};
  std::string name;
  std::string category;  // empty when it cannot be read
  Hash latest{};         // zeros without a head, always for archived entries
  std::vector<BranchStackEntry> stack;
  std::string creator;
  std::uint64_t created = 0;
  bool is_current = false;
  bool archived = false;
};

// Where the entries go; called from the listing's tasks, possibly at the same time.
class ListEvents {
 public:
  virtual ~ListEvents() = default;
  virtual void begin(std::uint32_t location) = 0;
  virtual void entry(const ListEntry& entry) = 0;
  virtual void end(std::uint32_t location, std::uint64_t count) = 0;
};
using ListEventsRef = std::shared_ptr<ListEvents>;

// The ids a first pass has reported, and the count of entries of a pass.
class ListedSet {
 public:
  void insert(const Id& id);
  bool contains(const Id& id) const;

 private:
  mutable std::mutex mutex_;
  std::set<Id> ids_;
};

// The entry of one branch: its metadata (the record, else the server's hash), name,
// category, head, stack, creator and creation time; location 0, isCurrent when it is
// `current`. A missing name or creator, or an unreadable block, fails and sends nothing.
// With `record` the id is added to `listed` first.
asio::awaitable<Result<void>> list_entry_for_id(RepositoryRef repository, Id branch, Id current, bool record,
                                                std::shared_ptr<ListedSet> listed,
                                                std::shared_ptr<std::atomic<std::uint64_t>> count,
                                                ListEventsRef events);

// The entry of the metadata block at `metadata_hash` as an archived branch: none when the
// block has no "id" or the id is in `listed`; latest zero, isCurrent false, archived true.
asio::awaitable<Result<void>> list_entry_for_archived(RepositoryRef repository, Hash metadata_hash,
                                                      std::shared_ptr<ListedSet> listed,
                                                      std::shared_ptr<std::atomic<std::uint64_t>> count,
                                                      ListEventsRef events);

// The local passes: begin 0, an entry per branch name record, end 0 with the count; then,
// with `archived`, begin 0, the archived entries, end 0. A branch whose records cannot be
// read is left out and logged as a warning naming the branch and the failure. The current
// anchor that cannot be read fails after the first begin ("Failed to deserialize current
// revision anchor"); listings that fail get "Failed to list branches from store" /
// "Failed to list branch metadata from store".
asio::awaitable<Result<void>> list_local(RepositoryRef repository, instance::InstanceRepositoryRef instance,
                                         bool archived, ListEventsRef events);

}  // namespace brel_revision::branch
