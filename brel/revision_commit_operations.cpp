// brel_revision_commit: the staged changes of the working tree become a new revision of
// its current branch. Runs under the repository's write token.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brel-base/log.h"
#include "brel-base/text.h"
#include "brel-revision/commit_revision.h"
#include "brel-revision/file_dirty.h"
#include "brel/error_detail.h"
#include "brel/events.h"
#include "brel/execution_context.h"
#include "brel/metadata_events.h"
#include "brel/operation_bodies.h"
#include "brel/operation_frame.h"

namespace brel::operations {

namespace rp = brel_revision::repository;
namespace cm = brel_revision::commit;

namespace {

BrelRevisionCommitCountData count_record(const cm::CommitCountData& c) {
  BrelRevisionCommitCountData r{};
  r.directory_count = c.directory_count;
  r.directory_total = c.directory_total;
  r.file_count = c.file_count;
  r.file_total = c.file_total;
  r.directory_delete_count = c.directory_delete_count;
  r.file_modify_count = c.file_modify_count;
  r.file_delete_count = c.file_delete_count;
  r.bytes_transferred = c.bytes_transferred;
  r.bytes_total = c.bytes_total;
  r.discovery_complete = c.discovery_complete ? 1 : 0;
  return r;
}

// The commit's reports as the call's events (kinds 158 to 161).
class ContextCommitEvents final : public cm::RevisionCommitEvents {
 public:
  explicit ContextCommitEvents(std::shared_ptr<runtime::ExecutionContext> context) : context_(std::move(context)) {}

  void begin() override { context_->send_event(events::make(BREL_EVENT_REVISION_COMMIT_BEGIN)); }
  void progress(const cm::CommitCountData& count) override {
    BrelEvent e = events::make(BREL_EVENT_REVISION_COMMIT_PROGRESS);
    e.data.revision_commit_progress.count = count_record(count);
    context_->send_event(e);
  }
  void end(const cm::CommitCountData& count) override {
    BrelEvent e = events::make(BREL_EVENT_REVISION_COMMIT_END);
    e.data.revision_commit_end.count = count_record(count);
    context_->send_event(e);
  }
  void revision(const cm::RevisionReport& r) override {
    BrelEvent e = events::make(BREL_EVENT_REVISION_COMMIT_REVISION);
    BrelRevisionCommitRevisionEventData& d = e.data.revision_commit_revision;
    std::memcpy(d.repository, r.repository.data(), r.repository.size());
    std::memcpy(d.branch, r.branch.data(), r.branch.size());
    std::memcpy(d.revision, r.revision.data(), r.revision.size());
    d.revision_number = r.revision_number;
    std::memcpy(d.parent, r.parent.data(), r.parent.size());
    std::memcpy(d.parent_other, r.parent_other.data(), r.parent_other.size());
    context_->send_event(e);
  }
  void metadata(const brel_revision::metadata::Metadata& block) override {
    metadata_events::send_entry_events(block, std::nullopt, context_);
  }

 private:
  std::shared_ptr<runtime::ExecutionContext> context_;
};

std::string lossy_text(BrelText t) {
  return t.ptr ? brel_base::text::lossy_utf8(std::string_view(t.ptr, t.len)) : std::string();
}

std::vector<std::string> lossy_texts(BrelTextArray a) {
  std::vector<std::string> out;
  if (a.ptr == nullptr) return out;
  out.reserve(a.len);
  for (std::uint64_t i = 0; i < a.len; ++i) out.push_back(lossy_text(a.ptr[i]));
  return out;
}

std::string shown(const std::vector<std::string>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) out += fmt::format("{}{:?}", i == 0 ? "" : ", ", list[i]);
  return out;
}

// Path -> message by position; lists of unequal length give no messages (a warning).
std::map<std::string, std::string> messages_by_path(const std::vector<std::string>& paths,
                                                    const std::vector<std::string>& messages, std::string_view what) {
  std::map<std::string, std::string> out;
  if (paths.size() != messages.size()) {
    BREL_LOG(brel_base::log::LogLevel::Warn, "brel::revision",
             "{0}_paths length ({1}) does not match {0}_messages length ({2}), ignoring per-{0} messages", what,
             paths.size(), messages.size());
    return out;
  }
  for (std::size_t i = 0; i < paths.size(); ++i) out[paths[i]] = messages[i];
  return out;
}

struct CommitInput {
  std::string message;
  std::string link;
  std::string layer;
  std::vector<std::string> link_paths;
  std::vector<std::string> link_messages;
  std::vector<std::string> layer_paths;
  std::vector<std::string> layer_messages;
};

asio::awaitable<BrelErrorDetail> commit_work(rp::RepositoryRef repository, CommitInput input) {
  cm::CommitRequest request;
  request.message = std::move(input.message);
  if (!input.link.empty()) request.link = std::move(input.link);
  if (!input.layer.empty()) request.layer = std::move(input.layer);
  // Inside the call, so that a warning reaches the host with the call's events.
  request.link_messages = messages_by_path(input.link_paths, input.link_messages, "link");
  request.layer_messages = messages_by_path(input.layer_paths, input.layer_messages, "layer");
  if (auto context = runtime::ExecutionContext::try_current()) {
    const runtime::Globals& globals = context->globals();
    request.options.dry_run = globals->dry_run != 0;
    request.options.force = globals->force != 0;
    request.options.sync_data = globals->sync_data != 0;
    request.options.identity = std::string(globals.text(&BrelGlobals::identity));
    if (globals->offline == 0 && globals->local == 0 && repository->local_only) {
      auto copy = std::make_shared<rp::Repository>(*repository);
      copy->local_only = false;
      repository = std::move(copy);
    }
    request.events = std::make_shared<ContextCommitEvents>(std::move(context));
  }
  // Dirty marks of files the commit leaves alone survive it.
  request.mark_dirty = brel_revision::dirty::state_marker(repository, request.options.force);
  request.repository = std::move(repository);
  auto committing = cm::commit_revision(std::move(request));
  auto committed = co_await std::move(committing);
  if (!committed) co_return error_detail::error_detail(committed.error());
  co_return error_detail::success_error_detail();
}

}  // namespace

asio::awaitable<std::int32_t> OperationBody<BrelRevisionCommitArgs>::run(
    call_delegation::CallInput<BrelRevisionCommitArgs> input) {
  const BrelRevisionCommitArgs& args = input.args.get();
  CommitInput commit;
  commit.message = lossy_text(args.message);
  commit.link = lossy_text(args.link);
  commit.layer = lossy_text(args.layer);
  commit.link_paths = lossy_texts(args.link_paths);
  commit.link_messages = lossy_texts(args.link_messages);
  commit.layer_paths = lossy_texts(args.layer_paths);
  commit.layer_messages = lossy_texts(args.layer_messages);
  std::string arguments = fmt::format(
      "BrelRevisionCommitArgs {{ message: {:?}, link: {:?}, link_paths: [{}], link_messages: [{}], layer: {:?}, "
      "layer_paths: [{}], layer_messages: [{}] }}",
      commit.message, commit.link, shown(commit.link_paths), shown(commit.link_messages), commit.layer,
      shown(commit.layer_paths), shown(commit.layer_messages));
  call::RepositoryOperation operation{"brel::revision::commit", std::move(arguments), true,
                                      [commit = std::move(commit)](rp::RepositoryRef repository) {
                                        return commit_work(std::move(repository), commit);
                                      }};
  auto running = call::run_repository_operation(std::move(input.globals), std::move(input.sink),
                                                std::move(operation));
  co_return co_await std::move(running);
}

}  // namespace brel::operations
