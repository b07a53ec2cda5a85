#pragma once

// Metadata blocks: the typed key/value record of revisions, branches, repositories and
// files, held as one contiguous byte block and stored as one blob of the immutable store.
//
// Block layout (little-endian, no padding):
//   0  u32 magic 0x6D657461 (the bytes 61 74 65 6D)
//   4  u32 version, always 1
//   8  entries back to back to the end of the block, each
//        u32 key length K, u32 value length V, u32 type tag, K key bytes, V value bytes
// A block of length 0 is the empty set and has no header. Keys may repeat; every lookup
// answers from the first entry with the key. No entry may need more than 1 MiB together
// with the header, no block above 1 MiB is written, and a read asks for at most 1 MiB.
//
// Every scan of a block ends at its end and at the first entry that would not fit in it,
// so the walks below are safe on any bytes; deserialize() is the full check.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/immutable.h"
#include "brel-storage/fragment.h"
#include "brel-storage/write_tracker.h"

namespace brel_revision::metadata {

// The errors of encoding, decoding, reading and writing blocks.
using MetadataCodecError = brel_error_set::MetadataBlockError;
template <class T>
using Result = brel_error_set::Result<T, MetadataCodecError>;
template <class T>
using SetResult = brel_error_set::Result<T, brel_error_set::MetadataSetError>;

using brel_storage::fragment::Address;
using Hash = std::array<std::uint8_t, 32>;
using Id = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kMetadataLimit = 1'048'576;
inline constexpr std::uint32_t kMagic = 0x6D657461;
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderBytes = 8;
inline constexpr std::size_t kEntryHeadBytes = 12;

enum class MetadataValueKind : std::uint32_t {
  Address = 1,
  Boolean = 2,
  Context = 3,
  Hash = 4,
  Numeric = 5,
  String = 6,
  Binary = 255,
};

// 1 to 6 and 255; anything else fails with "unknown metadata value type".
Result<MetadataValueKind> kind_from_tag(std::uint32_t tag);
bool is_known_tag(std::uint32_t tag);
// "address", "boolean", "context", "hash", "numeric", "string", "binary".
std::string_view kind_name(MetadataValueKind kind);

// One entry as it lies in the block.
struct EntryView {
  std::string_view key;
  std::uint32_t tag = 0;
  std::span<const std::uint8_t> value;
};

// A branch's stack entry: the revision the branch starts from, then its parent branch.
struct BranchStackEntry {
  Hash branch_point{};
  Id parent{};
  friend bool operator==(const BranchStackEntry&, const BranchStackEntry&) = default;
};

class Metadata {
 public:
  // An empty set (no header yet) with room for 65,536 bytes.
  Metadata();

  // Checks a block read from anywhere and takes it unchanged: length 0 is the empty set;
  // "bad metadata header", "truncated metadata entry" or "metadata entry overruns the
  // buffer" otherwise.
  static Result<Metadata> deserialize(std::span<const std::uint8_t> bytes);
  static Result<Metadata> deserialize(std::vector<std::uint8_t>&& bytes);

  std::span<const std::uint8_t> bytes() const { return block_; }
  std::size_t size() const { return block_.size(); }
  // The reserved room of the buffer.
  std::size_t capacity() const { return block_.capacity(); }

  // The value of the first entry with the key; FileNotFound "metadata key" without one.
  Result<std::span<const std::uint8_t>> get(std::string_view key) const;
  // The same and the kind of that first entry ("unknown metadata value type" for an
  // unknown tag; later entries with the key are not consulted).
  Result<std::pair<std::span<const std::uint8_t>, MetadataValueKind>> get_typed(std::string_view key) const;

  // Sets one entry. An entry of the same value length is rewritten in place (tag and
  // value); one of another length is cut out and the new one appended; a missing key is
  // appended. Later duplicates stay. Oversized when key, value and 20 bytes exceed 1 MiB;
  // the block is then unchanged. The key and value may be views into this block.
  Result<void> set_typed(std::string_view key, std::span<const std::uint8_t> value, std::uint32_t tag);
  // Removes every entry with the key; true when one was removed. A block whose entries
  // are all removed keeps its header.
  bool remove(std::string_view key);
  // Removes what a revision built on this metadata must not inherit: entries whose key is
  // not UTF-8, the revision's own keys ("branch", "message", "timestamp", "merged-by",
  // "committed-by", "reverted-from", "restored-from", "cherry-picked-from",
  // "fast-forward-merge") and, with `keep`, every key it does not list. A block left with
  // only its header becomes empty. Returns the number of entries removed.
  std::size_t retain_inherited(const std::optional<std::vector<std::string>>& keep);

  Result<void> set_address(std::string_view key, const Address& address);
  Result<void> set_bool(std::string_view key, bool flag);
  Result<void> set_id(std::string_view key, const Id& id);
  Result<void> set_hash(std::string_view key, const Hash& hash);
  Result<void> set_u64(std::string_view key, std::uint64_t n);
  Result<void> set_timestamp(std::uint64_t n);
  Result<void> set_text(std::string_view key, std::string_view text);
  Result<void> set_binary(std::string_view key, std::span<const std::uint8_t> bytes);

  // Typed getters: the first entry's value checked for its length (or UTF-8); the tag is
  // not compared. "metadata type mismatch" for a value they do not accept.
  Result<bool> get_bool(std::string_view key) const;
  Result<Id> get_id(std::string_view key) const;
  Result<Hash> get_hash(std::string_view key) const;
  Result<std::uint64_t> get_u64(std::string_view key) const;
  Result<std::uint64_t> get_timestamp() const;
  Result<std::string_view> get_text(std::string_view key) const;

  // Every entry (or every entry with the key) whose tag is known, whose key is UTF-8 and
  // whose value fits its kind (48, 1, 16, 32 or 8 bytes; UTF-8 text), in block order.
  std::vector<EntryView> entries() const;
  std::vector<EntryView> entries_for(std::string_view key) const;

  // Addresses the entries refer to (tag 1 with a 48-byte value).
  std::vector<Address> addresses() const;
  // The same without zero hashes, for content collection; a tag-1 entry of another
  // length adds one to `errors`.
  std::vector<Address> content_addresses(std::uint64_t& errors) const;

  friend bool operator==(const Metadata&, const Metadata&) = default;

 private:
  explicit Metadata(std::vector<std::uint8_t> block) : block_(std::move(block)) {}
  void append_entry(std::string_view key, std::span<const std::uint8_t> value, std::uint32_t tag);
  // Whether the bytes lie in the block's buffer.
  bool overlaps_block(const void* data, std::size_t size) const;

  std::vector<std::uint8_t> block_;
};

// Every entry of the block, in order, until its end or the first entry that does not fit.
// Blocks shorter than one header and one entry head have none.
std::vector<EntryView> walk(std::span<const std::uint8_t> block);

// A 48-byte value as an Address; "metadata type mismatch" for another length.
Result<Address> decode_address(std::span<const std::uint8_t> value);
// An 8-byte little-endian value; "metadata type mismatch" for another length.
Result<std::uint64_t> decode_u64(std::span<const std::uint8_t> value);

Result<void> set_branch_id(Metadata& metadata, const Id& id);
Result<Id> get_branch_id(const Metadata& metadata);

// The stored bytes of a value given in its text form (address "<64 hex>-<32 hex>";
// boolean 0/1/no/yes/off/on/false/true, any ASCII case, no blanks; context 32 hex digits;
// hash 64 hex digits; numeric an optional "+" and decimal digits up to 2^64 - 1; string
// and binary the text's bytes).
Result<std::vector<std::uint8_t>> parse_value(std::string_view text, MetadataValueKind kind);

// True when the block holds no entry of a known kind.
bool is_empty(std::span<const std::uint8_t> block);
// True when the key is missing, unreadable or an empty text; false for a non-empty text,
// a value of another kind or text that is not UTF-8.
bool lacks_text(const Metadata& metadata, std::string_view key);

struct RevisionMetadataFields {
  std::string message;
  std::optional<std::string> created_by;
  std::optional<std::string> committed_by;
  std::optional<std::string> reviewed_by;
  std::optional<std::string> merged_by;
  std::optional<std::string> p4_changelist;
  std::optional<std::string> change_request;
  std::uint64_t timestamp = 0;
  Id branch{};
  Hash cherry_picked_from{};
  Hash reverted_from{};
};
RevisionMetadataFields decode_revision_fields(const Metadata& metadata);

struct BranchMetadataFields {
  std::string name;
  std::string creator;
  std::string category;
  std::uint64_t created = 0;
  std::vector<BranchStackEntry> stack;
  Id parent{};
  Hash branch_point{};
};
// Fills the fields the block holds (the caller's values stay for the others).
void decode_branch_fields(std::span<const std::uint8_t> block, BranchMetadataFields& fields);

// Keys the repository and branch metadata operations treat specially.
bool is_reserved_repository_key_for_set(std::string_view key);
bool is_reserved_repository_key_for_clear(std::string_view key);
bool is_reserved_branch_key_for_set(std::string_view key);
bool is_reserved_branch_key_for_clear(std::string_view key);
// InvalidArguments "metadata key cannot be empty" for a key of length 0.
brel_error_set::Result<void, brel_error_set::MetadataRecordError> check_key_not_empty(std::size_t key_length);
// Appends every key a clear removes: entries of a known kind whose key is UTF-8 and not
// kept by the rule.
void clearable_repository_keys(std::span<const std::uint8_t> block, std::vector<std::string>& out);
void clearable_branch_keys(std::span<const std::uint8_t> block, std::vector<std::string>& out);

// The block's own address (the hash with a zero context) first, then those its entries
// refer to.
std::vector<Address> blob_addresses(const Metadata& metadata, const Hash& hash);

// A list of metadata keys as a host passes it: (pointer, length) pairs.
struct KeyText {
  const char* data = nullptr;
  std::uint64_t length = 0;
};
// Either every key or the listed ones.
struct MetadataKeys {
  bool all = false;
  std::vector<std::string> keys;
};
// An entry "*" makes it every key; a null pointer with a non-zero length ends the list.
MetadataKeys metadata_keys_or_all(std::span<const KeyText> texts);

// Reads the block at the address (at most 1 MiB; fragment lists reassembled; what is
// fetched from the remote is kept locally). Store failures get the frame "reading
// metadata"; a corrupt block fails with the decode error unchanged.
asio::awaitable<Result<Metadata>> read_metadata(immutable::RepositoryRef repository, Address address,
                                                immutable::ReadOptions options = immutable::ReadOptions::standard());
asio::awaitable<Result<Metadata>> read_metadata(immutable::RepositoryRef repository, Hash hash,
                                                immutable::ReadOptions options = immutable::ReadOptions::standard());

// Stores the block as one content blob (kept in the local cache) and returns its hash. An
// empty block stores nothing and gives the zero hash; a block above 1 MiB fails with
// Oversized. Store failures get the frame "writing metadata".
asio::awaitable<Result<Hash>> write_metadata(immutable::RepositoryRef repository, const Metadata& metadata,
                                             brel_storage::WriteTrackerRef tracker = nullptr);

// The metadata of a revision whose state header holds `metadata_hash`: none for the zero
// hash; a failed read gets the frame "deserializing metadata".
asio::awaitable<Result<std::optional<Metadata>>> find_revision_metadata(
    immutable::RepositoryRef repository, Hash metadata_hash,
    immutable::ReadOptions options = immutable::ReadOptions::standard());

}  // namespace brel_revision::metadata
