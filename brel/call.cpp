#include "brel/call.h"

#include <system_error>

#include "brel-base/log.h"
#include "brel-base/runtime.h"
#include "brel-error-set/detail.h"
#include "brel-error-set/traced.h"
#include "brel/interface.h"

namespace brel::call {

namespace es = brel_error_set;
namespace fs = std::filesystem;
namespace rt = brel_base::runtime;

fs::path resolve_repository_path(const runtime::Globals& globals) {
  const fs::path given(std::string(globals.text(&BrelGlobals::repository_path)));
  if (given.is_absolute()) return given.lexically_normal();
  const auto working = globals.text(&BrelGlobals::working_directory);
  fs::path base;
  if (!working.empty()) {
    base = fs::path(std::string(working));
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
  fs::path joined = given.empty() ? base : base / given;
  joined = joined.lexically_normal();
  // "a/" normalises to "a/": drop the trailing separator so the text names the directory.
  auto text = joined.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

std::optional<fs::path> find_dot_dir(const fs::path& repository) {
  std::error_code ec;
  auto earlier = repository / ".yoz";
  if (fs::is_directory(earlier, ec)) return earlier;
  return repository / ".brel";
}

std::shared_ptr<runtime::ExecutionContext> without_repository(runtime::Globals globals,
                                                              std::optional<callback::EventSink> sink) {
  return runtime::ExecutionContext::make(std::move(globals), relay::Relay(std::move(sink)));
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
  auto context = runtime::ExecutionContext::make(std::move(globals), relay::Relay(std::move(sink)));

  auto dot_dir = find_dot_dir(repository);
  if (!dot_dir) co_return std::int32_t{4};  // dropping the context closes the stream: only the end event
  std::error_code ec;
  if (!fs::is_directory(*dot_dir, ec)) {
    es::Traced<es::RepositoryNotFound> error(es::RepositoryNotFound{repository.native()},
                                             es::Trace::starting_with(es::Location("call", 239, 19)));
    co_return co_await finish(std::move(context), es::error_detail(error));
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
