#include "brel-revision/branch_info.h"

#include <optional>
#include <string>
#include <utility>

#include "brel-base/log.h"
#include "brel-revision/branch.h"
#include "brel-revision/branch_head.h"
#include "brel-revision/branch_metadata.h"

namespace brel_revision::branch {

namespace es = brel_error_set;

namespace {

constexpr char kInfoTarget[] = "brel_revision::branch::info";

// The server's record of the branch the text names (an id text by id, else by name).
asio::awaitable<Result<BranchLookup>> lookup_on_server(const RepositoryRef& repository, const std::string& text) {
  auto remote = remote_connection(*repository);
  if (!remote) {
    es::Traced<es::BranchError> missing(es::BranchError(es::BranchNotFound{text}), std::move(remote).error().trace);
    missing.push_context("remote unavailable for branch lookup");
    co_return std::unexpected(std::move(missing));
  }
  const std::optional<Id> id = parse_id(text);
  auto asking = id ? (*remote)->fetch_branch_info(repository->id, *id) : (*remote)->branch_by_name(repository->id, text);
  auto answer = co_await std::move(asking);
  if (answer) {
    answer->local = false;
    co_return *answer;
  }
  if (answer.error().inner.is<es::NotFound>() || answer.error().inner.is<es::BranchNotFound>())
    co_return es::fail<es::BranchError>(es::BranchNotFound{text});
  auto error = std::move(answer).error();
  error.push_context("Failed to get information from remote");
  co_return std::unexpected(std::move(error));
}

asio::awaitable<Result<BranchLookup>> lookup_local_only(const RepositoryRef& repository, const std::string& text) {
  std::optional<std::string> expected;
  Id id{};
  if (auto parsed = parse_id(text)) {
    id = *parsed;
  } else {
    BREL_CO_TRY(id, co_await resolve_branch_name(repository, text));
    expected = text;
  }
  BranchLookup found;
  found.id = id;
  found.local = true;
  BREL_CO_TRY_CTX(found.metadata, co_await load_branch_record(repository, kMetadata, id),
                  "loading branch metadata locally");
  if (auto head = co_await load_branch_record(repository, kHead, id)) found.latest = *head;
  found.archived = co_await name_mapping_differs(repository, found.metadata, std::move(expected), id, id);
  co_return found;
}

asio::awaitable<Result<BranchLookup>> lookup_combined(const RepositoryRef& repository, const std::string& text) {
  Id id{};
  if (auto parsed = parse_id(text)) {
    id = *parsed;
  } else if (auto resolved = co_await resolve_branch_id(repository, text)) {
    id = *resolved;
  } else {
    co_return co_await lookup_on_server(repository, text);
  }
  BranchLookup found;
  found.id = id;
  if (auto hash = co_await load_branch_metadata_hash(repository, id)) {
    found.metadata = *hash;
    found.local = true;
    if (auto head = co_await load_branch_head(repository, id)) found.latest = *head;
    found.archived = co_await name_mapping_differs(repository, found.metadata, std::nullopt, id, id);
    co_return found;
  }
  if (auto remote = remote_connection(*repository)) {
    auto asking = (*remote)->fetch_branch_info(repository->id, id);
    if (auto answer = co_await std::move(asking)) {
      answer->local = false;
      co_return *answer;
    }
  }
  co_return found;
}

asio::awaitable<Result<Metadata>> read_block(const RepositoryRef& repository, const Hash& hash) {
  BREL_CO_TRY_CTX(Metadata block, co_await read_branch_metadata_block(repository, hash),
                  "Failed to load branch metadata");
  co_return block;
}

}  // namespace

asio::awaitable<Result<BranchLookup>> lookup_branch(RepositoryRef repository, std::string text, LookupMode mode) {
  switch (mode) {
    case LookupMode::RemoteOnly:
      co_return co_await lookup_on_server(repository, text);
    case LookupMode::LocalOnly:
      co_return co_await lookup_local_only(repository, text);
    case LookupMode::Combined:
      break;
  }
  co_return co_await lookup_combined(repository, text);
}

asio::awaitable<Result<BranchDescription>> describe_branch(InfoRequest request) {
  const RepositoryRef repository = request.repository;
  std::string text = std::move(request.branch);
  if (text.empty()) {
    BREL_CO_TRY_CTX(const instance::Address anchor, co_await instance::load_current_anchor(request.instance),
                    "Failed to deserialize current revision anchor");
    text = id_text(anchor.context);
  }
  auto looking = lookup_branch(repository, text, request.mode);
  BREL_CO_TRY_CTX(const BranchLookup found, co_await std::move(looking), "Nothing known about branch");

  std::optional<BranchLookup> local;
  std::optional<BranchLookup> remote;
  if (found.local) {
    local = found;
    if (request.mode != LookupMode::LocalOnly) {
      if (auto connection = remote_connection(*repository)) {
        auto asking = (*connection)->fetch_branch_info(repository->id, found.id);
        if (auto answer = co_await std::move(asking)) remote = *answer;
      }
    }
  } else {
    remote = found;
  }

  Metadata block;
  if (local && !remote) {
    BREL_LOG_DEBUG(kInfoTarget, "Using local branch metadata for info");
    BREL_CO_TRY(block, co_await read_block(repository, local->metadata));
  } else if (remote && !local) {
    BREL_LOG_DEBUG(kInfoTarget, "Using remote branch metadata for info");
    BREL_CO_TRY(block, co_await read_block(repository, remote->metadata));
  } else {
    auto local_block = co_await read_block(repository, local->metadata);
    BREL_CO_TRY(Metadata remote_block, co_await read_block(repository, remote->metadata));
    if (local_block && read_created(*local_block) >= read_created(remote_block)) {
      BREL_LOG_DEBUG(kInfoTarget, "Using local branch metadata for info");
      block = std::move(*local_block);
    } else {
      BREL_LOG_DEBUG(kInfoTarget, "Using remote branch metadata for info");
      block = std::move(remote_block);
    }
  }

  BranchDescription out;
  out.id = found.id;
  if (auto name = read_name(block)) {
    out.name = std::move(*name);
  } else {
    out.name = id_text(found.id);
  }
  if (auto category = read_category(block)) out.category = std::move(*category);
  if (auto creator = read_creator(block)) out.creator = std::move(*creator);
  out.created = read_created(block);
  out.stack = read_stack(block);
  if (!out.stack.empty()) {
    out.parent = out.stack.front().parent;
    out.branch_point = out.stack.front().branch_point;
  }
  if (local) out.latest = local->latest;
  if (remote) out.latest_remote = remote->latest;
  out.archived = local ? local->archived : remote->archived;
  co_return out;
}

}  // namespace brel_revision::branch
