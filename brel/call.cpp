#include "brel/call.h"

#include <string>
#include <string_view>
#include <system_error>

#include "brel-base/log.h"
#include "brel-base/runtime.h"
#include "brel-error-set/traced.h"
#include "brel-revision/repository/config.h"
#include "brel/commit_stats_call.h"
#include "brel/error_detail.h"
#include "brel/interface.h"

namespace brel::call {

namespace es = brel_error_set;
namespace fs = std::filesystem;
namespace rt = brel_base::runtime;

namespace {

// The path without "." components, repeated separators or a trailing separator: what the
// system resolves the same way whatever the directories are. ".." stays: after a symbolic
// link it names the parent of the link's target, which only the system knows.
fs::path without_dot_components(const fs::path& path) {
  std::string out;
  const std::string& text = path.native();
  std::size_t i = 0;
  if (!text.empty() && text[0] == '/') {
    out = "/";
    i = 1;
  }
  while (i <= text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string::npos) end = text.size();
    const std::string_view piece(text.data() + i, end - i);
    if (!piece.empty() && piece != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += piece;
    }
    i = end + 1;
  }
  if (out.empty()) out = ".";
  return fs::path(out);
}

}  // namespace

fs::path resolve_repository_path(std::string_view repository_path, std::string_view working_directory) {
  // An absolute path is the host's own text; nothing is resolved by hand.
  const fs::path given{std::string(repository_path)};
  if (given.is_absolute()) return given;
  fs::path base;
  if (!working_directory.empty()) {
    base = fs::path(std::string(working_directory));
    if (base.is_relative()) {
      std::error_code ec;
      auto cwd = fs::current_path(ec);
      if (ec) return given;
      base = cwd / base;
    }
  } else {
    std::error_code ec;
    base = fs::current_path(ec);
    if (ec) return given;
  }
  return without_dot_components(given.empty() ? base : base / given);
}

fs::path resolve_repository_path(const runtime::Globals& globals) {
  return resolve_repository_path(globals.text(&BrelGlobals::repository_path),
                                 globals.text(&BrelGlobals::working_directory));
}

std::optional<fs::path> find_dot_dir(const fs::path& repository) {
  return brel_revision::repository::find_dot_dir(repository);
}

namespace {
// Every call context is made here: from the first one on, the revision layer's commit
// statistics reach the running call.
std::shared_ptr<runtime::ExecutionContext> make_context(runtime::Globals globals,
                                                        std::optional<callback::EventSink> sink) {
  brel_revision::commit_stats::install_call_access(commit_stats_call::access());
  return runtime::ExecutionContext::make(std::move(globals), relay::Relay(std::move(sink)));
}
}  // namespace

std::shared_ptr<runtime::ExecutionContext> without_repository(runtime::Globals globals,
                                                              std::optional<callback::EventSink> sink) {
  return make_context(std::move(globals), std::move(sink));
}

namespace {
asio::awaitable<std::int32_t> finish_in_scope(std::shared_ptr<runtime::ExecutionContext> context,
                                              BrelErrorDetail result) {
  co_return co_await context->relay().finish(result);
}
}  // namespace

asio::awaitable<std::int32_t> finish(std::shared_ptr<runtime::ExecutionContext> context, BrelErrorDetail result) {
  auto scope = runtime::ExecutionContext::as_task_context(context);
  auto task = finish_in_scope(std::move(context), result);
  co_return co_await rt::with_context(std::move(scope), std::move(task));
}

asio::awaitable<std::int32_t> run_local(std::shared_ptr<runtime::ExecutionContext> context,
                                        asio::awaitable<BrelErrorDetail> task) {
  auto scope = runtime::ExecutionContext::as_task_context(context);
  BrelErrorDetail result = co_await rt::with_context(std::move(scope), std::move(task));
  co_return co_await context->relay().finish(result);
}

asio::awaitable<std::variant<RepositoryCall, std::int32_t>> with_repository(runtime::Globals globals,
                                                                          std::optional<callback::EventSink> sink) {
  const fs::path repository = resolve_repository_path(globals);
  globals.replace_text(&BrelGlobals::repository_path,
                       interface::OwnedText(interface::to_c_string(repository.native())));
  auto context = make_context(std::move(globals), std::move(sink));

  auto dot_dir = find_dot_dir(repository);
  if (!dot_dir) co_return std::int32_t{4};  // dropping the context closes the stream: only the end event
  std::error_code ec;
  if (!fs::is_directory(*dot_dir, ec)) {
    es::Traced<es::RepositoryNotFound> error(es::RepositoryNotFound{repository.native()},
                                             es::Trace::starting_with(es::Location::here()));
    co_return co_await finish(std::move(context), brel::error_detail::error_detail(error));
  }
  co_return RepositoryCall{repository, std::move(context)};
}

void warn_repository_still_held() {
  BREL_LOG_WARN("brel::call", "Repository has strong reference remaining after completion");
}

void fill_working_directory(runtime::Globals& globals) {
  if (globals->working_directory.len != 0) return;
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return;
  globals.replace_text(&BrelGlobals::working_directory, interface::OwnedText(interface::to_c_string(cwd.native())));
}

}  // namespace brel::call
