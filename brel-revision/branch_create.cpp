#include "brel-revision/branch_create.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "brel-base/log.h"
#include "brel-revision/branch.h"
#include "brel-revision/branch_head.h"
#include "brel-revision/branch_metadata.h"
#include "brel-revision/instance_states.h"
#include "brel-revision/repository/metadata.h"
#include "brel-revision/util/time.h"

namespace brel_revision::branch {

namespace es = brel_error_set;

namespace {

constexpr char kBranchTarget[] = "brel_revision::branch";
constexpr char kCreateTarget[] = "brel_revision::branch::create";
constexpr std::string_view kPersonal = "personal";

std::string hash_text(const Hash& hash) {
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : hash) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

std::string stack_text(const std::vector<BranchStackEntry>& stack) {
  std::string out = "[";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("{{branch_point: {}, parent: {}}}", hash_text(stack[i].branch_point),
                       id_text(stack[i].parent));
  }
  out += "]";
  return out;
}

// An id whose metadata block can be read, restored: its name recorded, missing fields
// filled in, its name mapping written. No head, no event.
asio::awaitable<Result<Id>> restore_branch(const CreateBranchRequest& request, Metadata block) {
  const RepositoryRef& repository = request.repository;
  const std::string& name = request.name;
  std::string recorded;
  if (auto read = read_name(block)) recorded = std::move(*read);
  bool changed = false;
  if (recorded.empty()) {
    BREL_LOG_INFO(kBranchTarget, "Restoring branch with partial metadata as '{}' ({})", name, id_text(request.id));
  } else if (recorded == name) {
    BREL_LOG_INFO(kBranchTarget, "Restoring deleted branch '{}' ({})", name, id_text(request.id));
  } else {
    auto live = co_await resolve_branch_id(repository, recorded);
    if (live) {
      BREL_LOG_ERROR(kBranchTarget, "Branch ID {} already exists under name '{}'", id_text(request.id), recorded);
      co_return es::fail<es::BranchError>(es::BranchAlreadyExists{recorded});
    }
    BREL_LOG_INFO(kBranchTarget, "Restoring deleted branch '{}' as '{}' ({})", recorded, name, id_text(request.id));
  }
  if (recorded != name) {
    BREL_CO_CHECK_CTX(block.set_text("name", name), "Failed to update branch name metadata");
    changed = true;
  }
  BREL_CO_TRY(const bool patched, patch_metadata(block, request.category, request.creator, request.created));
  if (changed || patched) BREL_CO_CHECK(co_await store_branch_metadata(repository, request.id, std::move(block)));
  BREL_CO_CHECK(co_await store_name_to_id(repository, name, request.id));
  co_return request.id;
}

// Both parent checks run to their end; the first failure is the result.
asio::awaitable<Result<void>> check_parent(const CreateBranchRequest& request) {
  auto category = co_await validate_parent(request.repository, request.id, request.stack);
  auto default_branch = co_await validate_stack_parent(request.repository, request.stack);
  if (!category) co_return category;
  co_return default_branch;
}

// The id of the branch that holds `name`, for a forced re-creation.
asio::awaitable<Result<Id>> branch_holding(RepositoryRef repository, const std::string& name) {
  auto found = co_await resolve_branch_id(std::move(repository), name);
  if (found) co_return *found;
  auto error = std::move(found).error();
  es::Traced<es::BranchError> exists(es::BranchError(es::BranchAlreadyExists{name}), std::move(error.trace));
  exists.push_context("failed to resolve branch for force-recreate");
  co_return std::unexpected(std::move(exists));
}

}  // namespace

Id new_branch_id() {
  static std::mutex mutex;
  static std::uint64_t last_millis = 0;
  static std::uint16_t counter = 0;
  thread_local std::mt19937_64 rng{std::random_device{}()};

  std::uint64_t millis = util::unix_time_millis();
  std::uint16_t sequence = 0;
  {
    std::lock_guard lock(mutex);
    if (millis <= last_millis) {
      millis = last_millis;
      if (counter >= 0x0FFF) {
        ++millis;  // the counter of this millisecond is used up: borrow the next one
        sequence = static_cast<std::uint16_t>(rng() & 0x07FF);
      } else {
        sequence = static_cast<std::uint16_t>(counter + 1);
      }
    } else {
      // A new millisecond starts the counter at a random value in its lower half, so
      // that there is room to count up.
      sequence = static_cast<std::uint16_t>(rng() & 0x07FF);
    }
    last_millis = millis;
    counter = sequence;
  }
  Id id{};
  for (std::size_t i = 0; i < 6; ++i) id[i] = static_cast<std::uint8_t>(millis >> (40 - 8 * i));
  id[6] = static_cast<std::uint8_t>(0x70 | ((sequence >> 8) & 0x0F));  // version 7
  id[7] = static_cast<std::uint8_t>(sequence & 0xFF);
  const std::uint64_t random = rng();
  for (std::size_t i = 8; i < 16; ++i) id[i] = static_cast<std::uint8_t>(random >> (8 * (i - 8)));
  id[8] = static_cast<std::uint8_t>(0x80 | (id[8] & 0x3F));  // RFC variant
  return id;
}

Id branch_id_from_text(std::string_view text) {
  if (auto id = parse_id(text)) return *id;
  return new_branch_id();
}

asio::awaitable<Result<void>> validate_parent(RepositoryRef repository, Id branch,
                                              std::vector<BranchStackEntry> stack) {
  if (stack.empty()) co_return Result<void>{};
  const Id parent = stack.front().parent;
  if (is_zero(parent)) {
    BREL_LOG_ERROR(kBranchTarget, "Branch cannot have zero parent");
    co_return es::fail_message("Invalid parent");
  }
  if (parent == branch) {
    BREL_LOG_ERROR(kBranchTarget, "Branch cannot have itself as parent");
    co_return es::fail_message("Invalid parent");
  }
  auto metadata = co_await load_branch_metadata(std::move(repository), parent);
  if (!metadata) {
    // The parent's category cannot be known: a personal branch must not pass as a parent
    // because its records could not be read.
    BREL_LOG_WARN(kBranchTarget, "Could not get branch metadata to check for branch category, parent does not exist");
    co_return es::fail_message("Invalid parent");
  }
  auto category = read_category(*metadata);
  if (category && *category == kPersonal) {
    BREL_LOG_ERROR(kBranchTarget, "Branch cannot have a personal branch as parent");
    co_return es::fail_message("Invalid parent");
  }
  co_return Result<void>{};
}

asio::awaitable<Result<Id>> create_branch(CreateBranchRequest request) {
  const RepositoryRef repository = request.repository;
  const std::string& name = request.name;
  if (!is_valid_branch_name(name)) co_return es::fail_message("Invalid name");

  // A name that leads to a branch with metadata is taken.
  if (auto holder = co_await resolve_branch_id(repository, name)) {
    if (co_await load_branch_metadata_hash(repository, *holder)) {
      BREL_LOG_DEBUG(kBranchTarget, "Branch name {} already exists with ID {}", name, id_text(*holder));
      co_return es::fail<es::BranchError>(es::BranchAlreadyExists{name});
    }
    BREL_LOG_DEBUG(kBranchTarget, "Stale name mapping for {} -> {}, metadata missing", name, id_text(*holder));
  }

  // An id that already has a metadata block is restored.
  if (auto hash = co_await load_branch_metadata_hash(repository, request.id)) {
    if (auto block = co_await read_branch_metadata_block(repository, *hash))
      co_return co_await restore_branch(request, std::move(*block));
  }

  const Hash signature = request.stack.empty() ? Hash{} : request.stack.front().branch_point;
  BREL_CO_CHECK(co_await check_parent(request));

  if (!request.dry_run) {
    // The head must not exist yet: checked before anything is written, so that a losing
    // creator leaves no metadata or name mapping behind.
    auto head = co_await load_branch_record(repository, kHead, request.id);
    if (head && !is_zero(*head)) co_return es::fail<es::BranchError>(es::BranchAdvanced{});
    if (!head && !head.error().inner.is<es::BranchNotFound>()) co_return std::unexpected(std::move(head).error());

    BREL_LOG_DEBUG(kBranchTarget, "Creating branch {} {} with stack {} at signature {}", name, id_text(request.id),
                   stack_text(request.stack), hash_text(signature));
    Metadata metadata;
    BREL_CO_CHECK(populate_metadata(metadata, request.id, name, request.category, request.creator, request.created,
                                    request.stack));
    BREL_CO_CHECK(co_await store_branch_metadata(repository, request.id, std::move(metadata)));
    BREL_CO_CHECK(co_await store_name_to_id(repository, name, request.id));
    BREL_CO_CHECK(co_await store_branch_head(repository, request.id, Hash{}, signature, false));
  }
  if (!is_zero(signature) && request.on_created) request.on_created(CreatedBranch{name, signature, false});
  co_return request.id;
}

asio::awaitable<Result<void>> delete_local(RepositoryRef repository, instance::InstanceRepositoryRef instance,
                                           Id branch) {
  if (instance) {
    auto current = co_await instance::load_current_anchor(instance);
    if (current && current->context == branch)
      co_return es::fail<es::BranchError>(es::DeleteCurrent{id_text(branch)});
  }
  auto loaded = co_await load_branch_metadata(repository, branch);
  if (!loaded) co_return es::fail<es::BranchError>(es::BranchNotFound{id_text(branch)});
  const Metadata& metadata = *loaded;
  std::string name;
  if (auto read = read_name(metadata)) name = std::move(*read);
  const std::string shown = name.empty() ? id_text(branch) : name;

  if (auto protect = metadata.get_bool("protect"); protect && *protect)
    co_return es::fail<es::BranchError>(es::DeleteProtected{shown});

  const repository::MetadataRecordAccess access{repository->id, repository->records, repository->writable,
                                                repository->repository_remote};
  if (auto hash = co_await repository::load_repository_metadata(access)) {
    auto read = repository::read_repository_metadata(repository->content, *hash);
    auto record = co_await std::move(read);
    if (record && record->default_branch == branch) co_return es::fail<es::BranchError>(es::DeleteDefault{shown});
  }
  if (read_stack(metadata).empty()) co_return es::fail<es::BranchError>(es::DeleteDefault{shown});
  if (name.empty()) co_return es::fail<es::BranchError>(es::BranchNotFound{id_text(branch)});

  BREL_CO_TRY(const Id mapped, co_await resolve_branch_id(repository, name));
  if (mapped != branch) co_return es::fail<es::BranchError>(es::BranchNotFound{name});
  if (!repository->writable) co_return es::fail<es::BranchError>(es::WriteRequired{});

  const RecordKey key = name_key(kFamily, kNameToId, name);
  BREL_CO_CHECK_CTX(co_await repository->records->store(repository->id, key.key, Value{}, key.kind),
                    "Failed to delete name-to-id mapping");
  co_return Result<void>{};
}

asio::awaitable<Result<Id>> create(CreateRequest request) {
  const RepositoryRef repository = request.repository;
  auto loading = instance::load_anchor_states(request.instance, repository->content);
  BREL_CO_TRY_CTX(const instance::AnchorStates states, co_await std::move(loading),
                  "deserializing current and staged state");
  const Hash current = states.current->address();
  if (is_zero(current))
    co_return es::fail_message("Unable to create a branch without a previous revision, commit something first");

  const Id id = branch_id_from_text(request.id_text);
  const Id parent = states.branch;
  BREL_CO_TRY_CTX(const Metadata parent_metadata, co_await load_branch_metadata(repository, parent),
                  "loading parent branch metadata");
  std::vector<BranchStackEntry> stack = read_stack(parent_metadata);
  stack.insert(stack.begin(), BranchStackEntry{current, parent});

  CreateBranchRequest attempt{repository, id,          request.name, request.category, request.creator,
                              util::unix_time_millis(), stack,     false,        request.on_created};
  auto created = co_await create_branch(attempt);
  if (!created) {
    if (!created.error().inner.is<es::BranchAlreadyExists>()) {
      auto error = std::move(created).error();
      error.push_context("creating branch");
      co_return std::unexpected(std::move(error));
    }
    if (!request.force) co_return es::fail<es::BranchError>(es::BranchAlreadyExists{request.name});

    // Forced: the branch holding the name goes first, locally and then on the server; a
    // delete that is refused or fails ends the operation, so that a protected, current or
    // default branch is never deleted on the server behind a refused local delete.
    BREL_CO_TRY(const Id holder, co_await branch_holding(repository, request.name));
    auto deleted = co_await delete_local(repository, request.instance, holder);
    if (!deleted) {
      BREL_LOG_DEBUG(kCreateTarget, "Failed to delete existing local branch: {}", deleted.error().to_string());
      auto error = std::move(deleted).error();
      error.push_context("deleting existing branch for force-recreate");
      co_return std::unexpected(std::move(error));
    }
    if (request.remote_delete) {
      auto removing = request.remote_delete->delete_branch(repository->id, holder);
      BREL_CO_CHECK_CTX(co_await std::move(removing), "deleting existing branch on remote for force-recreate");
    }
    attempt.created = util::unix_time_millis();
    auto retried = co_await create_branch(attempt);
    if (!retried) {
      auto error = std::move(retried).error();
      error.push_context("retrying branch creation after delete");
      co_return std::unexpected(std::move(error));
    }
  }

  if (states.staged) {
    auto staging = instance::store_staged_anchor(request.instance, states.staged->address());
    BREL_CO_CHECK_CTX(co_await std::move(staging), "storing staged anchor");
  }
  auto branching = instance::store_current_anchor_branch(request.instance, id);
  BREL_CO_CHECK_CTX(co_await std::move(branching), "storing current anchor branch");
  auto anchoring = instance::store_current_anchor(request.instance, current);
  BREL_CO_CHECK_CTX(co_await std::move(anchoring), "storing current anchor");
  co_return id;
}

}  // namespace brel_revision::branch
