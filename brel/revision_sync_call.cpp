#include "brel/revision_sync_call.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brel/c_text.h"
#include "brel/events.h"

namespace brel::revision_sync_call {

namespace sy = brel_revision::sync;
namespace rz = brel_revision::realize;

namespace {

class CallSyncEvents final : public sy::SyncEvents {
 public:
  explicit CallSyncEvents(std::shared_ptr<runtime::ExecutionContext> context) : context_(std::move(context)) {}

  void sync_target(const sy::SyncTargetEvent& event) override {
    // The two texts live as long as the event.
    auto texts = std::make_shared<const std::pair<std::string, std::string>>(event.remote, event.branch_name);
    BrelEvent e = events::make(BREL_EVENT_REVISION_SYNC_TARGET);
    BrelRevisionSyncTargetEventData& d = e.data.revision_sync_target;
    d.remote = brel::operations::c_text(texts->first);
    std::memcpy(d.repository, event.repository.data(), sizeof d.repository);
    std::memcpy(d.branch, event.branch.data(), sizeof d.branch);
    d.branch_name = brel::operations::c_text(texts->second);
    std::memcpy(d.source_revision, event.source_revision.data(), sizeof d.source_revision);
    d.source_revision_number = event.source_revision_number;
    std::memcpy(d.target_revision, event.target_revision.data(), sizeof d.target_revision);
    d.target_revision_number = event.target_revision_number;
    d.is_latest = event.is_latest ? 1 : 0;
    d.local = event.local ? 1 : 0;
    d.remote_available = event.remote_available ? 1 : 0;
    d.remote_authorized = event.remote_authorized ? 1 : 0;
    context_->send_event_with_buffer(e, std::move(texts));
  }

  void sync_file(const rz::SyncFileEvent& event) override {
    auto path = std::make_shared<const std::string>(event.path);
    BrelEvent e = events::make(BREL_EVENT_REVISION_SYNC_FILE);
    BrelRevisionSyncFileEventData& d = e.data.revision_sync_file;
    d.path = brel::operations::c_text(*path);
    d.size = event.size;
    d.action = event.action;
    d.flag_file = event.flag_file ? 1 : 0;
    context_->send_event_with_buffer(e, std::move(path));
  }

  void sync_progress(const rz::SyncProgressData& p) override {
    BrelEvent e = events::make(BREL_EVENT_REVISION_SYNC_PROGRESS);
    BrelRevisionSyncProgressEventData& d = e.data.revision_sync_progress;
    d.file_update = p.file_update;
    d.file_update_total = p.file_update_total;
    d.file_delete = p.file_delete;
    d.file_delete_total = p.file_delete_total;
    d.file_automerge = p.file_automerge;
    d.file_conflict = p.file_conflict;
    d.bytes_update = p.bytes_update;
    d.bytes_update_total = p.bytes_update_total;
    d.discovery_complete = p.discovery_complete ? 1 : 0;
    context_->send_event(e);
  }

  void sync_revision(const sy::SyncRevisionEvent& event) override {
    BrelEvent e = events::make(BREL_EVENT_REVISION_SYNC_REVISION);
    BrelRevisionSyncRevisionEventData& d = e.data.revision_sync_revision;
    std::memcpy(d.branch, event.branch.data(), sizeof d.branch);
    std::memcpy(d.revision, event.revision.data(), sizeof d.revision);
    d.revision_number = event.revision_number;
    d.flag_merge = event.flag_merge ? 1 : 0;
    d.flag_conflict = event.flag_conflict ? 1 : 0;
    context_->send_event(e);
  }

  void branch_multiple_instance(const sy::Id& branch, const std::vector<sy::Id>& instances,
                                const std::vector<std::string>& paths) override {
    send_branch_multiple_instance(*context_, branch, instances, paths);
  }

 private:
  std::shared_ptr<runtime::ExecutionContext> context_;
};

}  // namespace

void send_branch_multiple_instance(runtime::ExecutionContext& context, const std::array<std::uint8_t, 16>& branch,
                                   const std::vector<std::array<std::uint8_t, 16>>& instances,
                                   const std::vector<std::string>& paths) {
  struct Lists {
    std::vector<BrelInstanceId> ids;
    std::vector<std::string> paths;
    std::vector<BrelText> texts;
  };
  auto lists = std::make_shared<Lists>();
  for (const auto& id : instances) {
    BrelInstanceId one{};
    std::memcpy(one.bytes, id.data(), sizeof one.bytes);
    lists->ids.push_back(one);
  }
  lists->paths = paths;
  for (const auto& path : lists->paths) lists->texts.push_back(brel::operations::c_text(path));
  BrelEvent e = events::make(BREL_EVENT_BRANCH_MULTIPLE_INSTANCE);
  BrelBranchMultipleInstanceEventData& d = e.data.branch_multiple_instance;
  std::memcpy(d.branch, branch.data(), sizeof d.branch);
  d.instance_ids = BrelInstanceIdArray{lists->ids.empty() ? nullptr : lists->ids.data(), lists->ids.size()};
  d.instance_paths = BrelTextArray{lists->texts.empty() ? nullptr : lists->texts.data(), lists->texts.size()};
  context.send_event_with_buffer(e, std::shared_ptr<const Lists>(std::move(lists)));
}

sy::SyncEventsRef sync_events(std::shared_ptr<runtime::ExecutionContext> context) {
  return std::make_shared<CallSyncEvents>(std::move(context));
}

sy::SyncEventsRef call_sync_events() {
  auto context = runtime::ExecutionContext::try_current();
  if (!context) return nullptr;
  return sync_events(std::move(context));
}

sy::SyncOptions call_sync_options() {
  sy::SyncOptions options;
  auto context = runtime::ExecutionContext::try_current();
  if (!context) return options;
  const runtime::Globals& globals = context->globals();
  options.force = globals->force != 0;
  options.dry_run = globals->dry_run != 0;
  options.offline = globals->offline != 0;
  options.local = globals->local != 0;
  options.remote = globals->remote != 0;
  return options;
}

}  // namespace brel::revision_sync_call
