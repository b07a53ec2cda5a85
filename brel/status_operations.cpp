// Status and file information: brel_repository_status (the revision report, counts, the
// changed files and their summary; with scan, check_dirty or reset under the repository's
// write token) and brel_file_info (what a revision and the working tree hold at paths).
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brel-revision/info.h"
#include "brel-revision/path.h"
#include "brel-revision/status.h"
#include "brel/c_text.h"
#include "brel/error_detail.h"
#include "brel/events.h"
#include "brel/execution_context.h"
#include "brel/operation_bodies.h"
#include "brel/operation_frame.h"

namespace brel::operations {

namespace es = brel_error_set;
namespace rp = brel_revision::repository;
namespace sts = brel_revision::status;
namespace inf = brel_revision::info;
using brel_revision::util::path::SharedNodePath;

namespace {


template <std::size_t N>
void copy_bytes(std::uint8_t (&to)[N], const std::array<std::uint8_t, N>& from) {
  std::memcpy(to, from.data(), N);
}

// The status reports as the call's events (153, 155, 154, 132, 156).
class ContextStatusEvents final : public sts::StatusEvents {
 public:
  explicit ContextStatusEvents(std::shared_ptr<runtime::ExecutionContext> context) : context_(std::move(context)) {}

  void revision(const sts::RevisionReport& r) override {
    auto name = std::make_shared<const std::string>(r.branch_name);
    BrelEvent e = events::make(BREL_EVENT_REPOSITORY_STATUS_REVISION);
    auto& d = e.data.repository_status_revision;
    copy_bytes(d.repository, r.repository);
    copy_bytes(d.branch, r.branch);
    d.branch_name = c_text(*name);
    copy_bytes(d.revision, r.revision);
    d.revision_number = r.revision_number;
    copy_bytes(d.revision_staged, r.revision_staged);
    copy_bytes(d.revision_merged, r.revision_merged);
    copy_bytes(d.revision_merged_parent_branch, r.revision_merged_parent_branch);
    copy_bytes(d.revision_local, r.revision_local);
    d.revision_local_number = r.revision_local_number;
    copy_bytes(d.revision_remote, r.revision_remote);
    d.revision_remote_number = r.revision_remote_number;
    d.is_local_ahead = r.is_local_ahead;
    d.is_remote_ahead = r.is_remote_ahead;
    d.remote_available = r.remote_available;
    d.remote_authorized = r.remote_authorized;
    d.remote_branch_exist = r.remote_branch_exist;
    context_->send_event_with_buffer(e, name);
  }
  void count(const sts::CountReport& r) override {
    BrelEvent e = events::make(BREL_EVENT_REPOSITORY_STATUS_COUNT);
    e.data.repository_status_count.directories = r.directories;
    e.data.repository_status_count.files = r.files;
    context_->send_event(e);
  }
  void file(const sts::FileReport& r) override {
    auto texts = std::make_shared<const sts::FileReport>(r);
    BrelEvent e = events::make(BREL_EVENT_REPOSITORY_STATUS_FILE);
    auto& d = e.data.repository_status_file;
    d.path = c_text(texts->path);
    d.size = r.size;
    d.action = r.action;
    d.type = r.type;
    d.flag_staged = r.flag_staged;
    d.flag_merged = r.flag_merged;
    d.flag_conflict = r.flag_conflict;
    d.flag_conflict_unresolved = r.flag_conflict_unresolved;
    d.flag_conflict_automerged = r.flag_conflict_automerged;
    d.flag_conflict_mine = r.flag_conflict_mine;
    d.flag_conflict_theirs = r.flag_conflict_theirs;
    d.flag_dirty = r.flag_dirty;
    d.from_path = texts->from_path ? c_text(*texts->from_path) : BrelText{nullptr, 0};
    context_->send_event_with_buffer(e, texts);
  }
  void path_ignore(std::string_view path) override {
    auto text = std::make_shared<const std::string>(path);
    BrelEvent e = events::make(BREL_EVENT_PATH_IGNORE);
    e.data.path_ignore.path = c_text(*text);
    context_->send_event_with_buffer(e, text);
  }
  void summary(const sts::SummaryReport& s) override {
    BrelEvent e = events::make(BREL_EVENT_REPOSITORY_STATUS_SUMMARY);
    auto& d = e.data.repository_status_summary;
    d.adds = s.adds;
    d.deletes = s.deletes;
    d.modifies = s.modifies;
    d.moves = s.moves;
    d.copies = s.copies;
    d.hash_checks = s.hash_checks;
    d.mtime_matches = s.mtime_matches;
    context_->send_event(e);
  }

 private:
  std::shared_ptr<runtime::ExecutionContext> context_;
};

// The file information reports as fileInfo events (80).
class ContextInfoEvents final : public inf::InfoEvents {
 public:
  explicit ContextInfoEvents(std::shared_ptr<runtime::ExecutionContext> context) : context_(std::move(context)) {}
  void file_info(const inf::FileInfoReport& r) override {
    auto path = std::make_shared<const std::string>(r.path);
    BrelEvent e = events::make(BREL_EVENT_FILE_INFO);
    auto& d = e.data.file_info;
    d.path = c_text(*path);
    copy_bytes(d.context, r.context);
    copy_bytes(d.hash, r.hash);
    d.is_file = r.is_file;
    d.is_dir = r.is_dir;
    d.flag_modified = r.flag_modified;
    d.flag_deleted = r.flag_deleted;
    d.flag_added = r.flag_added;
    d.flag_conflict = 0;
    d.mode = r.mode;
    d.size = r.size;
    d.local_size = r.local_size;
    copy_bytes(d.local_hash, r.local_hash);
    d.filter_size = r.filter_size;
    context_->send_event_with_buffer(e, path);
  }

 private:
  std::shared_ptr<runtime::ExecutionContext> context_;
};


std::vector<std::string> texts_of(const BrelTextArray& array, std::string& shown) {
  std::vector<std::string> out;
  if (array.ptr == nullptr) return out;
  out.reserve(array.len);
  for (std::uint64_t i = 0; i < array.len; ++i) {
    out.push_back(text_of(array.ptr[i]));
    shown += fmt::format("{}{:?}", i == 0 ? "" : ", ", out.back());
  }
  return out;
}

template <class T>
using OpResult = es::Result<T, es::OperationError>;

// The user's paths as repository paths: none for an empty list.
OpResult<std::optional<std::vector<SharedNodePath>>> convert_paths(const rp::Repository& repository,
                                                                   const std::vector<std::string>& paths) {
  if (paths.empty()) return std::nullopt;
  auto root = repository.working_directory();
  if (!root) return es::fail<es::OperationError>(es::InvalidArguments{root.error()});
  return BREL_TRY_CTX(brel_revision::path::convert_user_paths(root->string(), paths, call::working_directory()),
                      "converting user paths");
}

asio::awaitable<BrelErrorDetail> status_work(rp::RepositoryRef repository, std::vector<std::string> paths,
                                             sts::StatusOptions options) {
  auto converted = convert_paths(*repository, paths);
  if (!converted) co_return error_detail::error_detail(converted.error());
  sts::StatusRequest request;
  request.paths = std::move(*converted);
  request.options = options;
  if (auto context = runtime::ExecutionContext::try_current()) {
    request.dry_run = context->globals()->dry_run != 0;
    request.events = std::make_shared<ContextStatusEvents>(std::move(context));
  }
  request.mtime_records = call::mtime_records(*repository);
  request.repository = std::move(repository);
  auto running = sts::repository_status(std::move(request));
  auto ran = co_await std::move(running);
  if (!ran) co_return error_detail::error_detail(ran.error());
  co_return error_detail::success_error_detail();
}

asio::awaitable<BrelErrorDetail> info_work(rp::RepositoryRef repository, std::vector<std::string> paths,
                                           std::string revision, bool local, bool filtered) {
  auto root = repository->working_directory();
  if (!root)
    co_return error_detail::error_detail(es::fail<es::FileError>(es::InvalidArguments{root.error()}).error());
  auto converted = brel_revision::path::convert_user_paths(root->string(), paths, call::working_directory());
  if (!converted)
    co_return error_detail::error_detail(
        es::context(std::move(converted), "Invalid path").error());
  inf::InfoRequest request;
  request.repository = std::move(repository);
  request.paths = std::move(*converted);
  if (!revision.empty()) request.revision = std::move(revision);
  request.local = local;
  request.filtered = filtered;
  if (auto context = runtime::ExecutionContext::try_current())
    request.events = std::make_shared<ContextInfoEvents>(std::move(context));
  auto running = inf::info_paths(std::move(request));
  auto ran = co_await std::move(running);
  if (!ran) co_return error_detail::error_detail(ran.error());
  co_return error_detail::success_error_detail();
}

}  // namespace

asio::awaitable<std::int32_t> OperationBody<BrelRepositoryStatusArgs>::run(
    call_delegation::CallInput<BrelRepositoryStatusArgs> input) {
  const BrelRepositoryStatusArgs& args = input.args.get();
  sts::StatusOptions options;
  options.staged = args.staged != 0;
  options.scan = args.scan != 0;
  options.check_dirty = args.check_dirty != 0;
  options.reset = args.reset != 0;
  options.sync_point = args.sync_point != 0;
  options.revision_only = args.revision_only != 0;
  options.count = args.count != 0;
  std::string shown;
  std::vector<std::string> paths = texts_of(args.paths, shown);
  std::string arguments = fmt::format(
      "BrelRepositoryStatusArgs {{ staged: {}, scan: {}, check_dirty: {}, reset: {}, sync_point: {}, "
      "revision_only: {}, count: {}, paths: [{}] }}",
      options.staged, options.scan, options.check_dirty, options.reset, options.sync_point, options.revision_only,
      options.count, shown);
  // Only a status that may write (the scan's and the dirty check's marks, a reset) takes
  // the repository's write token; a plain status runs beside other operations.
  const bool writes = options.scan || options.check_dirty || options.reset;
  call::RepositoryOperation operation{
      "brel::repository::status", std::move(arguments), writes,
      [paths = std::move(paths), options](rp::RepositoryRef repository) {
        return status_work(std::move(repository), paths, options);
      }};
  auto running = call::run_repository_operation(std::move(input.globals), std::move(input.sink),
                                                std::move(operation));
  co_return co_await std::move(running);
}

asio::awaitable<std::int32_t> OperationBody<BrelFileInfoArgs>::run(call_delegation::CallInput<BrelFileInfoArgs> input) {
  const BrelFileInfoArgs& args = input.args.get();
  std::string shown;
  std::vector<std::string> paths = texts_of(args.paths, shown);
  std::string revision = text_of(args.revision);
  const bool local = args.local != 0;
  const bool filtered = args.filtered != 0;
  std::string arguments = fmt::format("BrelFileInfoArgs {{ paths: [{}], revision: {:?}, local: {}, filtered: {} }}",
                                      shown, revision, local, filtered);
  call::RepositoryOperation operation{
      "brel::file::info", std::move(arguments), false,
      [paths = std::move(paths), revision = std::move(revision), local, filtered](rp::RepositoryRef repository) {
        return info_work(std::move(repository), paths, revision, local, filtered);
      }};
  auto running = call::run_repository_operation(std::move(input.globals), std::move(input.sink),
                                                std::move(operation));
  co_return co_await std::move(running);
}

}  // namespace brel::operations
