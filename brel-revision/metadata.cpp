#include "brel-revision/metadata.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "brel-base/text.h"
#include "brel-revision/path.h"

namespace brel_revision::metadata {

namespace es = brel_error_set;
namespace text = brel_base::text;

namespace {

constexpr std::size_t kGrowth = 4'000;
constexpr std::size_t kInitialRoom = 65'536;
// One header and one entry head: the smallest block that can hold an entry.
constexpr std::size_t kSmallestEntryBlock = kHeaderBytes + kEntryHeadBytes;

constexpr const char* kTypeMismatch = "metadata type mismatch";
constexpr const char* kUnknownType = "unknown metadata value type";

std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

std::array<std::uint8_t, 8> u64_bytes(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One entry's place in the block.
struct Slot {
  std::size_t offset = 0;  // of the entry head
  std::size_t end = 0;     // one past the value
  EntryView view;
};

// Calls `visit(slot)` for every whole entry in block order until it returns false; stops
// at the end of the block and at the first entry that does not fit.
template <class F>
void for_each_slot(std::span<const std::uint8_t> block, F&& visit) {
  const std::size_t n = block.size();
  if (n < kSmallestEntryBlock) return;
  std::size_t off = kHeaderBytes;
  while (off + kEntryHeadBytes <= n) {
    const std::uint8_t* head = block.data() + off;
    const std::uint64_t k = load_u32(head);
    const std::uint64_t v = load_u32(head + 4);
    const std::uint64_t end = off + kEntryHeadBytes + k + v;
    if (end > n) return;
    Slot slot;
    slot.offset = off;
    slot.end = static_cast<std::size_t>(end);
    slot.view.key = as_text(block.subspan(off + kEntryHeadBytes, k));
    slot.view.tag = load_u32(head + 8);
    slot.view.value = block.subspan(off + kEntryHeadBytes + k, v);
    if (!visit(slot)) return;
    off = slot.end;
  }
}

std::optional<Slot> first_slot(std::span<const std::uint8_t> block, std::string_view key) {
  std::optional<Slot> found;
  for_each_slot(block, [&](const Slot& s) {
    if (s.view.key != key) return true;
    found = s;
    return false;
  });
  return found;
}

// Whether the value has the form its kind demands (the entries listing skips the others).
bool value_fits(std::uint32_t tag, std::span<const std::uint8_t> value) {
  switch (tag) {
    case 1: return value.size() == 48;
    case 2: return value.size() == 1;
    case 3: return value.size() == 16;
    case 4: return value.size() == 32;
    case 5: return value.size() == 8;
    case 6: return text::is_valid_utf8(as_text(value));
    case 255: return true;
    default: return false;
  }
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>> fixed(Result<std::span<const std::uint8_t>> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->size() != N) return es::fail_message(kTypeMismatch);
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), value->data(), N);
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 2 * N hexadecimal digits, high nibble first.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_hex(std::string_view digits) {
  if (digits.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = hex_digit(digits[2 * i]);
    const int lo = hex_digit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

template <std::size_t N>
std::vector<std::uint8_t> to_vector(const std::array<std::uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

bool one_of(std::string_view key, std::initializer_list<std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Removes the slots `drop` selects, moving each kept run down once; a trailing part that
// is not a whole entry moves with the last run. Returns the number removed.
template <class F>
std::size_t compact(std::vector<std::uint8_t>& block, F&& drop) {
  std::vector<std::pair<std::size_t, std::size_t>> removed;
  for_each_slot(block, [&](const Slot& s) {
    if (drop(s.view)) removed.emplace_back(s.offset, s.end);
    return true;
  });
  if (removed.empty()) return 0;
  std::size_t write = removed.front().first;
  for (std::size_t i = 0; i < removed.size(); ++i) {
    const std::size_t run_start = removed[i].second;
    const std::size_t run_end = i + 1 < removed.size() ? removed[i + 1].first : block.size();
    if (run_end > run_start) {
      std::memmove(block.data() + write, block.data() + run_start, run_end - run_start);
      write += run_end - run_start;
    }
  }
  block.resize(write);
  return removed.size();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Kinds

bool is_known_tag(std::uint32_t tag) { return (tag >= 1 && tag <= 6) || tag == 255; }

Result<MetadataValueKind> kind_from_tag(std::uint32_t tag) {
  if (!is_known_tag(tag)) return es::fail_message(kUnknownType);
  return static_cast<MetadataValueKind>(tag);
}

std::string_view kind_name(MetadataValueKind kind) {
  switch (kind) {
    case MetadataValueKind::Address: return "address";
    case MetadataValueKind::Boolean: return "boolean";
    case MetadataValueKind::Context: return "context";
    case MetadataValueKind::Hash: return "hash";
    case MetadataValueKind::Numeric: return "numeric";
    case MetadataValueKind::String: return "string";
    case MetadataValueKind::Binary: return "binary";
  }
  return "binary";
}

// ---------------------------------------------------------------------------------------
// The block

Metadata::Metadata() { block_.reserve(kInitialRoom); }

Result<Metadata> Metadata::deserialize(std::span<const std::uint8_t> bytes) {
  return deserialize(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Result<Metadata> Metadata::deserialize(std::vector<std::uint8_t>&& bytes) {
  const std::size_t n = bytes.size();
  if (n == 0) return Metadata(std::move(bytes));
  if (n < kHeaderBytes || load_u32(bytes.data()) != kMagic || load_u32(bytes.data() + 4) != kVersion)
    return es::fail_message("bad metadata header");
  std::size_t off = kHeaderBytes;
  while (off < n) {
    if (n - off < kEntryHeadBytes) return es::fail_message("truncated metadata entry");
    const std::uint64_t k = load_u32(bytes.data() + off);
    const std::uint64_t v = load_u32(bytes.data() + off + 4);
    if (k + v > n - off - kEntryHeadBytes) return es::fail_message("metadata entry overruns the buffer");
    off += kEntryHeadBytes + static_cast<std::size_t>(k + v);
  }
  return Metadata(std::move(bytes));
}

Result<std::span<const std::uint8_t>> Metadata::get(std::string_view key) const {
  auto slot = first_slot(block_, key);
  if (!slot) return es::fail<MetadataCodecError>(es::FileNotFound{"metadata key"});
  return slot->view.value;
}

Result<std::pair<std::span<const std::uint8_t>, MetadataValueKind>> Metadata::get_typed(std::string_view key) const {
  auto slot = first_slot(block_, key);
  if (!slot) return es::fail<MetadataCodecError>(es::FileNotFound{"metadata key"});
  auto kind = BREL_TRY(kind_from_tag(slot->view.tag));
  return std::pair{slot->view.value, kind};
}

Result<void> Metadata::set_typed(std::string_view key, std::span<const std::uint8_t> value, std::uint32_t tag) {
  const std::uint64_t needed = static_cast<std::uint64_t>(key.size()) + value.size() + 20;
  if (needed > kMetadataLimit) {
    return es::fail<MetadataCodecError>(es::Oversized{fmt::format(
        "metadata entry needing {} bytes exceeds the whole {} byte metadata limit; store large values as "
        "separate blobs and reference them via hash",
        needed, kMetadataLimit)});
  }
  // A key or value read from this block would move with the cut or the growth below:
  // take copies first.
  if (overlaps_block(key.data(), key.size()) || overlaps_block(value.data(), value.size())) {
    const std::string key_copy(key);
    const std::vector<std::uint8_t> value_copy(value.begin(), value.end());
    return set_typed(key_copy, value_copy, tag);
  }
  if (block_.empty()) {
    if (block_.capacity() < kGrowth) block_.reserve(kGrowth);
    block_.resize(kHeaderBytes);
    store_u32(block_.data(), kMagic);
    store_u32(block_.data() + 4, kVersion);
  } else if (block_.size() > kHeaderBytes) {
    if (auto slot = first_slot(block_, key)) {
      if (slot->view.value.size() == value.size()) {
        const std::size_t value_at = slot->offset + kEntryHeadBytes + key.size();
        store_u32(block_.data() + slot->offset + 8, tag);
        if (!value.empty()) std::memmove(block_.data() + value_at, value.data(), value.size());
        return {};
      }
      block_.erase(block_.begin() + static_cast<std::ptrdiff_t>(slot->offset),
                   block_.begin() + static_cast<std::ptrdiff_t>(slot->end));
    }
  }
  append_entry(key, value, tag);
  return {};
}

bool Metadata::overlaps_block(const void* data, std::size_t size) const {
  if (size == 0 || block_.capacity() == 0) return false;
  const std::less<const std::uint8_t*> before;
  const auto* p = static_cast<const std::uint8_t*>(data);
  const std::uint8_t* begin = block_.data();
  return !before(p + size - 1, begin) && before(p, begin + block_.capacity());
}

void Metadata::append_entry(std::string_view key, std::span<const std::uint8_t> value, std::uint32_t tag) {
  const std::size_t entry = kEntryHeadBytes + key.size() + value.size();
  if (block_.capacity() - block_.size() < entry) block_.reserve(block_.size() + std::max(entry, kGrowth));
  const std::size_t at = block_.size();
  block_.resize(at + entry);
  std::uint8_t* p = block_.data() + at;
  store_u32(p, static_cast<std::uint32_t>(key.size()));
  store_u32(p + 4, static_cast<std::uint32_t>(value.size()));
  store_u32(p + 8, tag);
  if (!key.empty()) std::memcpy(p + kEntryHeadBytes, key.data(), key.size());
  if (!value.empty()) std::memcpy(p + kEntryHeadBytes + key.size(), value.data(), value.size());
}

bool Metadata::remove(std::string_view key) {
  if (block_.size() < kHeaderBytes) return false;
  if (block_.size() < kSmallestEntryBlock) {
    block_.resize(kHeaderBytes);
    return false;
  }
  return compact(block_, [&](const EntryView& e) { return e.key == key; }) > 0;
}

std::size_t Metadata::retain_inherited(const std::optional<std::vector<std::string>>& keep) {
  if (block_.empty()) return 0;
  if (block_.size() < kSmallestEntryBlock) {
    block_.clear();
    return 0;
  }
  const std::size_t removed = compact(block_, [&](const EntryView& e) {
    if (!text::is_valid_utf8(e.key)) return true;
    if (one_of(e.key, {"branch", "message", "timestamp", "merged-by", "committed-by", "reverted-from",
                       "restored-from", "cherry-picked-from", "fast-forward-merge"}))
      return true;
    return keep.has_value() && std::find(keep->begin(), keep->end(), e.key) == keep->end();
  });
  if (block_.size() == kHeaderBytes) block_.clear();
  return removed;
}

Result<void> Metadata::set_address(std::string_view key, const Address& address) {
  const auto bytes = address.to_bytes();
  return set_typed(key, bytes, 1);
}

Result<void> Metadata::set_bool(std::string_view key, bool flag) {
  const std::uint8_t byte = flag ? 1 : 0;
  return set_typed(key, std::span<const std::uint8_t>(&byte, 1), 2);
}

Result<void> Metadata::set_id(std::string_view key, const Id& id) { return set_typed(key, id, 3); }

Result<void> Metadata::set_hash(std::string_view key, const Hash& hash) { return set_typed(key, hash, 4); }

Result<void> Metadata::set_u64(std::string_view key, std::uint64_t n) {
  const auto bytes = u64_bytes(n);
  return set_typed(key, bytes, 5);
}

Result<void> Metadata::set_timestamp(std::uint64_t n) { return set_u64("timestamp", n); }

Result<void> Metadata::set_text(std::string_view key, std::string_view text) {
  return set_typed(key, as_bytes(text), 6);
}

Result<void> Metadata::set_binary(std::string_view key, std::span<const std::uint8_t> bytes) {
  return set_typed(key, bytes, 255);
}

Result<bool> Metadata::get_bool(std::string_view key) const {
  auto byte = BREL_TRY(fixed<1>(get(key)));
  return byte[0] != 0;
}

Result<Id> Metadata::get_id(std::string_view key) const { return fixed<16>(get(key)); }

Result<Hash> Metadata::get_hash(std::string_view key) const { return fixed<32>(get(key)); }

Result<std::uint64_t> Metadata::get_u64(std::string_view key) const {
  auto value = BREL_TRY(get(key));
  return decode_u64(value);
}

Result<std::uint64_t> Metadata::get_timestamp() const { return get_u64("timestamp"); }

Result<std::string_view> Metadata::get_text(std::string_view key) const {
  auto value = BREL_TRY(get(key));
  const std::string_view s = as_text(value);
  if (!text::is_valid_utf8(s)) return es::fail_message(kTypeMismatch);
  return s;
}

std::vector<EntryView> Metadata::entries() const {
  std::vector<EntryView> out;
  for_each_slot(block_, [&](const Slot& s) {
    if (text::is_valid_utf8(s.view.key) && value_fits(s.view.tag, s.view.value)) out.push_back(s.view);
    return true;
  });
  return out;
}

std::vector<EntryView> Metadata::entries_for(std::string_view key) const {
  std::vector<EntryView> out;
  for_each_slot(block_, [&](const Slot& s) {
    if (s.view.key == key && text::is_valid_utf8(s.view.key) && value_fits(s.view.tag, s.view.value))
      out.push_back(s.view);
    return true;
  });
  return out;
}

std::vector<Address> Metadata::addresses() const {
  std::vector<Address> out;
  for_each_slot(block_, [&](const Slot& s) {
    if (s.view.tag == 1 && s.view.value.size() == 48)
      out.push_back(Address::from_bytes(std::span<const std::uint8_t, 48>(s.view.value.data(), 48)));
    return true;
  });
  return out;
}

std::vector<Address> Metadata::content_addresses(std::uint64_t& errors) const {
  std::vector<Address> out;
  for_each_slot(block_, [&](const Slot& s) {
    if (s.view.tag != 1) return true;
    if (s.view.value.size() != 48) {
      ++errors;
      return true;
    }
    const Address a = Address::from_bytes(std::span<const std::uint8_t, 48>(s.view.value.data(), 48));
    if (!a.hash_is_zero()) out.push_back(a);
    return true;
  });
  return out;
}

std::vector<EntryView> walk(std::span<const std::uint8_t> block) {
  std::vector<EntryView> out;
  for_each_slot(block, [&](const Slot& s) {
    out.push_back(s.view);
    return true;
  });
  return out;
}

Result<Address> decode_address(std::span<const std::uint8_t> value) {
  if (value.size() != 48) return es::fail_message(kTypeMismatch);
  return Address::from_bytes(std::span<const std::uint8_t, 48>(value.data(), 48));
}

Result<std::uint64_t> decode_u64(std::span<const std::uint8_t> value) {
  if (value.size() != 8) return es::fail_message(kTypeMismatch);
  return load_u64(value.data());
}

Result<void> set_branch_id(Metadata& metadata, const Id& id) { return metadata.set_id("branch", id); }

Result<Id> get_branch_id(const Metadata& metadata) { return metadata.get_id("branch"); }

// ---------------------------------------------------------------------------------------
// Text forms

Result<std::vector<std::uint8_t>> parse_value(std::string_view value, MetadataValueKind kind) {
  switch (kind) {
    case MetadataValueKind::Address: {
      const std::size_t dash = value.find('-');
      if (dash == std::string_view::npos || value.find('-', dash + 1) != std::string_view::npos)
        return es::fail_message("invalid address value");
      auto hash = parse_hex<32>(value.substr(0, dash));
      auto context = parse_hex<16>(value.substr(dash + 1));
      if (!hash || !context) return es::fail_message("invalid address value");
      std::vector<std::uint8_t> out = to_vector(*hash);
      out.insert(out.end(), context->begin(), context->end());
      return out;
    }
    case MetadataValueKind::Boolean: {
      const std::string lower = text::ascii_lower(value);
      if (one_of(lower, {"0", "no", "off", "false"})) return std::vector<std::uint8_t>{0};
      if (one_of(lower, {"1", "on", "yes", "true"})) return std::vector<std::uint8_t>{1};
      return es::fail_message("invalid boolean value");
    }
    case MetadataValueKind::Context: {
      auto id = parse_hex<16>(value);
      if (!id) return es::fail_message("invalid context value");
      return to_vector(*id);
    }
    case MetadataValueKind::Hash: {
      auto hash = parse_hex<32>(value);
      if (!hash) return es::fail_message("invalid hash value");
      return to_vector(*hash);
    }
    case MetadataValueKind::Numeric: {
      auto n = text::parse_unsigned(value);
      if (!n) return es::fail_message("invalid numeric value");
      return to_vector(u64_bytes(*n));
    }
    case MetadataValueKind::String:
    case MetadataValueKind::Binary: {
      const auto bytes = as_bytes(value);
      return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
  }
  return es::fail_message(kUnknownType);
}

// ---------------------------------------------------------------------------------------
// Checks and decoders

bool is_empty(std::span<const std::uint8_t> block) {
  bool any = false;
  for_each_slot(block, [&](const Slot& s) {
    any = is_known_tag(s.view.tag);
    return !any;
  });
  return !any;
}

bool lacks_text(const Metadata& metadata, std::string_view key) {
  auto typed = metadata.get_typed(key);
  if (!typed) return true;
  if (typed->second != MetadataValueKind::String) return false;
  const std::string_view s = as_text(typed->first);
  if (!text::is_valid_utf8(s)) return false;
  return s.empty();
}

RevisionMetadataFields decode_revision_fields(const Metadata& metadata) {
  RevisionMetadataFields f;
  for_each_slot(metadata.bytes(), [&](const Slot& s) {
    const EntryView& e = s.view;
    if (!is_known_tag(e.tag) || !text::is_valid_utf8(e.key)) return true;
    const std::string_view value = as_text(e.value);
    const bool utf8 = text::is_valid_utf8(value);
    auto take_text = [&](std::optional<std::string>& field) {
      if (utf8) field = std::string(value);
    };
    if (e.key == "branch") {
      if (e.value.size() == 16) std::memcpy(f.branch.data(), e.value.data(), 16);
    } else if (e.key == "timestamp") {
      if (e.value.size() == 8) f.timestamp = load_u64(e.value.data());
    } else if (e.key == "reverted-from") {
      if (e.value.size() == 32) std::memcpy(f.reverted_from.data(), e.value.data(), 32);
    } else if (e.key == "cherry-picked-from") {
      if (e.value.size() == 32) std::memcpy(f.cherry_picked_from.data(), e.value.data(), 32);
    } else if (e.key == "message") {
      f.message = utf8 ? std::string(value) : std::string("<binary>");
    } else if (e.key == "created-by") {
      take_text(f.created_by);
    } else if (e.key == "committed-by") {
      take_text(f.committed_by);
    } else if (e.key == "reviewed-by") {
      take_text(f.reviewed_by);
    } else if (e.key == "merged-by") {
      take_text(f.merged_by);
    } else if (e.key == "p4-changelist") {
      take_text(f.p4_changelist);
    } else if (e.key == "change-request") {
      take_text(f.change_request);
    }
    return true;
  });
  return f;
}

void decode_branch_fields(std::span<const std::uint8_t> block, BranchMetadataFields& fields) {
  for_each_slot(block, [&](const Slot& s) {
    const EntryView& e = s.view;
    if (!is_known_tag(e.tag)) return true;
    if (e.key == "name") {
      fields.name = text::lossy_utf8(as_text(e.value));
    } else if (e.key == "creator") {
      fields.creator = text::lossy_utf8(as_text(e.value));
    } else if (e.key == "category") {
      fields.category = text::lossy_utf8(as_text(e.value));
    } else if (e.key == "created") {
      fields.created = e.value.size() == 8 ? load_u64(e.value.data()) : 0;
    } else if (e.key == "stack") {
      fields.stack.clear();
      for (std::size_t at = 0; at + 48 <= e.value.size(); at += 48) {
        BranchStackEntry entry;
        std::memcpy(entry.branch_point.data(), e.value.data() + at, 32);
        std::memcpy(entry.parent.data(), e.value.data() + at + 32, 16);
        fields.stack.push_back(entry);
      }
    } else if (e.key == "parent") {
      fields.parent = {};
      if (e.value.size() >= 16) std::memcpy(fields.parent.data(), e.value.data(), 16);
    } else if (e.key == "branch-point") {
      fields.branch_point = {};
      if (e.value.size() >= 32) std::memcpy(fields.branch_point.data(), e.value.data(), 32);
    }
    return true;
  });
}

// ---------------------------------------------------------------------------------------
// Reserved keys

bool is_reserved_repository_key_for_set(std::string_view key) {
  return one_of(key, {"name", "creator", "created", "default-branch", "default-branch-name"});
}

bool is_reserved_repository_key_for_clear(std::string_view key) {
  return one_of(key, {"name", "creator", "created", "description", "default-branch", "default-branch-name"});
}

bool is_reserved_branch_key_for_set(std::string_view key) {
  return one_of(key, {"id", "name", "stack", "parent", "creator", "created", "category", "branch-point"});
}

bool is_reserved_branch_key_for_clear(std::string_view key) {
  return one_of(key, {"id", "name", "stack", "parent", "creator", "created", "protect", "category", "branch-point"});
}

es::Result<void, es::MetadataRecordError> check_key_not_empty(std::size_t key_length) {
  if (key_length == 0) return es::fail<es::MetadataRecordError>(es::InvalidArguments{"metadata key cannot be empty"});
  return {};
}

namespace {
template <class Kept>
void clearable_keys(std::span<const std::uint8_t> block, std::vector<std::string>& out, Kept kept) {
  for_each_slot(block, [&](const Slot& s) {
    if (is_known_tag(s.view.tag) && text::is_valid_utf8(s.view.key) && !kept(s.view.key))
      out.emplace_back(s.view.key);
    return true;
  });
}
}  // namespace

void clearable_repository_keys(std::span<const std::uint8_t> block, std::vector<std::string>& out) {
  clearable_keys(block, out, is_reserved_repository_key_for_clear);
}

void clearable_branch_keys(std::span<const std::uint8_t> block, std::vector<std::string>& out) {
  clearable_keys(block, out, is_reserved_branch_key_for_clear);
}

std::vector<Address> blob_addresses(const Metadata& metadata, const Hash& hash) {
  std::vector<Address> out;
  Address own;
  own.hash = hash;
  out.push_back(own);
  auto referenced = metadata.addresses();
  out.insert(out.end(), referenced.begin(), referenced.end());
  return out;
}

MetadataKeys metadata_keys_or_all(std::span<const KeyText> texts) {
  MetadataKeys out;
  for (const KeyText& t : texts) {
    if (t.length == 0) {
      out.keys.emplace_back();
      continue;
    }
    if (t.data == nullptr) break;
    if (t.length == 1 && t.data[0] == '*') return MetadataKeys{true, {}};
    out.keys.emplace_back(t.data, static_cast<std::size_t>(t.length));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Store

asio::awaitable<Result<Metadata>> read_metadata(immutable::RepositoryRef repository, Address address,
                                                immutable::ReadOptions options) {
  options.store_fetched = true;
  auto task = immutable::read_data(std::move(repository), address, std::nullopt, kMetadataLimit, options);
  BREL_CO_TRY_CTX(auto bytes, co_await std::move(task), "reading metadata");
  co_return Metadata::deserialize(bytes.span());
}

asio::awaitable<Result<Metadata>> read_metadata(immutable::RepositoryRef repository, Hash hash,
                                                immutable::ReadOptions options) {
  Address address;
  address.hash = hash;
  auto task = read_metadata(std::move(repository), address, options);
  co_return co_await std::move(task);
}

asio::awaitable<Result<Hash>> write_metadata(immutable::RepositoryRef repository, const Metadata& metadata,
                                             brel_storage::WriteTrackerRef tracker) {
  if (metadata.size() == 0) co_return Hash{};
  if (metadata.size() > kMetadataLimit) {
    co_return es::fail<MetadataCodecError>(es::Oversized{fmt::format(
        "metadata size {} exceeds {} byte limit; store large values as separate blobs and reference them via hash",
        metadata.size(), kMetadataLimit)});
  }
  immutable::WriteOptions options = immutable::release_options(*repository);
  options.local_cache = 1;
  auto task = immutable::write_content(options, std::move(repository), immutable::Bytes::copy_of(metadata.bytes()),
                                       immutable::Context{}, std::move(tracker));
  BREL_CO_TRY_CTX(auto written, co_await std::move(task), "writing metadata");
  co_return written.address.hash;
}

asio::awaitable<Result<std::optional<Metadata>>> find_revision_metadata(immutable::RepositoryRef repository,
                                                                        Hash metadata_hash,
                                                                        immutable::ReadOptions options) {
  if (metadata_hash == Hash{}) co_return std::nullopt;
  auto task = read_metadata(std::move(repository), metadata_hash, options);
  BREL_CO_TRY_CTX(auto metadata, co_await std::move(task), "deserializing metadata");
  co_return std::optional<Metadata>(std::move(metadata));
}

}  // namespace brel_revision::metadata
