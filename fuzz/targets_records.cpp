// Fuzz targets of stored records and blocks: the state record and tree header, node blocks,
// metadata blocks, branch metadata, the instance registry's registrations and fragment
// lists.
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "brel-revision/branch_metadata.h"
#include "brel-revision/branch_record.h"
#include "brel-revision/instance_registry.h"
#include "brel-revision/metadata.h"
#include "brel-revision/node.h"
#include "brel-revision/state_record.h"
#include "brel-storage/fragment_list.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/memory_repository.h"

namespace {

namespace im = brel_revision::immutable;
namespace md = brel_revision::metadata;

std::span<const std::uint8_t> bytes_of(const std::uint8_t* data, std::size_t size) { return {data, size}; }

}  // namespace

// A record or header that decodes holds the input's bytes and decodes again to itself.
BREL_FUZZ_TARGET(state_record) {
  namespace st = brel_revision::state;
  const auto input = bytes_of(data, size);
  if (auto record = st::decode_state_record(input)) {
    auto again = st::decode_state_record(record->bytes);
    BREL_FUZZ_CHECK(again.has_value() && *again == *record);
  }
  if (auto header = st::TreeHeader::decode(input)) {
    BREL_FUZZ_CHECK(input.size() >= header->bytes.size());
    BREL_FUZZ_CHECK(std::memcmp(header->bytes.data(), input.data(), header->bytes.size()) == 0);
    auto again = st::TreeHeader::decode(header->bytes);
    BREL_FUZZ_CHECK(again.has_value() && *again == *header);
  }
  const auto addresses = st::block_list_addresses(input);
  BREL_FUZZ_CHECK(addresses.size() == size / st::kListEntryBytes);
  return 0;
}

// A block that reads is taken unchanged, and every entry can be asked for by its key.
BREL_FUZZ_TARGET(metadata_block) {
  const auto input = bytes_of(data, size);
  auto block = md::Metadata::deserialize(input);
  if (!block) return 0;
  BREL_FUZZ_CHECK(block->size() == size && (size == 0 || std::memcmp(block->bytes().data(), data, size) == 0));
  for (const auto& entry : block->entries()) {
    (void)block->get_typed(entry.key);
    BREL_FUZZ_CHECK(!block->entries_for(entry.key).empty());
  }
  (void)block->addresses();
  auto copy = *block;
  for (const auto& entry : block->entries()) copy.remove(entry.key);
  BREL_FUZZ_CHECK(copy.entries().empty());
  return 0;
}

// A branch's metadata block read as the branch's own keys, and a stack entry list.
BREL_FUZZ_TARGET(branch_record) {
  namespace br = brel_revision::branch;
  const auto input = bytes_of(data, size);
  (void)br::split_stack_entries(input);
  auto block = md::Metadata::deserialize(input);
  if (!block) return 0;
  (void)br::read_name(*block);
  (void)br::read_category(*block);
  (void)br::read_creator(*block);
  (void)br::read_created(*block);
  (void)br::read_stack(*block);
  return 0;
}

// The input stored as a registration block and read the way the instance list reads it.
BREL_FUZZ_TARGET(instance_registry) {
  namespace in = brel_revision::instance;
  const auto address = brel_fuzz::store_content(bytes_of(data, size));
  if (!address) return 0;
  auto repository = std::make_shared<in::InstanceRepository>();
  repository->content = brel_fuzz::memory_repository();
  (void)brel_fuzz::run(in::read_instance_metadata(repository, address->hash));
  return 0;
}

namespace {

struct TableNames : brel_revision::node::NodeBlock::ExternalNames {
  std::optional<std::string_view> lookup(std::uint64_t key) const override {
    static const std::string_view names[] = {"a", "file.txt", "dir", "\xC3\xA9"};
    if (key < std::size(names)) return names[key];
    return std::nullopt;
  }
};

}  // namespace

// The input stored as a node block image and read the way a state reads its blocks (the
// current layout, then the inline-name one, then the oldest); every entry and name of a
// block that reads can be asked for.
BREL_FUZZ_TARGET(node_block) {
  namespace nd = brel_revision::node;
  const auto address = brel_fuzz::store_content(bytes_of(data, size));
  if (!address) return 0;
  nd::ExternalNamesLoader loader =
      []() -> asio::awaitable<brel_revision::state::StateResult<std::shared_ptr<const nd::NodeBlock::ExternalNames>>> {
    co_return std::make_shared<const TableNames>();
  };
  auto block = brel_fuzz::run(
      nd::read_node_block(brel_fuzz::memory_repository(), im::ReadOptions::standard(), address->hash, loader));
  if (!block) return 0;
  for (std::uint32_t slot = 0; slot < 512; ++slot) {
    (void)(*block)->read_entry(slot);
    (void)(*block)->node_name_string(slot);
  }
  return 0;
}

namespace {

// Leaves a list may name: an entry whose hash starts with 0 to 3 (and is otherwise zero
// from the fourth byte on) is pointed at one of these, so that lists reach stored content.
const std::vector<im::Address>& leaves() {
  static const std::vector<im::Address> stored = [] {
    std::vector<im::Address> out;
    for (std::size_t n : {1u, 100u, 4096u, 70000u}) {
      std::vector<std::uint8_t> bytes(n);
      for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + n);
      auto stored = brel_fuzz::store_content(bytes);
      if (!stored) std::abort();
      out.push_back(*stored);
    }
    return out;
  }();
  return stored;
}

}  // namespace

// The input is a stored fragment: 16 bytes of header (flags, payload size, content size)
// and a payload; it is put in the store as it is and read back as content. A read that
// succeeds gives exactly the content size the header claims.
BREL_FUZZ_TARGET(fragment_list) {
  namespace fl = brel_storage::fragment_list;
  if (size < 16) return 0;
  brel_storage::fragment::Fragment header;
  std::memcpy(&header, data, 16);
  std::vector<std::uint8_t> payload(data + 16, data + size);
  header.flags |= brel_storage::fragment::FRAGMENT_LIST;
  header.size_payload = static_cast<std::uint32_t>(payload.size());
  if (header.size_content > (std::uint64_t{1} << 24)) header.size_content %= (std::uint64_t{1} << 24);
  for (std::size_t i = 0; i < fl::entry_count(payload.size()); ++i) {
    const auto entry = fl::read_entry(payload, i);
    if (entry.hash[0] < 4 && entry.hash[1] == 0) {
      fl::write_entry(payload, i, leaves()[entry.hash[0]].hash, entry.offset_content);
    }
  }
  im::Address address;
  const std::uint64_t h = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(data), size));
  std::memcpy(address.hash.data(), &h, sizeof h);
  address.hash[31] = 0xF5;
  auto repository = brel_fuzz::memory_repository();
  auto stored = brel_fuzz::run(repository->store()->store(repository->partition(), address, header,
                                                          im::Bytes::copy_of(payload), true));
  if (!stored) return 0;
  auto read = brel_fuzz::run(im::read_data(repository, address, std::nullopt, std::uint64_t{1} << 24,
                                           im::ReadOptions::standard()));
  if (read) BREL_FUZZ_CHECK(read->size() == header.size_content);
  return 0;
}
