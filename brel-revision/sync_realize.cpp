#include "brel-revision/sync_realize.h"

#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "brel-base/log.h"

namespace brel_revision::sync {

namespace es = brel_error_set;

namespace {

template <class E>
es::Traced<RealizeError> internal_fs_error(es::Traced<E> error,
                                           std::source_location loc = std::source_location::current()) {
  return es::Traced<RealizeError>::from_source(std::move(error), "Failed during internal filesystem operation", loc);
}

template <class E>
es::Traced<RealizeError> with_context(es::Traced<E> error, std::string_view message,
                                      std::source_location loc = std::source_location::current()) {
  return es::convert<RealizeError>(std::move(error), es::Location::at(loc, message));
}

asio::awaitable<RealizeResult<fs::FilesystemProviderRef>> start(const fs::FilesystemProviderFactoryRef& factory) {
  auto starting = factory->start_operation();
  auto started = co_await std::move(starting);
  if (!started) {
    co_return std::unexpected(
        internal_fs_error(with_context(std::move(started.error()), "Failed to start filesystem operation")));
  }
  co_return std::move(*started);
}

asio::awaitable<RealizeResult<void>> finish(const fs::FilesystemProviderRef& provider, bool thaw) {
  auto finishing = provider->finalize(thaw);
  auto finished = co_await std::move(finishing);
  if (!finished) {
    co_return std::unexpected(
        internal_fs_error(with_context(std::move(finished.error()), "Failed to finish filesystem operation")));
  }
  co_return RealizeResult<void>{};
}

asio::awaitable<RealizeResult<fs::realize::FileMtimeQueue>> update_inside(const UpdateRequest& r,
                                                                          fs::FilesystemProviderRef provider) {
  auto settings = std::make_shared<state::DiffSettings>();
  settings->filter = r.filter;
  auto diffing = state::collect_diff(state::StatePair{r.repository, r.current, r.repository, r.target}, std::nullopt,
                                     settings);
  auto diff = co_await std::move(diffing);
  if (!diff) {
    co_return std::unexpected(
        with_context(std::move(diff.error()), "Failed to calculate delta changes between states"));
  }
  auto changes = std::make_shared<const std::vector<state::DiffEntry>>(std::move(*diff));

  auto context = std::make_shared<realize::VerifyContext>();
  context->repository = r.repository;
  context->current = r.current;
  context->provider = provider;
  context->mtime_records = r.mtime_records;
  context->filter = r.filter;
  context->keep_local = r.keep_local;
  context->force = r.force;
  context->dry_run = r.dry_run;
  auto verifying = realize::verify_changes(changes, context);
  BREL_CO_TRY(auto verified, co_await std::move(verifying));

  realize::RealizeRequest request;
  request.repository = r.repository;
  request.provider = provider;
  request.changes = std::move(verified);
  request.filter = r.filter;
  request.mtime_records = r.mtime_records;
  request.progress = r.progress;
  request.events = r.events;
  request.skip_working_tree = r.dry_run;
  auto realizing = realize::realize(std::move(request));
  BREL_CO_CHECK(co_await std::move(realizing));
  co_return fs::realize::FileMtimeQueue{};
}

}  // namespace

asio::awaitable<void> remove_conflict_files(fs::FilesystemProviderRef provider, util::path::SharedNodePath path) {
  for (std::string_view suffix : kConflictSuffixes) {
    std::string side(path.as_str());
    side += suffix;
    auto removing = provider->remove(util::path::SharedNodePath::from_text(side));
    auto removed = co_await std::move(removing);
    (void)removed;  // a missing side file is the normal case
  }
}

asio::awaitable<RealizeResult<RealizeChangesResult>> realize_changes(RealizeChangesRequest request) {
  auto starting = start(request.factory);
  BREL_CO_TRY(auto provider, co_await std::move(starting));

  realize::RealizeRequest r;
  r.repository = request.repository;
  r.provider = provider;
  r.changes = request.changes;
  r.staged = request.state;
  r.filter = request.filter;
  r.mtime_records = request.mtime_records;
  r.progress = request.progress;
  r.events = request.events;
  r.skip_working_tree = request.state_only;
  r.stage_merge = request.merge_marks;
  auto realizing = realize::realize(std::move(r));
  auto realized = co_await std::move(realizing);

  RealizeChangesResult result{provider->take_file_mtimes()};
  auto finishing = finish(provider, !request.state_only);
  auto finished = co_await std::move(finishing);
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  if (!realized) co_return std::unexpected(std::move(realized.error()));
  co_return result;
}

asio::awaitable<RealizeResult<fs::realize::FileMtimeQueue>> update_working_tree(UpdateRequest request) {
  auto starting = start(request.factory);
  BREL_CO_TRY(auto provider, co_await std::move(starting));

  auto updating = update_inside(request, provider);
  auto updated = co_await std::move(updating);
  fs::realize::FileMtimeQueue written = provider->take_file_mtimes();

  auto finishing = finish(provider, true);
  auto finished = co_await std::move(finishing);
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return written;
}

}  // namespace brel_revision::sync
