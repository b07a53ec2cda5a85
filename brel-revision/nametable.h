#pragma once

// The state-wide name table of old trees. Node blocks of the inline-name layout keep
// some names outside the block, in one table shared by the whole state; converting such a
// block looks those names up here. The table is only read.
//
// Three stored items: a 104-byte root record (bytes 16..48: hash of the entry buffer,
// 64..96: hash of the data buffer), the entry buffer (16-byte open-addressing slots: u64
// name key, 0 = empty; u64 byte offset of the name's record) and the data buffer (records
// of a u32 length followed by that many bytes of UTF-8).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/immutable.h"
#include "brel-revision/node.h"

namespace brel_revision::nametable {

using brel_error_set::StateError;
template <class T>
using StateResult = brel_error_set::Result<T, StateError>;

inline constexpr std::size_t kRootBytes = 104;
inline constexpr std::size_t kSlotBytes = 16;
inline constexpr std::uint64_t kEntryBufferLimit = 419'144'368;
inline constexpr std::uint64_t kDataBufferLimit = 0x10000000;
// Slot counts of the tables, smallest first (all prime).
inline constexpr std::array<std::uint64_t, 8> kSizeClasses = {3943,    33211,   210127,  548579,
                                                              1378673, 3222269, 8181421, 26196523};

class NameTable final : public node::NodeBlock::ExternalNames {
 public:
  // The table of a tree without one: 3943 empty slots, no names.
  static std::shared_ptr<NameTable> empty();
  // The entry buffer widened with empty slots to its size class (the smallest class not
  // below its slot count), and the data buffer.
  static std::shared_ptr<NameTable> from_buffers(brel_storage::Bytes entries, brel_storage::Bytes data);

  // The name under the key; none for a key not present, a record that does not lie inside
  // the data buffer, or a text that is not UTF-8.
  std::optional<std::string_view> lookup(std::uint64_t key) const override;
  std::uint64_t slot_count() const { return slot_count_; }

 private:
  NameTable(brel_storage::Bytes entries, brel_storage::Bytes data, std::uint64_t slots)
      : entries_(std::move(entries)), data_(std::move(data)), slot_count_(slots) {}

  mutable std::shared_mutex lock_;
  brel_storage::Bytes entries_;
  brel_storage::Bytes data_;
  std::uint64_t slot_count_ = 0;
};

// Reads the table whose root record has the hash. Contexts: "deserializing name table"
// (root), "reading name table entry buffer", "reading name table data buffer".
asio::awaitable<StateResult<std::shared_ptr<NameTable>>> read(immutable::RepositoryRef repository,
                                                               immutable::ReadOptions options,
                                                               std::array<std::uint8_t, 32> root_hash);

}  // namespace brel_revision::nametable
