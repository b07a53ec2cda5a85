#include "brel-revision/branch_latest.h"

#include <cstring>
#include <utility>

#include "brel-base/log.h"
#include "brel-revision/branch.h"
#include "brel-revision/branch_head.h"
#include "brel-revision/log_targets.h"

namespace brel_revision::branch {

namespace es = brel_error_set;

namespace {


std::optional<Hash> present(const Hash& hash) {
  if (is_zero(hash)) return std::nullopt;
  return hash;
}


// The local record of the branch `id`, as the look-up reports it. A branch without a
// metadata record but with a head is still known. `name` is the text the id was found
// through, none for an id text (for the archived test).
asio::awaitable<Result<std::optional<BranchLookup>>> local_branch(RepositoryRef repository, Id id,
                                                                 std::optional<std::string> name) {
  BranchLookup found;
  found.id = id;
  found.local = true;
  auto loading = load_branch_record(repository, kMetadata, id);
  auto record = co_await std::move(loading);
  if (record) {
    std::memcpy(found.metadata.data(), record->data(), found.metadata.size());
  } else if (!record.error().inner.is<es::BranchNotFound>()) {
    co_return std::unexpected(es::convert<es::BranchError>(
        std::move(record.error()),
        es::Location::at(std::source_location::current(), "loading branch metadata locally")));
  }
  auto heading = load_branch_record(repository, kHead, id);
  auto head = co_await std::move(heading);
  if (head) {
    std::memcpy(found.latest.data(), head->data(), found.latest.size());
  } else if (!head.error().inner.is<es::BranchNotFound>()) {
    co_return std::unexpected(es::convert<es::BranchError>(
        std::move(head.error()), es::Location::at(std::source_location::current(), "loading branch latest")));
  }
  if (!record && !head) co_return std::nullopt;
  if (record) {
    auto comparing = name_mapping_differs(repository, found.metadata, std::move(name), id, id);
    found.archived = co_await std::move(comparing);
  }
  co_return found;
}

// The server's answer about the branch named or numbered by `text`.
asio::awaitable<Result<BranchLookup>> remote_branch(RepositoryRef repository, std::string text,
                                                    const std::optional<Id>& id) {
  auto remote = remote_connection(*repository);
  if (!remote) {
    es::Traced<es::BranchError> missing(es::BranchError(es::BranchNotFound{text}), std::move(remote).error().trace);
    missing.push_context("remote unavailable for branch lookup");
    co_return std::unexpected(std::move(missing));
  }
  auto asking =
      id ? (*remote)->fetch_branch_info(repository->id, *id) : (*remote)->branch_by_name(repository->id, text);
  auto answer = co_await std::move(asking);
  if (!answer) {
    if (answer.error().inner.is<es::BranchNotFound>() || answer.error().inner.is<es::NotFound>())
      co_return es::fail<es::BranchError>(es::BranchNotFound{std::move(text)});
    co_return std::unexpected(es::convert<es::BranchError>(
        std::move(answer.error()),
        es::Location::at(std::source_location::current(), "Failed to get information from remote")));
  }
  if (is_zero(answer->id)) co_return es::fail<es::BranchError>(es::BranchNotFound{std::move(text)});
  answer->local = false;
  co_return *answer;
}

}  // namespace

asio::awaitable<Result<LatestPair>> load_latest(find::AccessRef access, Id branch, bool remote, bool local) {
  LatestPair pair;
  if (remote) {
    auto asking = remote_latest(access, branch);
    pair.remote = present(co_await std::move(asking));
  }
  if (local && access->branches) {
    auto loading = load_branch_head(access->branches, branch);
    auto head = co_await std::move(loading);
    if (head) {
      pair.local = present(*head);
    } else if (!head.error().inner.is<es::BranchNotFound>()) {
      co_return std::unexpected(es::convert<es::BranchError>(
          std::move(head.error()), es::Location::at(std::source_location::current(), "loading branch latest")));
    }
  }
  co_return pair;
}

asio::awaitable<Hash> remote_latest(find::AccessRef access, Id branch) {
  if (!access->client) co_return Hash{};
  auto asking = access->client->latest(access->repository_id, branch);
  auto latest = co_await std::move(asking);
  if (!latest) {
    BREL_LOG_DEBUG(log_targets::kBranch, "Remote latest of branch {} not available: {}", id_text(branch),
                   latest.error().to_string());
    co_return Hash{};
  }
  co_return *latest;
}

asio::awaitable<Result<BranchLookup>> lookup_branch(RepositoryRef repository, std::string text, LookupScope scope) {
  const std::optional<Id> id = parse_id(text);
  if (scope != LookupScope::RemoteOnly) {
    std::optional<Id> local_id = id;
    std::optional<std::string> name;
    if (!local_id) {
      auto resolving = resolve_branch_name(repository, text);
      auto mapped = co_await std::move(resolving);
      if (mapped) {
        local_id = *mapped;
        name = text;
      } else if (!mapped.error().inner.is<es::BranchNotFound>()) {
        co_return std::unexpected(es::convert<es::BranchError>(
            std::move(mapped.error()),
            es::Location::at(std::source_location::current(), "loading branch metadata locally")));
      }
    }
    if (local_id) {
      auto reading = local_branch(repository, *local_id, std::move(name));
      BREL_CO_TRY(std::optional<BranchLookup> found, co_await std::move(reading));
      if (found) co_return *found;
    }
    if (scope == LookupScope::LocalOnly) co_return es::fail<es::BranchError>(es::BranchNotFound{std::move(text)});
  }
  auto asking = remote_branch(repository, std::move(text), id);
  co_return co_await std::move(asking);
}

}  // namespace brel_revision::branch
