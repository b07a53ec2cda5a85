#include "brel/operation_frame.h"

#include <chrono>
#include <mutex>
#include <utility>
#include <variant>

#include "brel-base/log.h"
#include "brel-base/runtime.h"
#include "brel-revision/filter.h"
#include "brel-revision/os_listing.h"
#include "brel-revision/repository/hand_back.h"
#include "brel-revision/repository/open.h"
#include "brel-revision/repository/write_token.h"
#include "brel/c_text.h"
#include "brel/error_detail.h"
#include "brel/events.h"
#include "brel/remote/service_process.h"

namespace brel::call {

namespace rp = brel_revision::repository;

namespace {

constexpr std::string_view kSpanTarget = "brel::util";

// Steps 1 to 5 of the local task (operation_frame.h); the result is completed by run_local.
asio::awaitable<BrelErrorDetail> repository_task(std::filesystem::path repository_path,
                                                 std::optional<rp::write_token::WriteGuardRef> token,
                                                 RepositoryOperation operation) {
  const CommandSpan span(operation.span, operation.arguments);
  const auto context = runtime::ExecutionContext::current();
  const rp::DiskAccess access = operation.no_store_access ? rp::DiskAccess::None
                                : token                     ? rp::DiskAccess::Write
                                                            : rp::DiskAccess::Read;
  auto opening = rp::open_local(std::move(repository_path), access, std::move(token), open_options(context->globals()));
  auto opened = co_await std::move(opening);

  BrelErrorDetail result = brel::error_detail::success_error_detail();
  std::weak_ptr<const rp::Repository> handed_back;
  if (!opened) {
    result = brel::error_detail::error_detail(opened.error());
  } else {
    rp::RepositoryRef repository = std::move(*opened);
    auto working = operation.work(repository);
    result = co_await std::move(working);
    if (repository->writable()) {
      // A call that may have moved a branch head or an anchor hands its records to the
      // stores' files before it reports: a process killed after the call returned keeps
      // them. Whether they are synced to the disk stays with the call's setting.
      const bool sync = context->globals()->sync_data != 0;
      auto flushing = rp::flush_stores(repository, sync);
      auto flushed = co_await std::move(flushing);
      if (!flushed && result.error_code == 0) result = brel::error_detail::error_detail(flushed.error());
    }
    auto handing = acquire_repository(std::move(repository));
    handed_back = co_await std::move(handing);
  }
  release_repository(handed_back);
  span.finish();
  co_return result;
}

asio::awaitable<BrelErrorDetail> plain_task(std::string_view name, std::string arguments,
                                            std::function<asio::awaitable<BrelErrorDetail>()> work) {
  const CommandSpan span(name, arguments);
  auto working = work();
  BrelErrorDetail result = co_await std::move(working);
  span.finish();
  co_return result;
}

}  // namespace

rp::OpenOptions open_options(const runtime::Globals& globals) {
  rp::OpenOptions options;
  // The identity may have been read from a token whose signature nobody checked (frame.h):
  // it only selects stored tokens and cached connections, and grants nothing by itself.
  options.identity = std::string(globals.text(&BrelGlobals::identity));
  options.offline = globals->offline != 0;
  options.local = globals->local != 0;
  options.no_gc = globals->no_gc != 0;
  options.dry_run = globals->dry_run != 0;
  options.in_memory = globals->in_memory != 0;
  options.cache = globals->cache != 0;
  return options;
}

std::shared_ptr<const brel_revision::state::FileMtimeRecords> mtime_records(const rp::Repository& repository) {
  if (!repository.mutable_store) return nullptr;
  auto records = std::make_shared<brel_revision::state::FileMtimeRecords>();
  records->store = repository.mutable_store;
  records->partition = repository.root_repository_id;
  records->instance = repository.instance_id;
  // A dry run writes nothing, time records neither.
  auto context = runtime::ExecutionContext::try_current();
  records->writable = repository.writable() && !(context && context->globals()->dry_run != 0);
  if (auto dot = repository.repository_path()) records->dot_dir = *dot;
  return records;
}

std::string working_directory() {
  auto context = runtime::ExecutionContext::try_current();
  if (!context) return {};
  return std::string(context->globals().text(&BrelGlobals::working_directory));
}

CommandSpan::CommandSpan(std::string_view name, std::string_view arguments)
    : name_(name), start_(std::chrono::steady_clock::now()) {
  BREL_LOG_DEBUG(kSpanTarget, "Executing command: {} {}", name_, brel_version());
  BREL_LOG_DEBUG(kSpanTarget, "Command arguments: {}", arguments);
}

void CommandSpan::finish() const {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
  BREL_LOG_DEBUG(kSpanTarget, "Finished command: {} ({:.2f}s)", name_, elapsed.count());
}

asio::awaitable<std::weak_ptr<const rp::Repository>> acquire_repository(rp::RepositoryRef repository) {
  // TODO(#51): a connected remote ends the call's session (keyed by the repository id and
  // the call's correlation id) here; the connection keeps no sessions yet.
  const auto context = runtime::ExecutionContext::try_current();
  const bool sync = context && context->globals()->sync_data != 0;
  rp::hand_back::spawn_background_flush(repository, sync);
  if (context && context->globals()->store_keep_alive != 0) {
    rp::hand_back::spawn_store_keep_alive(
        repository, rp::hand_back::keep_alive_duration(context->globals()->store_keep_alive_seconds));
  }
  std::weak_ptr<const rp::Repository> weak = repository;
  repository.reset();
  co_return weak;
}

namespace {

// The working-tree walks report the paths their listings pass over (pathIgnore) and the
// paths the repository's filters keep out (filterExclude) to whichever call runs them.
void send_path_ignore(std::string_view path) {
  auto context = runtime::ExecutionContext::try_current();
  if (!context) return;
  auto text = std::make_shared<const std::string>(path);
  BrelEvent e = events::make(BREL_EVENT_PATH_IGNORE);
  e.data.path_ignore.path = operations::c_text(*text);
  context->send_event_with_buffer(e, text);
}

void send_filter_exclude(brel_revision::filter::FilterReason reason, std::string_view path) {
  auto context = runtime::ExecutionContext::try_current();
  if (!context) return;
  auto text = std::make_shared<const std::string>(path);
  BrelEvent e = events::make(BREL_EVENT_FILTER_EXCLUDE);
  e.data.filter_exclude.reason = static_cast<std::uint8_t>(reason);
  e.data.filter_exclude.path = operations::c_text(*text);
  context->send_event_with_buffer(e, text);
}

}  // namespace

void install_walk_reporters() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    brel_revision::os_listing::set_path_ignore_reporter(&send_path_ignore);
    brel_revision::filter::set_exclude_reporter(&send_filter_exclude);
  });
}

asio::awaitable<std::int32_t> run_repository_operation(runtime::Globals globals,
                                                       std::optional<callback::EventSink> sink,
                                                       RepositoryOperation operation) {
  install_walk_reporters();
  auto settled = co_await with_repository(std::move(globals), std::move(sink));
  if (auto* status = std::get_if<std::int32_t>(&settled)) co_return *status;
  auto call = std::move(std::get<RepositoryCall>(settled));

  // Held here, not only by the task's repository handle, so that the next writer starts
  // after this call's complete and end events.
  std::optional<rp::write_token::WriteGuardRef> token;
  if (operation.write_token) {
    auto acquiring = rp::acquire_write_token(call.repository);
    token = co_await std::move(acquiring);
  }
  auto task = repository_task(call.repository, token, std::move(operation));
  const std::int32_t status = co_await run_local(std::move(call.context), std::move(task));
  token.reset();
  co_return status;
}

asio::awaitable<std::int32_t> run_plain_operation(runtime::Globals globals, std::optional<callback::EventSink> sink,
                                                  std::string_view span, std::string arguments,
                                                  std::function<asio::awaitable<BrelErrorDetail>()> work) {
  auto context = without_repository(std::move(globals), std::move(sink));
  auto task = plain_task(span, std::move(arguments), std::move(work));
  co_return co_await run_local(std::move(context), std::move(task));
}

namespace {
struct RemotePathSlot {
  std::mutex mutex;
  RemotePath path;
};
RemotePathSlot& remote_path_slot() {
  static auto* slot = new RemotePathSlot();
  return *slot;
}
}  // namespace

void set_remote_path(RemotePath path) {
  std::lock_guard guard(remote_path_slot().mutex);
  remote_path_slot().path = std::move(path);
}

asio::awaitable<std::optional<std::int32_t>> try_remote(const RemoteCommand& command, runtime::Globals& globals,
                                                        std::optional<callback::EventSink>& sink) {
  if (!remote::service_process::use_service()) co_return std::nullopt;
  RemotePath path;
  {
    std::lock_guard guard(remote_path_slot().mutex);
    path = remote_path_slot().path;
  }
  if (!path) co_return std::nullopt;
  auto sending = path(RemoteCommand{command.variant, command.fields}, std::move(globals), std::move(sink));
  co_return co_await std::move(sending);
}

}  // namespace brel::call
