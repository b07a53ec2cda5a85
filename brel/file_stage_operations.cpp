// File staging: brel_file_stage (the listed paths' working-tree changes into the staged
// state) and brel_file_stage_move (a move already made on disk recorded as a move of the
// node). Both run under the repository's write token.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brel-revision/stage_files.h"
#include "brel/c_text.h"
#include "brel/error_detail.h"
#include "brel/events.h"
#include "brel/execution_context.h"
#include "brel/operation_bodies.h"
#include "brel/operation_frame.h"

namespace brel::operations {

namespace rp = brel_revision::repository;
namespace sg = brel_revision::stage;
namespace fst = brel_revision::file_stage;

namespace {

BrelFileStageCountData count_record(const sg::StageCountData& d) {
  return BrelFileStageCountData{d.directory_modify, d.directory_add, d.directory_delete, d.directory_move,
                                d.file_modify,      d.file_add,      d.file_delete,      d.file_move,
                                d.total};
}


// Staging's reports as the call's events (kinds 103 to 107 and 132). Texts live in a
// buffer the relay keeps until the host's function has returned.
class ContextStageEvents final : public sg::StageEvents {
 public:
  explicit ContextStageEvents(std::shared_ptr<runtime::ExecutionContext> context) : context_(std::move(context)) {}

  void begin(std::uint64_t path_count) override {
    BrelEvent e = events::make(BREL_EVENT_FILE_STAGE_BEGIN);
    e.data.file_stage_begin.path_count = path_count;
    context_->send_event(e);
  }
  void path_ignore(std::string_view path) override {
    auto text = std::make_shared<const std::string>(path);
    BrelEvent e = events::make(BREL_EVENT_PATH_IGNORE);
    e.data.path_ignore.path = c_text(*text);
    context_->send_event_with_buffer(e, text);
  }
  void file(const sg::StageFileEvent& event) override {
    auto texts = std::make_shared<const sg::StageFileEvent>(event);
    BrelEvent e = events::make(BREL_EVENT_FILE_STAGE_FILE);
    e.data.file_stage_file.from_path = texts->from_path ? c_text(*texts->from_path) : BrelText{nullptr, 0};
    e.data.file_stage_file.path = c_text(texts->path);
    e.data.file_stage_file.action = static_cast<std::uint32_t>(event.action);
    context_->send_event_with_buffer(e, texts);
  }
  void progress(const sg::StageCountData& count) override {
    BrelEvent e = events::make(BREL_EVENT_FILE_STAGE_PROGRESS);
    e.data.file_stage_progress.count = count_record(count);
    context_->send_event(e);
  }
  void end(const sg::StageCountData& count) override {
    BrelEvent e = events::make(BREL_EVENT_FILE_STAGE_END);
    e.data.file_stage_end.count = count_record(count);
    context_->send_event(e);
  }
  void revision(const sg::Id& repository, const sg::Hash& revision) override {
    BrelEvent e = events::make(BREL_EVENT_FILE_STAGE_REVISION);
    std::memcpy(e.data.file_stage_revision.repository, repository.data(), repository.size());
    std::memcpy(e.data.file_stage_revision.revision, revision.data(), revision.size());
    context_->send_event(e);
  }

 private:
  std::shared_ptr<runtime::ExecutionContext> context_;
};

struct CallOptions {
  bool dry_run = false;
  bool force = false;
  sg::StageEventsRef events;
};

CallOptions call_options() {
  CallOptions out;
  if (auto context = runtime::ExecutionContext::try_current()) {
    out.dry_run = context->globals()->dry_run != 0;
    out.force = context->globals()->force != 0;
    out.events = std::make_shared<ContextStageEvents>(std::move(context));
  }
  return out;
}

asio::awaitable<BrelErrorDetail> stage_work(rp::RepositoryRef repository, std::vector<std::string> paths,
                                            std::uint32_t case_change, bool scan) {
  const CallOptions options = call_options();
  fst::FileStageRequest request;
  request.paths = std::move(paths);
  request.working_directory = call::working_directory();
  request.options.case_change = sg::case_change_from(case_change);
  request.options.scan = scan;
  request.dry_run = options.dry_run;
  request.force = options.force;
  request.events = options.events;
  request.mtime_records = call::mtime_records(*repository);
  request.repository = std::move(repository);
  auto staging = fst::stage_files(std::move(request));
  auto staged = co_await std::move(staging);
  if (!staged) co_return error_detail::error_detail(staged.error());
  co_return error_detail::success_error_detail();
}

asio::awaitable<BrelErrorDetail> stage_move_work(rp::RepositoryRef repository, std::string from, std::string to) {
  const CallOptions options = call_options();
  fst::StageMoveRequest request{std::move(repository), std::move(from), std::move(to), call::working_directory(),
                                options.dry_run, options.force, options.events};
  auto moving = fst::stage_move(std::move(request));
  auto moved = co_await std::move(moving);
  if (!moved) co_return error_detail::error_detail(moved.error());
  co_return error_detail::success_error_detail();
}


}  // namespace

asio::awaitable<std::int32_t> OperationBody<BrelFileStageArgs>::run(
    call_delegation::CallInput<BrelFileStageArgs> input) {
  const BrelFileStageArgs& args = input.args.get();
  std::vector<std::string> paths;
  paths.reserve(args.paths.len);
  std::string shown;
  for (std::uint64_t i = 0; i < args.paths.len; ++i) {
    paths.push_back(text_of(args.paths.ptr[i]));
    shown += fmt::format("{}{:?}", i == 0 ? "" : ", ", paths.back());
  }
  const std::uint32_t case_change = args.case_change;
  const bool scan = args.scan != 0;
  std::string arguments =
      fmt::format("BrelFileStageArgs {{ paths: [{}], case_change: {}, scan: {} }}", shown, case_change, scan);
  call::RepositoryOperation operation{
      "brel::file::stage", std::move(arguments), true,
      [paths = std::move(paths), case_change, scan](rp::RepositoryRef repository) {
        return stage_work(std::move(repository), paths, case_change, scan);
      }};
  auto running = call::run_repository_operation(std::move(input.globals), std::move(input.sink),
                                                std::move(operation));
  co_return co_await std::move(running);
}

asio::awaitable<std::int32_t> OperationBody<BrelFileStageMoveArgs>::run(
    call_delegation::CallInput<BrelFileStageMoveArgs> input) {
  std::string from = text_of(input.args->from_path);
  std::string to = text_of(input.args->to_path);
  std::string arguments = fmt::format("BrelFileStageMoveArgs {{ from_path: {:?}, to_path: {:?} }}", from, to);
  call::RepositoryOperation operation{
      "brel::file::stage_move", std::move(arguments), true,
      [from = std::move(from), to = std::move(to)](rp::RepositoryRef repository) {
        return stage_move_work(std::move(repository), from, to);
      }};
  auto running = call::run_repository_operation(std::move(input.globals), std::move(input.sink),
                                                std::move(operation));
  co_return co_await std::move(running);
}

}  // namespace brel::operations
