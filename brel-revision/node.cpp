#include "brel-revision/node.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "brel-base/log.h"
#include "brel-base/text.h"
#include "brel-storage/hash.h"

namespace brel_revision::node {

namespace es = brel_error_set;
namespace alloc = brel_base::allocator;
using alloc::HeapBuf;

static_assert(std::endian::native == std::endian::little, "node blocks are read and written in place");
static_assert(kHeaderBytes + kSlotsPerBlock * kEntryBytes == kBlockBytes);
static_assert(kHeaderBytes + kSlotsPerBlock * kV2EntryBytes == kV2BlockBytes);
static_assert(kInlineHeaderBytes + kInlineEntries * kInlineEntryBytes == kInlineBlockBytes);

namespace {

constexpr std::string_view kLogTarget = "brel_revision::node";

template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void store(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

std::uint8_t* entry_at(std::uint8_t* image, std::uint32_t slot) { return image + kHeaderBytes + kEntryBytes * slot; }
const std::uint8_t* entry_at(const std::uint8_t* image, std::uint32_t slot) {
  return image + kHeaderBytes + kEntryBytes * slot;
}

// Where a text stops being UTF-8, or none when all of it is.
std::optional<std::size_t> utf8_error_at(std::string_view bytes) {
  if (brel_base::text::is_valid_utf8(bytes)) return std::nullopt;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto step = brel_base::text::decode_utf8(bytes.substr(i));
    if (!step.valid) return i;
    i += step.length;
  }
  return i;
}

struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::string message() const { return fmt::format("invalid utf-8 sequence from index {}", valid_up_to); }
};

// The v2 flag word as a node flag word and the mode bit.
std::pair<std::uint16_t, std::uint16_t> map_v2_flags(std::uint32_t v2) {
  std::uint32_t flags = v2 & 0x3;                    // File, Link
  if ((v2 & (1u << 15)) != 0) flags |= NodeFlags::Dirty;
  flags |= ((v2 >> 16) & 0x7FF) << 4;                // staged, action and merge bits
  if ((v2 & (1u << 8)) != 0) flags |= NodeFlags::Discarded;
  const std::uint16_t mode = (v2 & 0x10) != 0 ? 1 : 0;
  return {static_cast<std::uint16_t>(flags), mode};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Flags and entries

std::string NodeFlags::to_string() const {
  static constexpr std::pair<std::string_view, std::uint16_t> kNames[] = {
      {"NoFlags", NoFlags},
      {"File", File},
      {"Link", Link},
      {"ExternalNameDeprecated", ExternalNameDeprecated},
      {"Dirty", Dirty},
      {"Staged", Staged},
      {"StagedModify", StagedModify},
      {"StagedAdd", StagedAdd},
      {"StagedDelete", StagedDelete},
      {"StagedMove", StagedMove},
      {"StagedCopy", StagedCopy},
      {"StagedMerge", StagedMerge},
      {"StagedMergeConflict", StagedMergeConflict},
      {"StagedMergeResolved", StagedMergeResolved},
      {"StagedMergeMine", StagedMergeMine},
      {"StagedMergeTheirs", StagedMergeTheirs},
      {"StagedBits", StagedBits},
      {"StagedMergeBits", StagedMergeBits},
      {"ActionBits", ActionBits},
      {"MergeBits", MergeBits},
      {"DirtyModify", DirtyModify},
      {"DirtyAdd", DirtyAdd},
      {"DirtyDelete", DirtyDelete},
      {"DirtyMove", DirtyMove},
      {"DirtyCopy", DirtyCopy},
      {"DirtyBits", DirtyBits},
      {"Discarded", Discarded},
  };
  if (bits == 0) return "0x0";
  std::string out;
  std::uint16_t listed = 0;
  for (const auto& [name, value] : kNames) {
    if (value == 0 || (bits & value) != value || (value & ~listed) == 0) continue;
    if (!out.empty()) out += " | ";
    out += name;
    listed |= value;
  }
  const std::uint16_t rest = bits & static_cast<std::uint16_t>(~listed);
  if (rest != 0) {
    if (!out.empty()) out += " | ";
    out += fmt::format("0x{:x}", rest);
  }
  return out;
}

Node Node::decode(const std::uint8_t* p) {
  Node n;
  n.flags = load<std::uint16_t>(p + 0);
  n.mode = load<std::uint16_t>(p + 2);
  n.unused = load<std::uint32_t>(p + 4);
  n.child = load<std::uint32_t>(p + 8);
  n.parent = load<std::uint32_t>(p + 12);
  n.sibling = load<std::uint32_t>(p + 16);
  n.name_offset = load<std::uint32_t>(p + 20);
  n.name_length = load<std::uint32_t>(p + 24);
  n.reserved = load<std::uint32_t>(p + 28);
  n.name_hash = load<std::uint64_t>(p + 32);
  n.size = load<std::uint64_t>(p + 40);
  std::memcpy(n.address.hash.data(), p + 48, 32);
  std::memcpy(n.address.context.data(), p + 80, 16);
  return n;
}

void Node::encode(std::uint8_t* p) const {
  store(p + 0, flags);
  store(p + 2, mode);
  store(p + 4, unused);
  store(p + 8, child);
  store(p + 12, parent);
  store(p + 16, sibling);
  store(p + 20, name_offset);
  store(p + 24, name_length);
  store(p + 28, reserved);
  store(p + 32, name_hash);
  store(p + 40, size);
  std::memcpy(p + 48, address.hash.data(), 32);
  std::memcpy(p + 80, address.context.data(), 16);
}

// ---------------------------------------------------------------------------------------
// Name rules

NameResult<void> validate_name(std::string_view name, std::source_location loc) {
  // "." and an embedded NUL would let a stored name turn into a different working-tree
  // path than the one it spells, so they are refused along with "..", '/' and '\'.
  const bool invalid = name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) !=
                                                          std::string_view::npos;
  if (invalid) return es::fail<NodeNameError>(InvalidArguments{fmt::format("invalid node name: {}", name)}, loc);
  return {};
}

NameResult<void> check_name_for_store(std::string_view name, std::source_location loc) {
  if (auto valid = validate_name(name, loc); !valid) return valid;
  if (name.size() > MAX_NODE_NAME_LEN)
    return es::fail<NodeNameError>(
        Oversized{fmt::format("node name is {} bytes, exceeds MAX_NODE_NAME_LEN {}", name.size(), MAX_NODE_NAME_LEN)},
        loc);
  return {};
}

std::string NodeNameGuard::into_string() && {
  std::string out(name_);
  guard_.unlock();
  block_.reset();
  return out;
}

// ---------------------------------------------------------------------------------------
// Building blocks

NodeBlock::NodeBlock(BlockBuffer entries, HeapBuf names, bool names_loaded)
    : names_(std::move(names)), entries_(std::move(entries)), names_loaded_(names_loaded) {}

NodeBlockHandle NodeBlock::create() {
  BlockBuffer entries = BlockBuffer::zeroed(kBlockBytes, kBlockAlignment);
  store<std::uint32_t>(entries.data() + kOffNextFreeBlock, kNoNode);
  store<std::uint32_t>(entries.data() + kOffFormatVersion, 1);
  return std::make_shared<NodeBlock>(std::move(entries), HeapBuf::with_capacity_in(0, alloc::secondary_allocator()),
                                     true);
}

NodeBlockHandle NodeBlock::from_parts(BlockBuffer entries, HeapBuf names) {
  const std::uint32_t flags = load<std::uint32_t>(entries.data() + kOffBlockFlags);
  store<std::uint32_t>(entries.data() + kOffBlockFlags, flags & ~kTransientBits);
  return std::make_shared<NodeBlock>(std::move(entries), std::move(names), true);
}

NodeBlockHandle NodeBlock::from_entries(BlockBuffer entries) {
  auto block = from_parts(std::move(entries), HeapBuf::with_capacity_in(0, alloc::secondary_allocator()));
  block->names_loaded_ = false;
  return block;
}

BlockBuffer NodeBlock::from_v2(std::span<const std::uint8_t> stored) {
  BlockBuffer out = BlockBuffer::zeroed(kBlockBytes, kBlockAlignment);
  std::uint8_t* image = out.data();
  std::memcpy(image, stored.data(), 20);
  std::memcpy(image + kOffNamesHash, stored.data() + kOffNamesHash, 32);
  store<std::uint32_t>(image + kOffFormatVersion, 1);
  for (std::uint32_t slot = 0; slot < kSlotsPerBlock; ++slot) {
    const std::uint8_t* e = stored.data() + kHeaderBytes + kV2EntryBytes * slot;
    const std::uint32_t v2 = load<std::uint32_t>(e + 0);
    Node n;
    std::tie(n.flags, n.mode) = map_v2_flags(v2);
    n.child = (v2 & 0x1) != 0 ? 0 : load<std::uint32_t>(e + 4);
    n.parent = load<std::uint32_t>(e + 8);
    n.sibling = load<std::uint32_t>(e + 12);
    n.name_offset = load<std::uint32_t>(e + 16);
    n.name_length = load<std::uint32_t>(e + 20);
    n.name_hash = load<std::uint64_t>(e + 24);
    n.size = load<std::uint64_t>(e + 32);
    std::memcpy(n.address.hash.data(), e + 40, 32);
    std::memcpy(n.address.context.data(), e + 72, 16);
    n.encode(entry_at(image, slot));
  }
  return out;
}

bool NodeBlock::inline_uses_external_names(std::span<const std::uint8_t> stored) {
  for (std::size_t k = 0; k < kInlineEntries; ++k) {
    const std::uint16_t flags = load<std::uint16_t>(stored.data() + kInlineHeaderBytes + kInlineEntryBytes * k);
    if ((flags & NodeFlags::ExternalNameDeprecated) != 0) return true;
  }
  return false;
}

StateResult<std::pair<BlockBuffer, HeapBuf>> NodeBlock::from_inline(std::span<const std::uint8_t> stored,
                                                                    const ExternalNames* external) {
  BlockBuffer out = BlockBuffer::zeroed(kBlockBytes, kBlockAlignment);
  HeapBuf names = HeapBuf::with_capacity_in(kInlineNameStoreCapacity, alloc::secondary_allocator());
  std::uint8_t* image = out.data();
  std::memcpy(image, stored.data(), 20);
  store<std::uint32_t>(image + kOffFormatVersion, 1);
  for (std::uint32_t k = 0; k < kInlineEntries; ++k) {
    const std::uint8_t* e = stored.data() + kInlineHeaderBytes + kInlineEntryBytes * k;
    Node n;
    n.flags = load<std::uint16_t>(e + 0);
    n.mode = load<std::uint16_t>(e + 2);
    n.child = load<std::uint32_t>(e + 8);
    n.parent = load<std::uint32_t>(e + 12);
    n.sibling = load<std::uint32_t>(e + 16);
    n.size = load<std::uint64_t>(e + 72);
    std::memcpy(n.address.hash.data(), e + 80, 32);
    std::memcpy(n.address.context.data(), e + 112, 16);

    std::string_view name;
    if ((n.flags & NodeFlags::ExternalNameDeprecated) == 0) {
      // The length byte sits right after the 43 name bytes; a larger value would run into
      // the entry's other fields.
      const std::uint8_t length = e[63];
      if (length > kInlineNameBytes)
        return es::fail<StateError>(InvalidArguments{fmt::format(
            "inline node name length {} of slot {} exceeds {} bytes", length, k, kInlineNameBytes)});
      name = std::string_view(reinterpret_cast<const char*>(e + 20), length);
      if (auto bad = utf8_error_at(name))
        return es::fail_source(Utf8Error{*bad}, "Invalid UTF-8 string");
    } else if (external != nullptr) {
      auto found = external->lookup(load<std::uint64_t>(e + 20));
      if (!found || found->empty()) found = external->lookup(load<std::uint64_t>(e + 64));
      if (found) name = *found;
    }
    BREL_TRY_CTX(check_name_for_store(name), "Invalid node name");
    n.name_offset = static_cast<std::uint32_t>(names.size());
    n.name_length = static_cast<std::uint32_t>(name.size());
    n.name_hash = brel_storage::name_hash(name);
    names.extend_from_slice(name);
    n.encode(entry_at(image, k));
  }
  const std::uint32_t flags = load<std::uint32_t>(image + kOffBlockFlags);
  store<std::uint32_t>(image + kOffBlockFlags, flags & kNamesAppended);
  return std::pair<BlockBuffer, HeapBuf>(std::move(out), std::move(names));
}

// ---------------------------------------------------------------------------------------
// Reading

Node NodeBlock::read_entry(std::uint32_t slot) const {
  ReadGuard guard(lock_);
  return entry(slot);
}

Node NodeBlock::entry(std::uint32_t slot) const { return Node::decode(entry_at(entries_.data(), slot & 0x1FF)); }

void NodeBlock::set_entry(const WriteGuard&, std::uint32_t slot, const Node& node) {
  node.encode(entry_at(entries_.data(), slot & 0x1FF));
  changes_.fetch_add(1, std::memory_order_acq_rel);
}

std::uint32_t NodeBlock::header_u32(std::size_t offset) const { return load<std::uint32_t>(entries_.data() + offset); }

void NodeBlock::set_header_u32(const WriteGuard&, std::size_t offset, std::uint32_t value) {
  store(entries_.data() + offset, value);
}

std::array<std::uint8_t, 32> NodeBlock::names_hash() const {
  std::array<std::uint8_t, 32> hash;
  std::memcpy(hash.data(), entries_.data() + kOffNamesHash, 32);
  return hash;
}

void NodeBlock::set_names_hash(const WriteGuard&, const std::array<std::uint8_t, 32>& hash) {
  std::memcpy(entries_.data() + kOffNamesHash, hash.data(), 32);
}

namespace {
// The checked name of an entry within a name store.
NameResult<std::string_view> name_in_store(const Node& n, std::string_view names, std::source_location loc) {
  if (std::uint64_t{n.name_offset} + n.name_length > names.size())
    return es::fail<NodeNameError>(InvalidArguments{fmt::format(
                                       "node name offset {} + length {} exceeds name table size {}", n.name_offset,
                                       n.name_length, names.size())},
                                   loc);
  std::string_view name = names.substr(n.name_offset, n.name_length);
  if (auto bad = utf8_error_at(name)) return es::fail_source(Utf8Error{*bad}, "Node name", loc);
  BREL_TRY(validate_name(name, loc));
  return name;
}
}  // namespace

NameResult<NodeNameGuard> NodeBlock::node_name(const NodeBlockHandle& block, std::uint32_t slot,
                                               std::source_location loc) {
  ReadGuard guard(block->lock_);
  const std::string_view name = BREL_TRY(name_in_store(block->entry(slot), block->names_.as_text(), loc));
  return NodeNameGuard(block, std::move(guard), name);
}

NameResult<std::string> NodeBlock::node_name_string(std::uint32_t slot, std::source_location loc) const {
  ReadGuard guard(lock_);
  return std::string(BREL_TRY(name_in_store(entry(slot), names_.as_text(), loc)));
}

brel_storage::Bytes NodeBlock::names_to_bytes(const ReadGuard&) const {
  return brel_storage::Bytes::copy_of(
      std::span(reinterpret_cast<const std::uint8_t*>(names_.data()), static_cast<std::size_t>(names_.size())));
}

brel_storage::Bytes NodeBlock::names_copy(const WriteGuard&) const {
  return brel_storage::Bytes::copy_of(
      std::span(reinterpret_cast<const std::uint8_t*>(names_.data()), static_cast<std::size_t>(names_.size())));
}

bool NodeBlock::is_loaded() const {
  ReadGuard guard(lock_);
  return names_loaded_;
}

bool NodeBlock::install_names(HeapBuf names) {
  WriteGuard guard(lock_);
  if (names_loaded_) return false;
  names_ = std::move(names);
  names_loaded_ = true;
  return true;
}

// ---------------------------------------------------------------------------------------
// Writing

NameResult<std::pair<std::uint32_t, std::uint32_t>> NodeBlock::store_name(const WriteGuard&, std::string_view name,
                                                                          std::uint32_t old_offset,
                                                                          std::uint32_t old_length,
                                                                          std::source_location loc) {
  BREL_TRY(check_name_for_store(name, loc));
  changes_.fetch_add(1, std::memory_order_acq_rel);
  const auto length = static_cast<std::uint32_t>(name.size());
  // In place only when the old bytes end before the end of the store.
  if (length <= old_length && std::uint64_t{old_offset} + old_length < names_.size()) {
    if (length != 0) std::memcpy(names_.data() + old_offset, name.data(), length);
    return std::pair(old_offset, length);
  }
  const std::uint64_t grown = names_.size() + length;
  if (grown > NODE_NAME_MAX_SIZE)
    return es::fail<NodeNameError>(
        Oversized{fmt::format("node name store would grow to {} bytes, exceeds NODE_NAME_MAX_SIZE {}", grown,
                              NODE_NAME_MAX_SIZE)},
        loc);
  const auto offset = static_cast<std::uint32_t>(names_.size());
  names_.extend_from_slice(name);
  store<std::uint32_t>(entries_.data() + kOffBlockFlags, header_u32(kOffBlockFlags) | kNamesAppended);
  return std::pair(offset, length);
}

void NodeBlock::free_slot(const WriteGuard&, std::uint32_t block_index, std::uint32_t slot) {
  changes_.fetch_add(1, std::memory_order_acq_rel);
  std::uint8_t* image = entries_.data();
  const std::uint32_t used = header_u32(kOffUsedCount);
  std::uint32_t free_count = header_u32(kOffFreeCount);
  if (free_count == 0 && used == kSlotsPerBlock) freed_while_full = true;

  Node n = entry(slot);
  n.flags = NodeFlags::Discarded;
  n.child = 0;
  n.address = Address{};
  n.sibling = free_count > 0 ? header_u32(kOffFreeHead) : kNoNode;
  n.encode(entry_at(image, slot));

  free_count += 1;
  store<std::uint32_t>(image + kOffFreeHead, slot);
  store<std::uint32_t>(image + kOffFreeCount, free_count);
  store<std::uint32_t>(image + kOffBlockFlags, header_u32(kOffBlockFlags) | kSlotReleased);

  // Every handed-out slot free again (the root of block 0 stays): start from the bottom.
  const bool reset = block_index != 0 ? used == free_count : used == free_count + 1;
  if (reset) {
    store<std::uint32_t>(image + kOffUsedCount, block_index != 0 ? 0 : 1);
    store<std::uint32_t>(image + kOffFreeCount, 0);
    store<std::uint32_t>(image + kOffFreeHead, 0);
  }
}

void NodeBlock::compact_names(const WriteGuard&) {
  const std::uint32_t flags = header_u32(kOffBlockFlags);
  if ((flags & (kNamesAppended | kSlotReleased)) != kNamesAppended || names_.size() == 0) return;
  HeapBuf fresh = HeapBuf::with_capacity_in(names_.capacity(), alloc::secondary_allocator());
  const std::uint32_t used = std::min(header_u32(kOffUsedCount), kSlotsPerBlock);
  for (std::uint32_t slot = 0; slot < used; ++slot) {
    Node n = entry(slot);
    if ((n.flags & NodeFlags::Discarded) != 0) continue;
    if (std::uint64_t{n.name_offset} + n.name_length > names_.size()) continue;
    const auto offset = static_cast<std::uint32_t>(fresh.size());
    fresh.extend_from_slice(names_.span().subspan(n.name_offset, n.name_length));
    n.name_offset = offset;
    n.encode(entry_at(entries_.data(), slot));
  }
  names_ = std::move(fresh);
  modified = true;
  store<std::uint32_t>(entries_.data() + kOffBlockFlags, flags & 0x1000B);
}

void NodeBlock::compact_names_locked() {
  WriteGuard guard(lock_);
  compact_names(guard);
}

// ---------------------------------------------------------------------------------------
// Checks

StateResult<void> check_parent(const Node& entry, std::uint32_t node, std::uint32_t expected_parent,
                               std::source_location loc) {
  if (entry.parent != expected_parent)
    return es::fail<StateError>(es::InvalidNodeHierarchy{node, expected_parent, entry.parent}, loc);
  return {};
}

StateResult<void> check_child_link(const Node& entry, std::uint32_t node, std::uint32_t expected_parent,
                                   CycleDetector& detector, std::source_location loc) {
  if (auto ok = check_parent(entry, node, expected_parent, loc); !ok) return ok;
  return check_cycle(node, detector, loc);
}

StateResult<void> check_cycle(std::uint32_t node, CycleDetector& detector, std::source_location loc) {
  if (detector.saved == node)
    return es::fail<StateError>(es::InvalidNodeHierarchy{node, detector.first, node}, loc);
  if (detector.steps == detector.limit) {
    detector.saved = node;
    detector.limit = detector.steps >= 0x80000000u ? 0xFFFFFFFFu : 2 * detector.steps;
    detector.steps = 0;
  }
  detector.steps += 1;
  return {};
}

// ---------------------------------------------------------------------------------------
// Stored blocks

namespace {
Address block_address(const std::array<std::uint8_t, 32>& hash) {
  Address a;
  a.hash = hash;
  return a;
}

// The stored block read into a zeroed buffer of exactly `size` bytes.
asio::awaitable<immutable::Result<BlockBuffer>> read_layout(immutable::RepositoryRef repository,
                                                            immutable::ReadOptions options, Address address,
                                                            std::size_t size) {
  BlockBuffer buffer = BlockBuffer::zeroed(size, kBlockAlignment);
  auto task = immutable::read_exact(std::move(repository), address, std::nullopt, size, options, buffer.span());
  BREL_CO_CHECK(co_await std::move(task));
  co_return std::move(buffer);
}
}  // namespace

asio::awaitable<StateResult<NodeBlockHandle>> read_node_block(immutable::RepositoryRef repository,
                                                              immutable::ReadOptions options,
                                                              std::array<std::uint8_t, 32> hash,
                                                              ExternalNamesLoader external_names) {
  const Address address = block_address(hash);

  auto current_task = read_layout(repository, options, address, kBlockBytes);
  auto current = co_await std::move(current_task);
  if (current) {
    const std::uint32_t version = load<std::uint32_t>(current->data() + kOffFormatVersion);
    if (version > 1)
      co_return es::fail_message(fmt::format(
          "New revision state node block format encountered, please update your yoz client: version {}", version));
    const std::uint32_t flags = load<std::uint32_t>(current->data() + kOffBlockFlags);
    store<std::uint32_t>(current->data() + kOffBlockFlags, flags & kNamesAppended);
    co_return NodeBlock::from_entries(std::move(*current));
  }

  auto inline_task = read_layout(repository, options, address, kInlineBlockBytes);
  auto inline_read = co_await std::move(inline_task);
  if (inline_read) {
    std::shared_ptr<const NodeBlock::ExternalNames> table;
    if (NodeBlock::inline_uses_external_names(inline_read->span())) {
      if (!external_names) co_return es::fail_message("block keeps names in a name table that is not available");
      auto load_task = external_names();
      BREL_CO_TRY(table, co_await std::move(load_task));
    }
    BREL_CO_TRY(auto converted, NodeBlock::from_inline(inline_read->span(), table.get()));
    co_return NodeBlock::from_parts(std::move(converted.first), std::move(converted.second));
  }

  auto v2_task = read_layout(repository, options, address, kV2BlockBytes);
  BREL_CO_TRY_CTX(BlockBuffer v2, co_await std::move(v2_task), "Deserialize node block failed");
  BREL_LOG_DEBUG(kLogTarget, "Converting v2 block data format when deserializing block");
  BlockBuffer converted = NodeBlock::from_v2(v2.span());
  const std::uint32_t flags = load<std::uint32_t>(converted.data() + kOffBlockFlags);
  store<std::uint32_t>(converted.data() + kOffBlockFlags, flags & kNamesAppended);
  co_return NodeBlock::from_entries(std::move(converted));
}

asio::awaitable<StateResult<void>> load_deprecated_name_table(NodeBlockHandle block,
                                                              immutable::RepositoryRef repository,
                                                              immutable::ReadOptions options) {
  if (block->is_loaded()) co_return StateResult<void>{};
  std::array<std::uint8_t, 32> hash;
  {
    ReadGuard guard = block->read_lock();
    hash = block->names_hash();
  }
  HeapBuf names = HeapBuf::with_capacity_in(0, alloc::secondary_allocator());
  const Address address = block_address(hash);
  // A block written with an empty name store has no name blob.
  if (!address.hash_is_zero()) {
    auto task = immutable::read_data(repository, address, std::nullopt, NODE_NAME_MAX_SIZE, options);
    BREL_CO_TRY_CTX(const brel_storage::Bytes read, co_await std::move(task), "Deserialize deprecated name table failed");
    names = HeapBuf::from_slice_in(std::as_bytes(read.span()), alloc::secondary_allocator());
  }
  block->install_names(std::move(names));
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<Address>> serialize_node_block(NodeBlockHandle block, immutable::RepositoryRef repository,
                                                           immutable::ReadOptions read_options,
                                                           immutable::WriteOptions write_options) {
  if (!block->is_loaded()) {
    auto load_task = load_deprecated_name_table(block, repository, read_options);
    BREL_CO_CHECK(co_await std::move(load_task));
  }
  // The names and the image are copied together, under one lock: a name stored between
  // two copies would leave the image naming bytes past the end of the stored names. The
  // writes go from the copies: they may move to another thread, where a held lock could
  // not be released. A change made meanwhile keeps the block dirty (its change count).
  brel_storage::Bytes names;
  brel_storage::Bytes image;
  {
    WriteGuard guard = block->write_lock();
    block->compact_names(guard);
    names = block->names_copy(guard);
    const std::span<const std::uint8_t> live = block->image();
    image = brel_storage::Bytes::allocate(live.size());
    std::memcpy(image.mutable_data(), live.data(), live.size());
  }
  std::array<std::uint8_t, 32> names_hash{};
  if (names.size() != 0) {
    auto task = immutable::write_content(write_options, repository, std::move(names), {});
    BREL_CO_TRY_CTX(const auto written, co_await std::move(task), "Failed to serialize node block");
    names_hash = written.address.hash;
  }
  std::memcpy(image.mutable_data() + kOffNamesHash, names_hash.data(), names_hash.size());
  {
    WriteGuard guard = block->write_lock();
    block->set_names_hash(guard, names_hash);
  }

  auto task = immutable::write_content(write_options, repository, std::move(image), {});
  BREL_CO_TRY_CTX(const auto written, co_await std::move(task), "Failed to serialize node block");
  co_return written.address;
}

}  // namespace brel_revision::node
