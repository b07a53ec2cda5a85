// The repository metadata operations: set (typed values for a list of keys, published as a
// new block), get (the entries of the current block) and clear (keys removed, published).
// Set and clear hold the repository's write token; get does not.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brel-base/text.h"
#include "brel-revision/metadata.h"
#include "brel-revision/repository/metadata_change.h"
#include "brel/c_text.h"
#include "brel/error_detail.h"
#include "brel/events.h"
#include "brel/execution_context.h"
#include "brel/metadata_events.h"
#include "brel/operation_bodies.h"
#include "brel/operation_frame.h"

namespace brel::operations {

namespace es = brel_error_set;
namespace rp = brel_revision::repository;
namespace md = brel_revision::metadata;
namespace mc = brel_revision::repository::metadata_change;

namespace {


std::vector<std::string> texts_of(BrelTextArray array) {
  std::vector<std::string> out;
  out.reserve(array.len);
  for (std::uint64_t i = 0; i < array.len; ++i) out.push_back(text_of(array.ptr[i]));
  return out;
}

bool local_flag() { return runtime::ExecutionContext::current()->globals()->local != 0; }

// The server's metadata calls on the repository's connection. TODO(#51): an adapter over
// the transport's repository and storage services; until it exists a repository that has
// a connection has no metadata server either.
asio::awaitable<mc::Result<mc::MetadataServerRef>> metadata_server(rp::RepositoryRef repository) {
  auto connecting = rp::remote_connection(std::move(repository));
  auto connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::unexpected(es::convert<es::MetadataRecordError>(
        std::move(connection.error()),
        es::Location::at(std::source_location::current(), "remote connection required")));
  }
  co_return es::fail<es::MetadataRecordError>(es::NotSupported{});
}

// Writes the changed block and publishes it in place of `expected`.
asio::awaitable<mc::Result<void>> write_and_publish(rp::RepositoryRef repository, const md::Metadata& block,
                                                    md::Hash expected) {
  auto writing = md::write_metadata(rp::immutable_access(*repository), block);
  BREL_CO_TRY_CTX(const md::Hash next, co_await std::move(writing), "serializing repository metadata");
  auto finding = metadata_server(repository);
  BREL_CO_TRY(auto server, co_await std::move(finding));
  auto publishing = mc::publish(rp::metadata_access(*repository), std::move(server), block, expected, next);
  BREL_CO_CHECK(co_await std::move(publishing));
  co_return mc::Result<void>{};
}

asio::awaitable<mc::Result<md::Metadata>> current_block(rp::RepositoryRef repository, bool local_only,
                                                        md::Hash& hash) {
  auto loading = mc::load_hash(rp::metadata_access(*repository), nullptr, local_only);
  BREL_CO_TRY(hash, co_await std::move(loading));
  auto reading = mc::read_block(rp::immutable_access(*repository), hash);
  co_return co_await std::move(reading);
}

struct SetInput {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<std::uint32_t> formats;
};

asio::awaitable<mc::Result<void>> set_steps(rp::RepositoryRef repository, SetInput input) {
  BREL_CO_TRY(auto assignments,
              mc::check_set_arguments(input.keys, input.values, input.formats, md::is_reserved_repository_key_for_set));
  md::Hash old_hash{};
  auto loading = current_block(repository, false, old_hash);
  BREL_CO_TRY(auto block, co_await std::move(loading));
  std::optional<std::string> tree;
  if (auto working = repository->working_directory()) tree = working->string();
  // A relative file name of a binary value is the call's: it is taken from the call's
  // working directory, never from the process's.
  std::string call_directory;
  if (auto context = runtime::ExecutionContext::try_current())
    call_directory = std::string(context->globals().text(&BrelGlobals::working_directory));
  auto applying = mc::apply(rp::immutable_access(*repository), tree, std::move(call_directory), block,
                            std::move(assignments));
  BREL_CO_CHECK(co_await std::move(applying));
  auto publishing = write_and_publish(repository, block, old_hash);
  BREL_CO_CHECK(co_await std::move(publishing));
  metadata_events::send_entry_events(block, std::nullopt);
  co_return mc::Result<void>{};
}

asio::awaitable<BrelErrorDetail> set_work(rp::RepositoryRef repository, SetInput input) {
  auto steps = set_steps(std::move(repository), std::move(input));
  co_return error_detail::error_detail(co_await std::move(steps));
}

asio::awaitable<mc::Result<void>> get_steps(rp::RepositoryRef repository, std::optional<std::string> key) {
  md::Hash hash{};
  auto loading = current_block(repository, local_flag(), hash);
  BREL_CO_TRY(auto block, co_await std::move(loading));
  metadata_events::send_entry_events(block, key);
  co_return mc::Result<void>{};
}

asio::awaitable<BrelErrorDetail> get_work(rp::RepositoryRef repository, std::optional<std::string> key) {
  auto steps = get_steps(std::move(repository), std::move(key));
  co_return error_detail::error_detail(co_await std::move(steps));
}

asio::awaitable<mc::Result<void>> clear_steps(rp::RepositoryRef repository, std::vector<std::string> keys) {
  for (const auto& key : keys) {
    if (md::is_reserved_repository_key_for_clear(key))
      co_return es::fail<es::MetadataRecordError>(es::InvalidArguments{fmt::format("cannot clear built-in key '{}'", key)});
  }
  md::Hash old_hash{};
  auto loading = mc::load_hash(rp::metadata_access(*repository), nullptr, false);
  BREL_CO_TRY(old_hash, co_await std::move(loading));
  if (old_hash == md::Hash{}) co_return mc::Result<void>{};
  auto reading = mc::read_block(rp::immutable_access(*repository), old_hash);
  BREL_CO_TRY(auto block, co_await std::move(reading));
  if (keys.empty()) md::clearable_repository_keys(block.bytes(), keys);
  for (const auto& key : keys) block.remove(key);
  auto publishing = write_and_publish(repository, block, old_hash);
  BREL_CO_CHECK(co_await std::move(publishing));
  co_return mc::Result<void>{};
}

asio::awaitable<BrelErrorDetail> clear_work(rp::RepositoryRef repository, std::vector<std::string> keys) {
  auto steps = clear_steps(std::move(repository), std::move(keys));
  co_return error_detail::error_detail(co_await std::move(steps));
}

std::string_view format_name(std::uint32_t format) {
  if (md::is_known_tag(format) && format != 255) {
    if (auto kind = md::kind_from_tag(format)) return md::kind_name(*kind);
  }
  return "binary";
}

}  // namespace

asio::awaitable<std::int32_t> OperationBody<BrelRepositoryMetadataSetArgs>::run(
    call_delegation::CallInput<BrelRepositoryMetadataSetArgs> input) {
  const BrelRepositoryMetadataSetArgs& args = input.args.get();
  SetInput set{texts_of(args.keys), texts_of(args.values), {}};
  for (std::uint64_t i = 0; i < args.formats.len; ++i) set.formats.push_back(args.formats.ptr[i]);
  nlohmann::json formats = nlohmann::json::array();
  for (auto f : set.formats) formats.push_back(format_name(f));
  const nlohmann::json fields = {{"keys", set.keys}, {"values", set.values}, {"formats", formats}};
  const call::RemoteCommand command{"RepositoryMetadataSet", fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  auto routing = call::try_remote(command, input.globals, input.sink);
  if (auto status = co_await std::move(routing)) co_return *status;
  std::string arguments = fmt::format("BrelRepositoryMetadataSetArgs {{ keys: {}, values: {}, formats: {} }}",
                                      set.keys.size(), set.values.size(), set.formats.size());
  call::RepositoryOperation operation{"brel::repository::metadata_set", std::move(arguments), true,
                                      [set = std::move(set)](rp::RepositoryRef repository) {
                                        return set_work(std::move(repository), set);
                                      }};
  auto running = call::run_repository_operation(std::move(input.globals), std::move(input.sink),
                                                std::move(operation));
  co_return co_await std::move(running);
}

asio::awaitable<std::int32_t> OperationBody<BrelRepositoryMetadataGetArgs>::run(
    call_delegation::CallInput<BrelRepositoryMetadataGetArgs> input) {
  const BrelText key_text = input.args->key;
  // A null key asks for every entry. The argument copy does not keep a null pointer apart
  // from an empty text, and no entry has the empty key, so the empty text asks for all too.
  std::optional<std::string> key;
  if (key_text.ptr != nullptr && key_text.len != 0) key = text_of(key_text);
  const nlohmann::json fields = {{"key", key.value_or("")}};
  const call::RemoteCommand command{"RepositoryMetadataGet", fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  auto routing = call::try_remote(command, input.globals, input.sink);
  if (auto status = co_await std::move(routing)) co_return *status;
  std::string arguments = fmt::format("BrelRepositoryMetadataGetArgs {{ key: {:?} }}", key.value_or(""));
  call::RepositoryOperation operation{"brel::repository::metadata_get", std::move(arguments), false,
                                      [key = std::move(key)](rp::RepositoryRef repository) {
                                        return get_work(std::move(repository), key);
                                      }};
  auto running = call::run_repository_operation(std::move(input.globals), std::move(input.sink),
                                                std::move(operation));
  co_return co_await std::move(running);
}

asio::awaitable<std::int32_t> OperationBody<BrelRepositoryMetadataClearArgs>::run(
    call_delegation::CallInput<BrelRepositoryMetadataClearArgs> input) {
  std::vector<std::string> keys;
  for (const auto& key : texts_of(input.args->keys)) keys.push_back(brel_base::text::lossy_utf8(key));
  const nlohmann::json fields = {{"keys", keys}};
  const call::RemoteCommand command{"RepositoryMetadataClear", fields.dump()};
  auto routing = call::try_remote(command, input.globals, input.sink);
  if (auto status = co_await std::move(routing)) co_return *status;
  std::string arguments = fmt::format("BrelRepositoryMetadataClearArgs {{ keys: {} }}", keys.size());
  call::RepositoryOperation operation{"brel::repository::metadata_clear", std::move(arguments), true,
                                      [keys = std::move(keys)](rp::RepositoryRef repository) {
                                        return clear_work(std::move(repository), keys);
                                      }};
  auto running = call::run_repository_operation(std::move(input.globals), std::move(input.sink),
                                                std::move(operation));
  co_return co_await std::move(running);
}

}  // namespace brel::operations
