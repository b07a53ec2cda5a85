#include "brel-revision/repository/create.h"

#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "brel-base/log.h"
#include "brel-io/blocking.h"
#include "brel-revision/branch.h"
#include "brel-revision/branch_create.h"
#include "brel-revision/instance_anchor.h"
#include "brel-revision/instance_registry.h"
#include "brel-revision/repository/config.h"
#include "brel-revision/repository/stores.h"
#include "brel-revision/shared_store_tasks.h"
#include "brel-revision/util/time.h"

namespace brel_revision::repository {

namespace es = brel_error_set;

namespace {

// What a creation made, so that a failure can take it back.
struct CreatedPaths {
  std::filesystem::path dot_dir;
  std::optional<std::filesystem::path> top_created_dir;  // the highest directory this call made
  std::vector<std::filesystem::path> new_entries;        // files and store directories it made
  bool memory_cached = false;
};

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// The highest directory on the way to `dir` that does not exist yet.
std::optional<std::filesystem::path> first_missing(const std::filesystem::path& dir) {
  std::optional<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty() && !path_exists(p); p = p.parent_path()) {
    missing = p;
    if (p == p.parent_path()) break;
  }
  return missing;
}

void roll_back(const CreatedPaths& created) {
  std::error_code ec;
  if (created.top_created_dir) {
    std::filesystem::remove_all(*created.top_created_dir, ec);
  } else {
    for (const auto& entry : created.new_entries) std::filesystem::remove_all(entry, ec);
  }
  if (ec) BREL_LOG_WARN(kLogTarget, "Failed to remove a partly created repository: {}", ec.message());
}

brel_io::IoResult<void> write_raw(const std::filesystem::path& path, const Id& bytes) {
  return brel_io::write_file(*brel_io::default_file_system(), path, std::as_bytes(std::span(bytes)), true);
}

// Every step but the removal of what was made on failure.
asio::awaitable<ApiResult<RepositoryRef>> create_steps(RepositoryCreateRequest& request, const OpenOptions& options,
                                                       CreatedPaths& created) {
  const std::filesystem::path& dot_dir = created.dot_dir;
  const Id instance_id = new_instance_id();

  auto make_dirs = [dot_dir, &created]() -> brel_io::IoResult<void> {
    created.top_created_dir = first_missing(dot_dir);
    for (std::string_view name : {kIdFile, kInstanceFile, kConfigFile, std::string_view("config.toml.tmp"),
                                  std::string_view("config.toml.lock"), std::string_view("immutable"),
                                  std::string_view("mutable")}) {
      if (!path_exists(dot_dir / name)) created.new_entries.push_back(dot_dir / name);
    }
    return brel_io::create_dirs(*brel_io::default_file_system(), dot_dir);
  };
  auto made = co_await brel_io::detail::run_blocking(std::move(make_dirs));
  if (!made) {
    co_return std::unexpected(es::Traced<es::ApiError>::from_source(
        std::move(made.error()),
        fmt::format("Failed to create repository, unable to create directory {}", dot_dir.native())));
  }

  auto write_ids = [dot_dir, id = request.repository_id, instance_id]() -> std::pair<int, brel_io::IoResult<void>> {
    if (auto r = write_raw(dot_dir / kIdFile, id); !r) return {0, std::move(r)};
    return {1, write_raw(dot_dir / kInstanceFile, instance_id)};
  };
  auto [step, ids_written] = co_await brel_io::detail::run_blocking(std::move(write_ids));
  if (!ids_written) {
    const std::string message =
        step == 0 ? fmt::format("Failed to write local repository state in created tracking directory {}",
                                (dot_dir / kIdFile).native())
                  : std::string("Failed to write local repository state: failed to write instance ID");
    co_return std::unexpected(es::Traced<es::ApiError>::from_source(std::move(ids_written.error()), message));
  }

  StorePair stores;
  if (request.memory_only || options.in_memory) {
    BREL_CO_TRY(stores, co_await create_memory_stores());
    if (!request.memory_only) {
      cache_memory_stores(dot_dir, stores);
      created.memory_cached = true;
    }
  } else {
    // A configuration that asks for a shared store gets one made when it is missing.
    auto preparing = shared_store::prepare_for_new_repository(request.config, request.working_directory.native());
    if (auto prepared = co_await std::move(preparing); !prepared) {
      co_return std::unexpected(es::convert<es::ApiError>(
          std::move(prepared.error()), es::Location::at(std::source_location::current(), "Failed to create shared store")));
    }
    BREL_CO_TRY(stores.immutable_store, co_await open_immutable_store({}, dot_dir, request.config, true));
    BREL_CO_TRY(stores.mutable_store, co_await open_mutable_store(dot_dir, stores.immutable_store, request.config));
  }

  auto built = std::make_shared<Repository>(
      Repository::make(RepositoryContext{request.working_directory, dot_dir}, stores.immutable_store,
                       stores.mutable_store, request.repository_id, instance_id, NoRemoteState{}));
  built->write_access = request.write_token;
  RepositoryRef repository = built;

  auto registering = instance::register_instance(instance_access(*repository),
                                                 request.working_directory.native(), instance_id);
  BREL_CO_CHECK_CTX(co_await std::move(registering), "Failed to create local store");

  auto branches = branch_access(*repository);
  auto finding = branch::resolve_branch_name(branches, request.branch_name);
  if (!co_await std::move(finding)) {
    // The first branch is made as every other branch is.
    branch::CreateBranchRequest first;
    first.repository = branches;
    first.id = request.branch_id;
    first.name = request.branch_name;
    first.creator = request.config.identity.value_or("");
    first.created = util::unix_time_millis();
    auto creating = branch::create_branch(std::move(first));
    BREL_CO_CHECK_CTX(co_await std::move(creating), "Failed to create branch");
  }

  auto anchoring = instance::store_current_anchor_branch(instance_access(*repository), request.branch_id);
  BREL_CO_CHECK_CTX(co_await std::move(anchoring), "Failed to serialize repository anchor");

  auto saving = save_config(dot_dir / kConfigFile, request.config);
  BREL_CO_CHECK(co_await std::move(saving));

  if (request.finish) BREL_CO_CHECK(co_await request.finish(repository));

  auto flushing = request.flush ? request.flush(repository) : flush_stores(repository, true);
  BREL_CO_CHECK(co_await std::move(flushing));
  co_return repository;
}

}  // namespace

asio::awaitable<ApiResult<RepositoryRef>> create_on_disk(RepositoryCreateRequest request, OpenOptions options) {
  BREL_CO_CHECK(require_utf8_path(request.working_directory));
  if (request.config.vfs && request.config.vfs->vfs_type == util::config::VfsType::Zuvi)
    co_return es::fail_message("Attempting to create an ZUVI instance outside the service");

  CreatedPaths created;
  created.dot_dir = request.working_directory / kDotDirName;
  auto steps = create_steps(request, options, created);
  auto result = co_await std::move(steps);
  if (result) co_return result;
  // The stores the failed steps opened are closed by now (their last holders are gone), so
  // their files can go.
  if (created.memory_cached) cache_memory_stores(created.dot_dir, {});
  auto undo = [created] {
    roll_back(created);
    return 0;
  };
  co_await brel_io::detail::run_blocking(std::move(undo));
  co_return result;
}

}  // namespace brel_revision::repository
