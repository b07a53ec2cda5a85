#pragma once

// The working-tree scan's reports and state changes (os_diff.h runs the scan): marking a
// node changed, the nodes added for new disk entries, the report of one compared entry,
// and the report of vanished nodes (directories before their contents).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-revision/filter.h"
#include "brel-revision/state_diff.h"
#include "brel-revision/state_object.h"
#include "brel-revision/util/path.h"

namespace brel_revision::os_diff {

using state::DiffKind;
using state::DiffSender;
using state::DiffSettingsRef;
using state::DiffSide;
using state::Repository;
using state::StateRef;
using state::StateResult;
using util::path::SharedNodePath;

// ---------------------------------------------------------------------------------------
// Marking changes in a state

enum class ChangeAction : std::uint8_t { Add = 0, Modify = 1, Move = 2, Delete = 3 };

// Modes 0 and 1 stage (staged and dirty marks), 2 only reports, 3 and above mark dirty only.
struct StageOptions {
  // Staged NodeFlags bits added to every staged mark.
  std::uint16_t extra_flags = 0;
  std::uint8_t mode = 2;
  // The content id new file nodes get in mode 1.
  std::array<std::uint8_t, 16> id{};
  std::uint8_t carried = 0;

  bool staging() const { return mode < 2; }
};

// Marks the node changed: when staging, the action's staged bits (0x50, 0x30, 0x110,
// 0x90) OR extra_flags, then, unless those hold all of StagedMerge (0x410), the action's
// dirty bits (0x48, 0x28, 0x108, 0x88); otherwise the dirty bits only. Forced.
asio::awaitable<StateResult<void>> mark_change(StateRef state, Repository repository, std::uint32_t id,
                                               ChangeAction action, std::uint16_t extra_flags, std::uint8_t mode);

// Shared by every directory of one scan.
struct ScanShared {
  // Set by the first directory that fails: nothing is written into side A after that.
  std::atomic<bool> failed{false};
};

// Per directory: c0 added, c1 (reserved), c2 unchanged, c3 modified or moved, c4 files
// whose content was read, c5 files vouched for by their record.
using CounterValues = std::array<std::uint64_t, 6>;
struct ScanCounters {
  std::array<std::atomic<std::uint64_t>, 6> c{};
  void add(std::size_t i, std::uint64_t n = 1) { c[i].fetch_add(n, std::memory_order_relaxed); }
  void add(const CounterValues& v) {
    for (std::size_t i = 0; i < v.size(); ++i) add(i, v[i]);
  }
  CounterValues values() const {
    CounterValues v{};
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = c[i].load(std::memory_order_relaxed);
    return v;
  }
};

// What is on disk for one entry (a DiffSide's origin and disk fields).
struct DiskKind {
  state::SideOrigin origin = state::SideOrigin::DiskFile;
  state::DiskFields disk;
  bool is_file() const { return origin == state::SideOrigin::DiskFile; }
};

enum class EntryChange : std::uint8_t {
  Unchanged = 0,
  Changed = 1,
  New = 2,
  FileReplacesNonFile = 3,
  NonFileReplacesFile = 4,
};


// One compared disk entry.
struct DiskEntry {
  std::optional<node::Node> node_entry;
  // The directory node that contains the entry, when known.
  std::optional<std::uint32_t> parent;
  filter::FilterDecisions filter;
  DiskKind kind;
  Repository repository;
  StateRef state;
  StageOptions options;
  std::uint32_t node = node::kNoNode;
  // An entry whose content is unchanged that must still be reported (ScanDecision 1).
  bool rereport = false;
};

// ---------------------------------------------------------------------------------------
// Reports and additions

// Reports one compared entry; for the type changes the id of the node created for the
// disk entry (0xFFFFFFFF for none), else 0xFFFFFFFF.
asio::awaitable<StateResult<std::uint32_t>> report_entry(std::optional<SharedNodePath> moved_from,
                                                         const DiskEntry& entry, SharedNodePath path,
                                                         const DiffSender& sender, ScanCounters& counters,
                                                         DiffSettingsRef settings, EntryChange change,
                                                         bool is_directory, const ScanShared& shared);

// A new node for a new disk entry: 0x49 (DirtyAdd with File) for a file, 0x48 for a
// directory, named by the path's last component, under `parent` or the node of the path's
// parent. A staged file gets its size and a content id (mode 1: the options' id; mode 0:
// a fresh time-ordered UUID) and is marked added. A node that cannot be created fails with
// "scan add: failed to add new node".
asio::awaitable<StateResult<std::uint32_t>> scan_add(const DiskEntry& entry, SharedNodePath path,
                                                     bool is_directory);

// The nodes of every component of `path` ('/'-separated; empty components skipped),
// created as directories (DirtyAdd) where missing; the last one's id (0 for the empty path).
asio::awaitable<StateResult<std::uint32_t>> ensure_directory_nodes(Repository repository, StateRef state,
                                                                   std::string_view path);

// Writes the disk file's size and file bit into the node's entry.
asio::awaitable<StateResult<void>> refresh_file_fields(StateRef state, Repository repository, const DiskKind& kind,
                                                       std::uint32_t id);

// A fresh version-7 UUID (48-bit milliseconds since 1970, then random bits).
std::array<std::uint8_t, 16> new_uuid_v7();

// ---------------------------------------------------------------------------------------
// Vanished nodes

// Reports a node that has no counterpart on disk, and what the filter admits below it, as
// Removed: directories only when something below them is reported (or when they are empty),
// and always before their contents. Unless the mode is 2, every reported node is marked
// deleted first. True when anything was reported.
struct RemovalScope {
  Repository repository;
  StateRef state;
  DiffSender sender;
  DiffSettingsRef settings;
  StageOptions options;
  const ScanShared* shared = nullptr;
  // Directories waiting for something below them to be reported.
  std::vector<std::pair<std::uint32_t, SharedNodePath>> pending;
};
asio::awaitable<StateResult<bool>> report_missing(RemovalScope& scope, std::uint32_t id, SharedNodePath path,
                                                  node::Node entry, filter::FilterDecisions filter);


namespace detail {

// Fails once another directory of the scan has failed: nothing is written after that.
StateResult<void> check_running(const ScanShared* shared,
                                std::source_location loc = std::source_location::current());

// Sends one entry (no descendants); its flags come from the new side's node when it names
// one, else from the old side's, OR `extra`.
asio::awaitable<StateResult<void>> send_one(const DiffSender& sender, DiffSide old_side, DiffSide new_side,
                                            std::uint16_t extra, DiffKind kind);

// The disk side of an entry: its origin and disk fields, side A's handles, the path.
DiffSide disk_side(const DiskEntry& entry, SharedNodePath path, std::uint32_t id, std::uint16_t flags);
// The node side of an entry (its entry copy when it has one).
DiffSide node_side(const DiskEntry& entry, SharedNodePath path);

}  // namespace detail


}  // namespace brel_revision::os_diff
