#include "brel-revision/branch_info.h"

#include <optional>
#include <string>
#include <utility>

#include "brel-base/log.h"
#include "brel-revision/branch.h"
#include "brel-revision/branch_head.h"
#include "brel-revision/branch_latest.h"
#include "brel-revision/branch_metadata.h"

namespace brel_revision::branch {

namespace es = brel_error_set;

namespace {

constexpr char kInfoTarget[] = "brel_revision::branch::info";

asio::awaitable<Result<Metadata>> read_block(const RepositoryRef& repository, const Hash& hash) {
  BREL_CO_TRY_CTX(Metadata block, co_await read_branch_metadata_block(repository, hash),
                  "Failed to load branch metadata");
  co_return block;
}

}  // namespace

asio::awaitable<Result<BranchDescription>> describe_branch(InfoRequest request) {
  const RepositoryRef repository = request.repository;
  std::string text = std::move(request.branch);
  if (text.empty()) {
    BREL_CO_TRY_CTX(const instance::Address anchor, co_await instance::load_current_anchor(request.instance),
                    "Failed to deserialize current revision anchor");
    text = id_text(anchor.context);
  }
  auto looking = lookup_branch(repository, text, request.scope);
  auto looked = co_await std::move(looking);
  if (!looked) co_return std::unexpected(map_info_error(std::move(looked.error())));
  const BranchLookup found = *looked;

  std::optional<BranchLookup> local;
  std::optional<BranchLookup> remote;
  if (found.local) {
    local = found;
    if (request.scope != LookupScope::LocalOnly) {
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
