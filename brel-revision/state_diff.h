#pragma once

// The state diff: the differences between a node of one revision State (the old side) and
// a node of another (the new side), reported one DiffEntry at a time into a bounded
// channel while the walk goes on, and the ways a consumer drains that channel.
//
// The walk is recursive and parallel: the two child lists of a directory pair are read at
// once, and each directory pair that has to be descended into is compared by a task of its
// own while a permit of the state's task permits is free (else in the walking task
// itself). A link whose linked repository the caller may read is followed into the linked
// state, at most kMaxLinkLevels links deep. Entries of one directory pair arrive in
// name-hash order; entries of different pairs interleave in any order. collect_diff puts
// them in path order.
//
// A node that cannot be read (its block missing or corrupt) fails the diff: a consumer
// never acts on a list that silently lacks a change. Only a name that breaks the name
// rules is skipped, with the warning "Skipping node {id} with invalid name: {error}".
//
// The working-tree scan reports its entries through the same records and sender
// (send_diff_entry, child_side, node_entry_with_name).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-base/channel.h"
#include "brel-base/runtime.h"
#include "brel-revision/filter.h"
#include "brel-revision/state_links.h"
#include "brel-revision/state_object.h"
#include "brel-revision/util/path.h"

namespace brel_revision::state {

using util::path::SharedNodePath;

// ---------------------------------------------------------------------------------------
// Records

// What a reported difference is.
enum class DiffKind : std::uint16_t {
  // On both sides under one name hash: a file whose content or mode differs or whose new
  // node carries Staged, StagedMerge or Dirty; a directory whose mode differs; a link that
  // is not descended.
  Modified = 0,
  // Only on the new side; or the new half of a file/directory type change.
  Added = 1,
  // Only on the old side; a new node carrying DirtyDelete or StagedDelete; or the old half
  // of a type change.
  Removed = 2,
  // Same name hash, other exact name (a change of letter case); a new-only node carrying
  // StagedMove; or, after collection, an Added and a Removed entry joined by detect_moves.
  Moved = 3,
};

// The marks of a reported entry. Bits 0x2 to 0x100 come from the reported node's
// NodeFlags; ContentChanged from the comparison (or from detect_moves). 0x10 is never set.
struct DiffFlags {
  static constexpr std::uint16_t None = 0x0000;
  static constexpr std::uint16_t ContentChanged = 0x0001;
  static constexpr std::uint16_t Merge = 0x0002;
  static constexpr std::uint16_t Conflict = 0x0004;
  static constexpr std::uint16_t Resolved = 0x0008;
  static constexpr std::uint16_t Mine = 0x0020;
  static constexpr std::uint16_t Theirs = 0x0040;
  static constexpr std::uint16_t Staged = 0x0080;
  static constexpr std::uint16_t Dirty = 0x0100;

  std::uint16_t bits = 0;

  // Dirty -> Dirty, Staged -> Staged, and for each merge mask whose bits are all set:
  // StagedMerge 0x002, StagedMergeConflict 0x006, StagedMergeResolved 0x00E,
  // StagedMergeMine 0x026, StagedMergeTheirs 0x046.
  static DiffFlags from_node_flags(std::uint16_t node_flags);
  bool contains(std::uint16_t value) const { return (bits & value) == value; }
  // The debug text: the names Modify (0x1), Merge (0x2), Conflict (0x6), ConflictResolved
  // (0xE), ConflictAutomerged (0x16), ConflictMine (0x26), ConflictTheirs (0x46), Staged
  // (0x80), Dirty (0x100) in that order, each whose bits are all set and that adds a bit
  // not yet covered, joined by " | "; bits no name covers follow as "0x" and lower-case
  // hexadecimal. 0 gives the empty text.
  std::string to_string() const;
  friend bool operator==(const DiffFlags&, const DiffFlags&) = default;
};

// Where a side's node comes from: a working-tree entry (the scan's kinds) or a node of a
// State (everything the state diff reports).
enum class SideOrigin : std::uint8_t { DiskLink = 0, DiskDirectory = 1, DiskFile = 2, StateNode = 3 };

// The working-tree fields of a side whose origin is a disk entry (a file's only).
struct DiskFields {
  // 0 clear, 1 set, 2 keep the node's stored bit.
  std::uint8_t file_flag = 2;
  std::uint64_t size = 0;
  // Milliseconds since 1970-01-01 UTC.
  std::uint64_t mtime_ms = 0;
  friend bool operator==(const DiskFields&, const DiskFields&) = default;
};

// One side of a reported entry. A side without node (node 0xFFFFFFFF) still carries a
// repository, a state and a path (normally the other side's; for a staged move the node's
// path in the old state), so that every entry can be placed in both trees.
struct DiffSide {
  SideOrigin origin = SideOrigin::StateNode;
  DiskFields disk;
  Repository repository;
  StateRef state;
  SharedNodePath path;
  std::uint32_t node = node::kNoNode;
  // Entry bytes 48..95: the content address (for a file its content, whose context is the
  // content key move detection pairs by; for a link the linked state's hash and the
  // linked repository's id). Zero without a node.
  Address address{};
  // Entry bytes 0..3: the NodeFlags and the second word (mode). Zero without a node.
  std::uint16_t flags = 0;
  std::uint16_t mode = 0;

  bool has_node() const { return node != node::kNoNode; }
  // A node that is neither 0 nor 0xFFFFFFFF.
  bool names_node() const { return node != 0 && node != node::kNoNode; }
  bool is_file() const { return (flags & node::NodeFlags::File) != 0; }
  bool is_link() const { return (flags & node::NodeFlags::Link) != 0; }
  // The side of a State's node with the fields of its entry.
  static DiffSide of_node(Repository repository, StateRef state, SharedNodePath path, std::uint32_t id,
                          const node::Node& entry);
  // A side without node.
  static DiffSide absent(Repository repository, StateRef state, SharedNodePath path);
};

// One reported difference.
struct DiffEntry {
  DiffSide old_side;
  DiffSide new_side;
  DiffFlags flags;
  DiffKind kind = DiffKind::Modified;

  // The side the entry reports: the old side for Removed, the new side otherwise.
  const DiffSide& reported_side() const { return kind == DiffKind::Removed ? old_side : new_side; }
  const SharedNodePath& path() const { return reported_side().path; }
};

// ---------------------------------------------------------------------------------------
// Settings of one comparison

// Whether the caller may read the linked repository with the id (a link node's address
// context).
using LinkAccessCheck = std::function<bool(const LinkId& repository)>;

struct DiffSettings {
  // The repository's filter; none: every path is visible.
  std::shared_ptr<const filter::Filter> filter;
  // Handed through every step; its low byte selects the filter's rule lists
  // (filter::ListSet) for every filter check.
  std::uint16_t options = 0;
  // None: no linked repository is read (links are reported, never descended).
  LinkAccessCheck link_access;

  std::uint8_t lists() const { return static_cast<std::uint8_t>(options & 0xFF); }
};
using DiffSettingsRef = std::shared_ptr<const DiffSettings>;

// ---------------------------------------------------------------------------------------
// The channel

inline constexpr std::size_t kDiffChannelCapacity = 1000;

// The sending end. Copies count: the channel ends for the receiver once every copy is
// gone and every entry was received.
class DiffSender {
 public:
  DiffSender() = default;
  explicit DiffSender(brel_base::sync::Sender<DiffEntry> sender) : sender_(std::move(sender)) {}

  // Waits for room and queues the entry. Internal "Diff receiver dropped" (the entry
  // dropped) when the receiver is gone, before or while waiting.
  asio::awaitable<StateResult<void>> send(DiffEntry entry,
                                          std::source_location loc = std::source_location::current()) const;
  bool closed() const { return !sender_ || sender_.closed(); }
  void reset() { sender_.reset(); }

 private:
  brel_base::sync::Sender<DiffEntry> sender_;
};

// The receiving end; there is one. Dropping it closes the channel: every later send
// fails and queued entries are dropped.
class DiffReceiver {
 public:
  DiffReceiver() = default;
  explicit DiffReceiver(brel_base::sync::Receiver<DiffEntry> receiver) : receiver_(std::move(receiver)) {}
  // The next entry; none once the channel has ended.
  asio::awaitable<std::optional<DiffEntry>> recv();
  void reset() { receiver_.reset(); }

 private:
  brel_base::sync::Receiver<DiffEntry> receiver_;
};

struct DiffChannel {
  DiffSender sender;
  DiffReceiver receiver;
};
DiffChannel diff_channel(std::size_t capacity = kDiffChannelCapacity);

// A receiver and the producer task writing into it. Dropping it does not stop the
// producer; its next send fails with "Diff receiver dropped", which ends it.
class DiffStream {
 public:
  using Producer = asio::awaitable<StateResult<void>>;

  DiffStream() = default;
  // `task` may be an empty handle: no producer to join.
  DiffStream(DiffReceiver receiver, brel_base::runtime::JoinHandle<StateResult<void>> task)
      : receiver_(std::move(receiver)), task_(std::move(task)) {}

  // A stream that yields nothing and has no task.
  static DiffStream empty();

  // The next entry; none once the channel has ended. Then call join.
  asio::awaitable<std::optional<DiffEntry>> recv() { return receiver_.recv(); }
  DiffReceiver& receiver() { return receiver_; }

  // Every entry in arrival order, then the producer's result: a producer that failed
  // gives its error, one that panicked or was cancelled Internal with "Diff task failed";
  // the entries received are dropped then.
  asio::awaitable<StateResult<std::vector<DiffEntry>>> collect() &&;
  // Receives and drops every entry, then joins as collect does.
  asio::awaitable<StateResult<void>> discard() &&;
  // Waits for the producer only (the caller has drained the receiver).
  asio::awaitable<StateResult<void>> join() &&;

 private:
  DiffReceiver receiver_;
  brel_base::runtime::JoinHandle<StateResult<void>> task_;
};

// Starts the producer (already holding the channel's sender) on the runtime the caller
// runs in, else the worker runtime, inside the caller's task context.
DiffStream spawn_diff_stream(DiffReceiver receiver, DiffStream::Producer producer);

// The same with a new channel of kDiffChannelCapacity: `make` is called with its sender
// and returns the producer. `make` must not be a coroutine lambda (its captures would die
// with it): call a coroutine function from it.
template <class Make>
DiffStream spawn_diff_stream(Make&& make) {
  DiffChannel channel = diff_channel();
  DiffStream::Producer producer = std::forward<Make>(make)(std::move(channel.sender));
  return spawn_diff_stream(std::move(channel.receiver), std::move(producer));
}

// ---------------------------------------------------------------------------------------
// Collection

// Joins moves in place: walking the list in order, an Added and a Removed entry whose
// reported sides are not links and carry the same non-zero content key (the address
// context) are joined, each with the earliest unmatched partner. The Added entry becomes
// Moved at its position, takes the Removed entry's old side, and gets ContentChanged when
// the two address hashes differ or bit 0 of the two modes differs; the Removed entry
// leaves the list. Never fails.
void detect_moves(std::vector<DiffEntry>& entries);

// Sorts by the path of each entry's reported side, byte by byte ("a" before "a/b" before
// "a0"). Entries with equal paths end in either order.
void sort_by_path(std::vector<DiffEntry>& entries);

// ---------------------------------------------------------------------------------------
// The walk

// One directory pair of the walk.
struct DiffRequest {
  DiffSide old_side;
  DiffSide new_side;
  DiffSender sender;
  // The paths the children of each side are built under.
  SharedNodePath old_path;
  SharedNodePath new_path;
  // The filter decisions the children of each side are evaluated from.
  filter::FilterDecisions old_filter;
  filter::FilterDecisions new_filter;
  DiffSettingsRef settings;
  // Links passed on the way here.
  int link_depth = 0;
};

// Compares the two nodes and everything below them. The compared path (old_path) is
// first checked against the filter as a directory: excluded, it is reported (filterExclude)
// and logged "Excluded by filter: {path}", and nothing is compared. The request's filter
// decisions are derived here from the path's parent.
asio::awaitable<StateResult<void>> diff(DiffRequest request);

// Sends one entry and, for Added and Removed entries of a directory, its descendants of
// the walked side (the new side for Added, the old side for Removed) one-sided with the
// same kind, depth first in chain order; excluded children are reported and skipped with
// their subtrees. The flags come from the new side's node when it names one, else from the
// old side's, OR `extra`. A root pair (both nodes 0) sends nothing itself; for Added and
// Removed its children follow. A node entry that cannot be read fails the call.
asio::awaitable<StateResult<void>> send_diff_entry(DiffSide old_side, DiffSide new_side,
                                                   filter::FilterDecisions descendants, DiffSender sender,
                                                   std::uint16_t extra, DiffSettingsRef settings, DiffKind kind);

// A child of a listed directory as a side: the child's path is the parent path joined
// with its name, then filtered (excluded: reported and Skipped). A name that breaks the
// name rules: warning and Skipped. A block that cannot be read: the error.
struct ChildFound {
  DiffSide side;
  node::Node entry;
  filter::FilterDecisions filter;
};
struct ChildSkipped {};
using ChildSideResult = std::variant<ChildFound, ChildSkipped>;
asio::awaitable<StateResult<ChildSideResult>> child_side(Repository repository, StateRef state,
                                                         SharedNodePath parent, filter::FilterDecisions parent_filter,
                                                         std::uint32_t id, DiffSettingsRef settings);

// A node's entry and, when its stored name differs from `expected` (bytes), the parent
// path joined with the stored name. None (skipped, with the warning) for a name that
// breaks the name rules; a block that cannot be read: the error.
struct NodeWithName {
  node::Node entry;
  std::optional<SharedNodePath> corrected_path;
};
asio::awaitable<StateResult<std::optional<NodeWithName>>> node_entry_with_name(
    Repository repository, StateRef state, SharedNodePath parent, std::string expected, std::uint32_t id);

// ---------------------------------------------------------------------------------------
// Comparing two states

// Both sides of a comparison: each side's repository and state.
struct StatePair {
  Repository old_repository;
  StateRef old_state;
  Repository new_repository;
  StateRef new_state;
};

// The producer of a two-state comparison at a path (the roots without one): resolves the
// path in both states (following links into the states of linked repositories), builds
// the two sides and runs diff. A path missing on a side makes that side absent; a lookup
// that fails otherwise, or a linked state that cannot be loaded, fails the diff.
asio::awaitable<StateResult<void>> diff_path(StatePair states, std::optional<SharedNodePath> path,
                                             DiffSettingsRef settings, DiffSender sender);

// The sorted list of differences with moves joined (diff_path streamed and collected).
asio::awaitable<StateResult<std::vector<DiffEntry>>> collect_diff(StatePair states,
                                                                 std::optional<SharedNodePath> path,
                                                                 DiffSettingsRef settings);

// ---------------------------------------------------------------------------------------
// Starting a path-scoped diff

struct PathDiffRequest {
  StatePair states;
  std::optional<SharedNodePath> path;
  DiffSettingsRef settings;
  // The calling operation's force setting: it clears the filter lists (nothing is
  // filtered) unless `force_keeps_filter`.
  bool force = false;
  bool force_keeps_filter = false;
};

// What a path-scoped producer starts from: both sides resolved at the path (a side
// missing there has no node), the path's filter decisions, the settings with the
// adjusted options, and the paths of the new state's link nodes. `excluded` when the
// filter excludes the path itself (reported already); nothing is to be compared then.
struct PreparedPathDiff {
  DiffSide old_side;
  DiffSide new_side;
  SharedNodePath path;
  filter::FilterDecisions filter;
  DiffSettingsRef settings;
  std::shared_ptr<const std::vector<std::string>> link_paths;
  bool excluded = false;
};
asio::awaitable<StateResult<PreparedPathDiff>> prepare_path_diff(PathDiffRequest request);

// prepare_path_diff, then the two-state diff of the prepared sides as a stream. An
// excluded path gives an empty stream that has ended. Failures of the preparation are
// returned and nothing is started.
asio::awaitable<StateResult<DiffStream>> start_path_diff(PathDiffRequest request);

}  // namespace brel_revision::state
