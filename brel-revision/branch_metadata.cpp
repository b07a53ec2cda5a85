#include "brel-revision/branch_metadata.h"

#include <cstring>
#include <utility>

namespace brel_revision::branch {

namespace es = brel_error_set;
using metadata::MetadataValueKind;

namespace {

constexpr std::uint32_t tag(MetadataValueKind kind) { return static_cast<std::uint32_t>(kind); }

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::array<std::uint8_t, 8> little_endian(std::uint64_t n) {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

std::uint64_t from_little_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return n;
}

Result<std::string> read_text(const Metadata& metadata, std::string_view key, std::string_view message) {
  const std::string_view text = BREL_TRY_CTX(metadata.get_text(key), message);
  return std::string(text);
}

}  // namespace

Result<void> populate_metadata(Metadata& metadata, const Id& id, std::string_view name, std::string_view category,
                               std::string_view creator, std::uint64_t created, std::vector<BranchStackEntry> stack) {
  BREL_TRY_CTX(metadata.set_typed("id", id, tag(MetadataValueKind::Binary)), "Failed to populate branch ID metadata");
  BREL_TRY_CTX(metadata.set_typed("name", text_bytes(name), tag(MetadataValueKind::String)),
               "Failed to populate branch name metadata");
  BREL_TRY_CTX(metadata.set_typed("category", text_bytes(category), tag(MetadataValueKind::String)),
               "Failed to populate branch category metadata");
  BREL_TRY_CTX(metadata.set_typed("creator", text_bytes(creator), tag(MetadataValueKind::String)),
               "Failed to populate branch creator metadata");
  BREL_TRY_CTX(metadata.set_typed("created", little_endian(created), tag(MetadataValueKind::Numeric)),
               "Failed to populate branch created metadata");
  const std::array<std::uint8_t, 1> unprotected{0};
  BREL_TRY_CTX(metadata.set_typed("protect", unprotected, tag(MetadataValueKind::Boolean)),
               "Failed to populate branch protect metadata");
  if (stack.empty()) return {};

  std::vector<std::uint8_t> bytes(stack.size() * 48);
  for (std::size_t i = 0; i < stack.size(); ++i) {
    std::memcpy(bytes.data() + 48 * i, stack[i].branch_point.data(), 32);
    std::memcpy(bytes.data() + 48 * i + 32, stack[i].parent.data(), 16);
  }
  BREL_TRY_CTX(metadata.set_typed("stack", bytes, tag(MetadataValueKind::Binary)),
               "Failed to populate branch stack metadata");
  // Readers of the older form only; the stack above is what counts.
  (void)metadata.set_typed("parent", stack.front().parent, tag(MetadataValueKind::Context));
  (void)metadata.set_typed("branch-point", stack.front().branch_point, tag(MetadataValueKind::Hash));
  return {};
}

Result<bool> patch_metadata(Metadata& metadata, std::string_view category, std::string_view creator,
                            std::uint64_t created) {
  bool wrote = false;
  if (!metadata.get_text("category")) {
    BREL_TRY_CTX(metadata.set_typed("category", text_bytes(category), tag(MetadataValueKind::String)),
                 "Failed to patch CATEGORY metadata");
    wrote = true;
  }
  if (!metadata.get_text("creator")) {
    BREL_TRY_CTX(metadata.set_typed("creator", text_bytes(creator), tag(MetadataValueKind::String)),
                 "Failed to patch CREATOR metadata");
    wrote = true;
  }
  auto stored = metadata.get("created");
  if (!stored || stored->size() != 8) {
    BREL_TRY_CTX(metadata.set_typed("created", little_endian(created), tag(MetadataValueKind::Numeric)),
                 "Failed to patch CREATED metadata");
    wrote = true;
  }
  return wrote;
}

Result<std::string> read_name(const Metadata& metadata) {
  return read_text(metadata, "name", "reading branch name from metadata");
}

Result<std::string> read_category(const Metadata& metadata) {
  return read_text(metadata, "category", "reading branch category from metadata");
}

Result<std::string> read_creator(const Metadata& metadata) {
  return read_text(metadata, "creator", "reading branch creator from metadata");
}

std::uint64_t read_created(const Metadata& metadata) {
  auto value = metadata.get("created");
  if (!value || value->size() != 8) return 0;
  return from_little_endian(*value);
}

std::vector<BranchStackEntry> read_stack(const Metadata& metadata) {
  if (auto stack = metadata.get("stack")) return split_stack_entries(*stack);
  auto parent = metadata.get_id("parent");
  if (!parent || is_zero(*parent)) return {};
  BranchStackEntry entry;
  entry.parent = *parent;
  if (auto point = metadata.get_hash("branch-point")) entry.branch_point = *point;
  return {entry};
}

asio::awaitable<Result<Hash>> load_branch_metadata_hash(RepositoryRef repository, Id branch) {
  auto local = co_await load_branch_record(repository, kMetadata, branch);
  if (local) co_return *local;
  auto remote = remote_connection(*repository);
  if (!remote) co_return std::unexpected(std::move(local).error());
  auto answer = co_await (*remote)->fetch_branch_info(repository->id, branch);
  if (!answer || is_zero(answer->metadata)) co_return std::unexpected(std::move(local).error());
  co_return answer->metadata;
}

asio::awaitable<Result<Metadata>> read_branch_metadata_block(RepositoryRef repository, Hash hash) {
  BREL_CO_TRY_CTX(Metadata block, co_await metadata::read_metadata(repository->content, hash),
                  "Failed to deserialize branch metadata");
  co_return block;
}

asio::awaitable<Result<Metadata>> fetch_branch_metadata(RepositoryRef repository, Id branch) {
  BREL_CO_TRY(const Hash hash, co_await load_branch_metadata_hash(repository, branch));
  co_return co_await read_branch_metadata_block(std::move(repository), hash);
}

asio::awaitable<Result<Metadata>> load_branch_metadata(RepositoryRef repository, Id branch) {
  auto fetched = co_await fetch_branch_metadata(repository, branch);
  if (fetched) co_return fetched;
  auto remote = remote_connection(*repository);
  if (!remote) co_return fetched;
  auto answer = co_await (*remote)->fetch_branch_info(repository->id, branch);
  if (!answer) co_return fetched;
  BREL_CO_CHECK(co_await store_branch_metadata_hash(repository, branch, answer->metadata));
  co_return co_await read_branch_metadata_block(std::move(repository), answer->metadata);
}

asio::awaitable<Result<void>> store_branch_metadata_hash(RepositoryRef repository, Id branch, Hash hash) {
  co_return co_await store_branch_record(std::move(repository), kMetadata, branch, hash);
}

asio::awaitable<Result<Hash>> store_branch_metadata(RepositoryRef repository, Id branch, Metadata metadata) {
  BREL_CO_TRY_CTX(const Hash hash, co_await metadata::write_metadata(repository->content, metadata),
                  "Failed to serialize branch metadata");
  BREL_CO_CHECK(co_await store_branch_metadata_hash(std::move(repository), branch, hash));
  co_return hash;
}

}  // namespace brel_revision::branch
