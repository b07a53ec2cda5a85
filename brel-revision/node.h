#pragma once

// Node blocks: the in-memory tree of a revision keeps its nodes in blocks of 512 slots.
// A block is one 49,280-byte image (a 128-byte header, then 512 entries of 96 bytes) and
// a name store holding the names of its nodes back to back. The image is stored as it is
// held; the name store is stored apart, as the block's name blob, whose hash sits in the
// header. Blocks written by older clients come in two more layouts, converted when read:
// 88-byte entries (45,184 bytes) and 511 entries of 128 bytes with the names inline
// (65,440 bytes). The size of a stored block alone selects its layout.
//
// Node names come from stored and server-sent states and end up as working-tree path
// components, so a name is checked before it is stored and when it is read: the empty
// name (the root's) passes; ".", "..", a name holding '/', '\' or a NUL byte anywhere, and
// a name above 1000 bytes are refused.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "brel-base/allocator/heapbuf.h"
#include "brel-error-set/traced.h"
#include "brel-revision/immutable.h"
#include "brel-revision/state.h"
#include "brel-io/buffer.h"
#include "brel-storage/fragment.h"

namespace brel_revision::node {

using brel_error_set::ErrorSet;
using brel_error_set::InvalidArguments;
using brel_error_set::Oversized;
using brel_error_set::StateError;
using brel_storage::fragment::Address;
using state::BlockBuffer;

// The errors of the name operations; callers convert them into their own sets.
struct NodeNameError : ErrorSet<NodeNameError, InvalidArguments, Oversized> {
  using ErrorSet::ErrorSet;
  static constexpr std::string_view set_name = "NodeNameError";
};

template <class T>
using NameResult = brel_error_set::Result<T, NodeNameError>;
template <class T>
using StateResult = brel_error_set::Result<T, StateError>;

inline constexpr std::uint32_t kSlotsPerBlock = 512;
inline constexpr std::uint32_t kNoNode = 0xFFFFFFFF;

inline constexpr std::size_t kHeaderBytes = 128;
inline constexpr std::size_t kEntryBytes = 96;
inline constexpr std::size_t kBlockBytes = 49'280;
inline constexpr std::size_t kBlockAlignment = 8;
// Older layouts, read only.
inline constexpr std::size_t kV2EntryBytes = 88;
inline constexpr std::size_t kV2BlockBytes = 45'184;
inline constexpr std::size_t kInlineHeaderBytes = 32;
inline constexpr std::size_t kInlineEntryBytes = 128;
inline constexpr std::size_t kInlineEntries = 511;
inline constexpr std::size_t kInlineBlockBytes = 65'440;
inline constexpr std::size_t kInlineNameBytes = 43;
inline constexpr std::size_t kInlineNameStoreCapacity = 8'176;

inline constexpr std::uint32_t MAX_NODE_NAME_LEN = 1000;
inline constexpr std::uint64_t NODE_NAME_MAX_SIZE = 4'194'304;

// Header flag bits.
inline constexpr std::uint32_t kNamesAppended = 0x4;  // the store holds bytes no live node uses
inline constexpr std::uint32_t kSlotReleased = 0x8;   // a slot was released since the block was read
inline constexpr std::uint32_t kTransientBits = 0x1 | 0x2 | 0x10000;

// Header field offsets.
inline constexpr std::size_t kOffBlockFlags = 0;
inline constexpr std::size_t kOffUsedCount = 4;
inline constexpr std::size_t kOffFreeCount = 8;
inline constexpr std::size_t kOffFreeHead = 12;
inline constexpr std::size_t kOffNextFreeBlock = 16;
inline constexpr std::size_t kOffFormatVersion = 20;
inline constexpr std::size_t kOffNamesHash = 32;

// The 16-bit flag word of a node entry. The named values in their fixed order (the order
// of the text form).
struct NodeFlags {
  static constexpr std::uint16_t NoFlags = 0x0000;
  static constexpr std::uint16_t File = 0x0001;
  static constexpr std::uint16_t Link = 0x0002;
  static constexpr std::uint16_t ExternalNameDeprecated = 0x0004;
  static constexpr std::uint16_t Dirty = 0x0008;
  static constexpr std::uint16_t Staged = 0x0010;
  static constexpr std::uint16_t StagedModify = 0x0030;
  static constexpr std::uint16_t StagedAdd = 0x0050;
  static constexpr std::uint16_t StagedDelete = 0x0090;
  static constexpr std::uint16_t StagedMove = 0x0110;
  static constexpr std::uint16_t StagedCopy = 0x0210;
  static constexpr std::uint16_t StagedMerge = 0x0410;
  static constexpr std::uint16_t StagedMergeConflict = 0x0C10;
  static constexpr std::uint16_t StagedMergeResolved = 0x1C10;
  static constexpr std::uint16_t StagedMergeMine = 0x2410;
  static constexpr std::uint16_t StagedMergeTheirs = 0x4410;
  static constexpr std::uint16_t StagedBits = 0x7FF0;
  static constexpr std::uint16_t StagedMergeBits = 0x7C10;
  static constexpr std::uint16_t ActionBits = 0x03E0;
  static constexpr std::uint16_t MergeBits = 0x7C00;
  static constexpr std::uint16_t DirtyModify = 0x0028;
  static constexpr std::uint16_t DirtyAdd = 0x0048;
  static constexpr std::uint16_t DirtyDelete = 0x0088;
  static constexpr std::uint16_t DirtyMove = 0x0108;
  static constexpr std::uint16_t DirtyCopy = 0x0208;
  static constexpr std::uint16_t DirtyBits = 0x03E8;
  static constexpr std::uint16_t Discarded = 0x8000;

  std::uint16_t bits = 0;

  // Whether every bit of `value` is set.
  bool contains(std::uint16_t value) const { return (bits & value) == value; }
  // The debug text: in table order, each named value whose bits are all set and that adds
  // a bit not yet listed, joined by " | "; bits no name covers follow as "0x" and lower-case
  // hexadecimal; 0 prints as "0x0".
  std::string to_string() const;
};

// Flag tests on a raw flags word: every bit of `mask` set; a directory (neither file nor
// link).
constexpr bool has_all(std::uint16_t flags, std::uint16_t mask) { return (flags & mask) == mask; }
constexpr bool is_directory(std::uint16_t flags) { return (flags & (NodeFlags::File | NodeFlags::Link)) == 0; }
// Whether a node id field names a node (neither 0 nor kNoNode).
constexpr bool names_node(std::uint32_t id) { return id != 0 && id != kNoNode; }

// The 96-byte entry of one slot.
struct Node {
  std::uint16_t flags = 0;
  std::uint16_t mode = 0;
  std::uint32_t unused = 0;
  std::uint32_t child = 0;
  std::uint32_t parent = 0;
  std::uint32_t sibling = 0;
  std::uint32_t name_offset = 0;
  std::uint32_t name_length = 0;
  std::uint32_t reserved = 0;
  std::uint64_t name_hash = 0;
  std::uint64_t size = 0;
  Address address{};

  static Node decode(const std::uint8_t* bytes);
  void encode(std::uint8_t* bytes) const;
  friend bool operator==(const Node&, const Node&) = default;
};

// Name rules: see the top of this header. InvalidArguments "invalid node name: {}".
NameResult<void> validate_name(std::string_view name,
                               std::source_location loc = std::source_location::current());
// validate_name, then Oversized "node name is {} bytes, exceeds MAX_NODE_NAME_LEN {}".
NameResult<void> check_name_for_store(std::string_view name,
                                      std::source_location loc = std::source_location::current());

class NodeBlock;
using NodeBlockHandle = std::shared_ptr<NodeBlock>;
using ReadGuard = std::shared_lock<std::shared_mutex>;
using WriteGuard = std::unique_lock<std::shared_mutex>;

// A node's name read without copying: keeps the block alive and read-locked.
class NodeNameGuard {
 public:
  NodeNameGuard(NodeBlockHandle block, ReadGuard guard, std::string_view name)
      : block_(std::move(block)), guard_(std::move(guard)), name_(name) {}
  std::string_view view() const { return name_; }
  // Copies the name and releases the lock and the block.
  std::string into_string() &&;

 private:
  NodeBlockHandle block_;
  ReadGuard guard_;
  std::string_view name_;
};

class NodeBlock {
 public:
  // A new block (names loaded): next_free_block 0xFFFFFFFF, format version 1, the rest zero.
  static NodeBlockHandle create();
  // A read block with its own name store (names loaded). Header bits 0x1, 0x2 and
  // 0x10000 are cleared.
  static NodeBlockHandle from_parts(BlockBuffer entries, brel_base::allocator::HeapBuf names);
  // A read block whose names are still in its name blob (names not loaded).
  static NodeBlockHandle from_entries(BlockBuffer entries);

  // The 88-byte-entry layout of older clients converted into the current image: header
  // words 0 to 16 and the name-blob hash copied, format version 1, entry flags mapped
  // (bits 0-1 stay, 15 -> Dirty, 16-26 -> 4-14, 8 -> Discarded, 4 -> mode bit 0, the rest
  // dropped), the child of a file cleared, the other fields copied.
  static BlockBuffer from_v2(std::span<const std::uint8_t> stored);

  // What the inline-name conversion needs of the state's deprecated name table.
  struct ExternalNames {
    virtual ~ExternalNames() = default;
    // The name under the key; none when the table does not hold it.
    virtual std::optional<std::string_view> lookup(std::uint64_t key) const = 0;
  };
  // The inline-name layout converted into an image and a filled name store (slot 511 stays
  // zero, the name-blob hash zero). `external` is consulted for entries whose names live in
  // the name table (flag 0x4) and may be null when no entry has one. A name length byte
  // above 43, a name that is not UTF-8 or that breaks the name rules fails the conversion.
  static StateResult<std::pair<BlockBuffer, brel_base::allocator::HeapBuf>> from_inline(
      std::span<const std::uint8_t> stored, const ExternalNames* external);
  // Whether any entry of an inline-name block keeps its name in the name table.
  static bool inline_uses_external_names(std::span<const std::uint8_t> stored);

  ReadGuard read_lock() const { return ReadGuard(lock_); }
  WriteGuard write_lock() const { return WriteGuard(lock_); }

  // Reading. `slot` is below 512.
  Node read_entry(std::uint32_t slot) const;
  static NameResult<NodeNameGuard> node_name(const NodeBlockHandle& block, std::uint32_t slot,
                                             std::source_location loc = std::source_location::current());
  NameResult<std::string> node_name_string(std::uint32_t slot,
                                           std::source_location loc = std::source_location::current()) const;
  // A copy of the whole name store (the caller holds a guard).
  brel_storage::Bytes names_to_bytes(const ReadGuard& guard) const;
  brel_storage::Bytes names_copy(const WriteGuard& guard) const;  // the same under the write guard
  bool is_loaded() const;

  // Entry and header access under a guard the caller holds.
  Node entry(std::uint32_t slot) const;
  void set_entry(const WriteGuard& guard, std::uint32_t slot, const Node& node);
  std::uint32_t header_u32(std::size_t offset) const;
  void set_header_u32(const WriteGuard& guard, std::size_t offset, std::uint32_t value);
  std::array<std::uint8_t, 32> names_hash() const;
  void set_names_hash(const WriteGuard& guard, const std::array<std::uint8_t, 32>& hash);
  std::span<const std::uint8_t> image() const { return entries_.span(); }
  std::uint64_t names_size() const { return names_.size(); }

  // Writing (the caller holds the write guard).
  NameResult<std::pair<std::uint32_t, std::uint32_t>> store_name(
      const WriteGuard& guard, std::string_view name, std::uint32_t old_offset, std::uint32_t old_length,
      std::source_location loc = std::source_location::current());
  void free_slot(const WriteGuard& guard, std::uint32_t block_index, std::uint32_t slot);
  void compact_names(const WriteGuard& guard);
  void compact_names_locked();
  // Installs a name store read from the block's name blob, unless names were loaded
  // meanwhile; true when it was installed.
  bool install_names(brel_base::allocator::HeapBuf names);

  bool modified = false;
  bool freed_while_full = false;
  // Counts the changes of entries and names (set_entry, store_name, free_slot), so that
  // a writer can tell whether a block changed after it took the block's dirty mark.
  std::uint64_t change_count() const { return changes_.load(std::memory_order_acquire); }

  NodeBlock(BlockBuffer entries, brel_base::allocator::HeapBuf names, bool names_loaded);

 private:
  mutable std::shared_mutex lock_;
  brel_base::allocator::HeapBuf names_;
  BlockBuffer entries_;
  bool names_loaded_ = false;
  std::atomic<std::uint64_t> changes_{0};
};

// The walk over a directory's children checks each child's parent and runs Brent's cycle
// detection over the chain.
struct CycleDetector {
  std::optional<std::uint32_t> saved;
  std::uint32_t first = 0;
  std::uint32_t steps = 0;
  std::uint32_t limit = 1;

  static CycleDetector starting_at(std::uint32_t directory) { return CycleDetector{std::nullopt, directory, 0, 1}; }
};
StateResult<void> check_parent(const Node& entry, std::uint32_t node, std::uint32_t expected_parent,
                               std::source_location loc = std::source_location::current());
StateResult<void> check_child_link(const Node& entry, std::uint32_t node, std::uint32_t expected_parent,
                                   CycleDetector& detector,
                                   std::source_location loc = std::source_location::current());
// The cycle step alone, for any walk that follows stored links (a parent chain too): a
// node met again fails with InvalidNodeHierarchy {node, the walk's start, node}.
StateResult<void> check_cycle(std::uint32_t node, CycleDetector& detector,
                              std::source_location loc = std::source_location::current());

// A reference to a node of some state, possibly of another repository.
struct NodeRef {
  std::int32_t node = -1;
  std::array<std::uint8_t, 16> context{};
  std::array<std::uint8_t, 32> hash{};

  static NodeRef none() { return NodeRef{}; }
  bool is_none() const { return node == -1; }
  friend bool operator==(const NodeRef&, const NodeRef&) = default;
};

// The node reference of staging, with a further 16-byte field that staging fills.
struct ExtendedNodeRef {
  NodeRef ref;
  std::array<std::uint8_t, 16> extra{};

  static ExtendedNodeRef none_extended() { return ExtendedNodeRef{}; }
  friend bool operator==(const ExtendedNodeRef&, const ExtendedNodeRef&) = default;
};

// Stored blocks. Reads try the current layout, then the inline-name layout, then the v2
// layout; when all three fail, the last failure is reported with "Deserialize node block
// failed". `external_names` loads the state's deprecated name table; it is called only for
// an inline-name block that needs it.
using ExternalNamesLoader =
    std::function<asio::awaitable<StateResult<std::shared_ptr<const NodeBlock::ExternalNames>>>()>;
asio::awaitable<StateResult<NodeBlockHandle>> read_node_block(immutable::RepositoryRef repository,
                                                              immutable::ReadOptions options,
                                                              std::array<std::uint8_t, 32> hash,
                                                              ExternalNamesLoader external_names);
// Reads the block's name blob into its name store (once; later calls change nothing).
asio::awaitable<StateResult<void>> load_deprecated_name_table(NodeBlockHandle block,
                                                              immutable::RepositoryRef repository,
                                                              immutable::ReadOptions options);
// Writes the block's name blob (none when the store is empty), records its hash in the
// header, then writes the image; the address of the image.
asio::awaitable<StateResult<Address>> serialize_node_block(NodeBlockHandle block,
                                                           immutable::RepositoryRef repository,
                                                           immutable::ReadOptions read_options,
                                                           immutable::WriteOptions write_options);

}  // namespace brel_revision::node
