#pragma once

// The working-tree scan: compares a directory (or file) of the working tree with the node
// that stands for it in a State (side A) and reports every difference as a DiffEntry
// through the diff channel (state_diff.h). Side B is a second state consulted by name hash
// for the same directory (the base a staged state started from). When the request stages
// (StageOptions mode 0 or 1) the scan also writes the result into side A: staged and dirty
// marks, new nodes for new files and directories, and the discard of nodes that stood for
// nothing but a vanished unstaged addition.
//
// Each subdirectory is scanned by a new run of scan_path: as a task of its own while one
// of the process-wide kScanPermits is free, else inline; the scan never waits for a permit.
//
// Working-tree safety (the scan may stage deletions):
// - a path that exists but cannot be listed or inspected (access denied, an I/O error, a
//   path reached only through a link) fails the scan; it is never taken as vanished;
// - a symbolic link standing where a tracked node is, is reported Removed (with a
//   warning) but never staged as a deletion nor discarded: links are not followed, and
//   the node is left as it is;
// - a name that is not UTF-8 is passed over (os_listing.h), never failing the scan;
// - a new file whose node cannot be created fails the scan rather than being reported
//   Added without a node;
// - once any directory of a scan has failed, no other directory writes into side A any more, and
//   the discards of a failed directory are not applied.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-base/sync.h"
#include "brel-revision/file_mtime.h"
#include "brel-revision/filter.h"
#include "brel-revision/fs/filesystem_provider.h"
#include "brel-revision/os_diff_report.h"
#include "brel-revision/state_diff.h"
#include "brel-revision/state_object.h"
#include "brel-revision/util/path.h"

namespace brel_revision::os_diff {

inline constexpr std::string_view kLogTarget = "brel_revision::os_diff";

// Subdirectory tasks running at once, process-wide.
inline constexpr std::size_t kScanPermits = 1000;
// The permits of subdirectory tasks (created on first use, never replaced).
const std::shared_ptr<brel_base::sync::Semaphore>& scan_permits();

// ---------------------------------------------------------------------------------------
// Requests and results

// One side of a scanned path: the state, and the node of the path in it (0 the root,
// 0xFFFFFFFF none yet).
struct ScanSide {
  Repository repository;
  StateRef state;
  SharedNodePath path;
  std::uint32_t node = node::kNoNode;
};

// A link node of side A's tree, with the state it links to.
struct LinkedPath {
  std::string path;
  Repository repository;
  StateRef state;
  std::uint32_t node = 0;
};

struct ScanRequest {
  ScanSide side_a;
  ScanSide side_b;
  // Repository path of the scanned entry; empty for the working-tree root.
  SharedNodePath path;
  StageOptions options;
  // The filter decisions of this path (its entries are evaluated from them) and the
  // second decisions handed down unchanged.
  filter::FilterDecisions filter_state;
  filter::FilterDecisions second_filter;
  // The filter and the list selection (low byte of options) of every check and report.
  DiffSettingsRef settings;
  // The working tree.
  fs::FilesystemProviderRef provider;
  // The file-mtime records consulted for unchanged files; none: contents are compared.
  std::shared_ptr<const state::FileMtimeRecords> mtime_records;
  std::shared_ptr<const std::vector<LinkedPath>> links;
  // Directories passed over (paths as on disk).
  std::shared_ptr<const std::vector<std::string>> skipped;
  // The operation's force setting (staging only): staged nodes are staged again.
  bool force = false;
  std::shared_ptr<ScanShared> shared = std::make_shared<ScanShared>();

  std::uint16_t mode_flags() const;
};

// The staging step's verdict for an entry that has a node.
enum class ScanDecision : std::uint8_t { Compare = 0, Modified = 1, Skip = 2, Added = 3 };

// ---------------------------------------------------------------------------------------
// The scan

// Scans one path of the working tree (directory, file, or nothing) against side A.
asio::awaitable<StateResult<CounterValues>> scan_path(const DiffSender& sender, ScanRequest request);

// The stream of a whole scan: the scan of the request runs in a task that holds the sender
// of a new channel of state::kDiffChannelCapacity entries.
state::DiffStream spawn_os_diff_stream(ScanRequest request);

// The children of a side's node sorted by name hash, with the state they live in (a
// link's: the linked state). A file or link node gives itself; no node an empty table.
struct ChildTable {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keys;  // (name hash, id)
  Repository repository;
  StateRef state;
};
asio::awaitable<StateResult<ChildTable>> child_table(ScanSide side, bool staging);

// The staging step for an entry that has a node (see ScanDecision). A node staged as
// deleted that came back has its staged marks cleared and is marked modified (Added).
asio::awaitable<StateResult<ScanDecision>> scan_decision(StateRef state, Repository repository, std::uint32_t id,
                                                         std::uint16_t flags, const StageOptions& options,
                                                         bool force);

}  // namespace brel_revision::os_diff
