#include "brel-revision/repository/metadata_change.h"

#include <utility>

#include <fmt/core.h>

#include "brel-base/text.h"
#include "brel-revision/metadata_key.h"
#include "brel-revision/path.h"

namespace brel_revision::repository::metadata_change {

namespace es = brel_error_set;
using Error = es::MetadataRecordError;

Result<std::vector<Assignment>> check_set_arguments(std::span<const std::string> keys,
                                                    std::span<const std::string> values,
                                                    std::span<const std::uint32_t> formats,
                                                    bool (*read_only)(std::string_view key)) {
  std::vector<Assignment> out;
  const std::size_t pairs = std::min(values.size(), formats.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    Assignment a;
    a.text = values[i];
    a.format = formats[i];
    if (metadata::is_known_tag(formats[i])) {
      auto parsed = metadata::parse_value(values[i], static_cast<metadata::MetadataValueKind>(formats[i]));
      if (!parsed) {
        const auto* message = parsed.error().trace.newest_message();
        const std::string reason = message != nullptr ? std::string(message->view()) : parsed.error().to_string();
        return es::fail<Error>(es::InvalidArguments{fmt::format("invalid metadata value '{}': {}", values[i], reason)});
      }
      a.value = std::move(*parsed);
    } else {
      a.value.assign(values[i].begin(), values[i].end());
    }
    out.push_back(std::move(a));
  }
  if (keys.size() != values.size() || keys.size() != formats.size()) {
    return es::fail<Error>(es::InvalidArguments{
        fmt::format("metadata requires matching keys, values, and formats (got {} keys, {} values, {} formats)",
                    keys.size(), values.size(), formats.size())});
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!brel_base::text::is_valid_utf8(keys[i])) return es::fail_message("invalid key encoding");
    BREL_TRY(metadata::check_key_not_empty(keys[i].size()));
    if (read_only(keys[i]))
      return es::fail<Error>(es::InvalidArguments{fmt::format("cannot set read-only key '{}'", keys[i])});
    out[i].key = keys[i];
  }
  return out;
}

asio::awaitable<Result<Hash>> load_hash(MetadataRecordAccess records, MetadataServerRef server, bool local_only) {
  if (!local_only && server) {
    auto asking = server->repository_metadata_hash(records.id);
    auto asked = co_await std::move(asking);
    if (asked) {
      if (records.writable) (void)co_await store_repository_metadata(records, *asked);
      co_return *asked;
    }
  }
  const auto key = metadata::MetadataKey::repository_metadata(records.id);
  auto loading = records.records->load(records.id, key.key, key.kind);
  BREL_CO_TRY_CTX(const auto found, co_await std::move(loading), "loading repository metadata hash");
  co_return found ? Hash(*found) : Hash{};
}

asio::awaitable<Result<Metadata>> read_block(immutable::RepositoryRef content, Hash hash) {
  if (hash == Hash{}) co_return Metadata{};
  auto reading = metadata::read_metadata(std::move(content), hash);
  BREL_CO_TRY_CTX(auto block, co_await std::move(reading), "deserializing repository metadata");
  co_return block;
}

namespace {

// The file a binary value names, stored as content of its own. A relative name is taken
// from the call's working directory and must lie inside the working tree. Only a regular
// file is read: it is opened without waiting (a pipe or device in its place fails at once)
// and a symbolic link is refused, never followed.
asio::awaitable<Result<Address>> store_file(immutable::RepositoryRef content, const std::optional<std::string>& tree,
                                            const std::string& call_directory, const std::string& text) {
  std::filesystem::path file{text};
  if (!file.is_absolute()) {
    if (!tree) co_return es::fail<Error>(es::InvalidArguments{"repository context has no working-tree path"});
    BREL_CO_TRY_CTX(auto relative, path::repository_relative(*tree, text, call_directory),
                    "resolving binary metadata path");
    file = std::filesystem::path(*tree) / std::string(relative.as_str());
  }
  const auto options = immutable::release_options(*content);
  auto writing = immutable::write_file(options, content, file, immutable::Context{});
  auto written = co_await std::move(writing);
  if (!written) {
    // The open refuses a missing name and anything that is not a regular file.
    const bool unreadable = es::find_kind<es::InvalidArguments>(written.error()) != nullptr;
    co_return std::unexpected(es::Traced<Error>::from_source(
        std::move(written.error()),
        unreadable ? "reading binary metadata file" : "writing binary metadata to immutable store"));
  }
  co_return written->address;
}

}  // namespace

asio::awaitable<Result<void>> apply(immutable::RepositoryRef content, std::optional<std::string> working_tree,
                                    std::string call_directory, Metadata& block,
                                    std::vector<Assignment> assignments) {
  for (auto& a : assignments) {
    if (a.format != 255) {
      BREL_CO_CHECK_CTX(block.set_typed(a.key, a.value, a.format), "setting metadata");
      continue;
    }
    auto storing = store_file(content, working_tree, call_directory, a.text);
    BREL_CO_TRY(const Address address, co_await std::move(storing));
    if (!brel_base::text::is_valid_utf8(a.key)) co_return es::fail_message("invalid key encoding");
    BREL_CO_CHECK_CTX(block.set_address(a.key, address), "setting binary metadata");
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> publish(MetadataRecordAccess records, MetadataServerRef server, const Metadata& block,
                                      Hash expected, Hash next) {
  if (!server) {
    auto error = es::Traced<Error>::make(es::NoRemote{});
    error.push_context("remote connection required");
    co_return std::unexpected(std::move(error));
  }
  const std::vector<Address> blobs = metadata::blob_addresses(block, next);
  auto asking = server->missing_blobs(blobs);
  BREL_CO_TRY_CTX(const auto missing, co_await std::move(asking), "querying server for metadata blob existence");
  for (std::size_t i = 0; i < blobs.size() && i < missing.size(); ++i) {
    if (!missing[i]) continue;
    auto uploading = server->upload_blob(blobs[i]);
    BREL_CO_CHECK_CTX(co_await std::move(uploading), "uploading metadata blob to server");
  }
  auto swapping = server->swap_repository_metadata_hash(records.id, expected, next);
  BREL_CO_TRY_CTX(const bool swapped, co_await std::move(swapping), "repository metadata CAS");
  if (!swapped) co_return es::fail_message("repository metadata was modified concurrently");
  if (records.writable) (void)co_await store_repository_metadata(records, next);
  co_return Result<void>{};
}

}  // namespace brel_revision::repository::metadata_change
