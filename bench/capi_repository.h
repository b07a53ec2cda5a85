// The working-tree benchmarks' calls through the C interface (brel.h): one repository's
// create, stage, commit, status, branch create and switch, each returning whether it
// succeeded and printing the failure text when it did not.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "brel/include/brel.h"

namespace bench {

// The status and failure text of one call.
struct CapiCall {
  std::mutex mutex;
  std::string message;
  static void record(const BrelEvent* event, void* context) {
    if (brel_event_type(event) != BREL_EVENT_COMPLETE) return;
    auto* self = static_cast<CapiCall*>(context);
    std::lock_guard lock(self->mutex);
    const auto& d = event->data.complete.detail;
    if (d.message != nullptr) self->message.assign(d.message, d.message_len);
  }
  BrelCallback callback() { return BrelCallback{this, &CapiCall::record}; }
};

inline BrelText capi_text(const std::string& s) { return BrelText{s.data(), s.size()}; }

struct CapiRepository {
  std::string root;
  std::string identity = "bench";

  BrelGlobals globals() const {
    BrelGlobals g{};
    g.repository_path = capi_text(root);
    g.identity = capi_text(identity);
    g.offline = 1;
    return g;
  }
  static bool check(const char* what, std::int32_t status, CapiCall& call) {
    if (status == 0) return true;
    std::lock_guard lock(call.mutex);
    std::fprintf(stderr, "%s failed with %d: %s\n", what, status, call.message.c_str());
    return false;
  }
  bool create() const {
    BrelRepositoryCreateArgs args{};
    const BrelGlobals g = globals();
    CapiCall call;
    return check("repository create", brel_repository_create(&g, &args, call.callback()), call);
  }
  // Stages the given absolute paths (a directory with everything below it).
  bool stage(const std::vector<std::string>& paths) const {
    std::vector<BrelText> texts;
    for (const auto& p : paths) texts.push_back(capi_text(p));
    BrelFileStageArgs args{};
    args.paths = BrelTextArray{texts.data(), texts.size()};
    args.scan = 1;
    const BrelGlobals g = globals();
    CapiCall call;
    return check("stage", brel_file_stage(&g, &args, call.callback()), call);
  }
  bool commit(const std::string& message) const {
    BrelRevisionCommitArgs args{};
    args.message = capi_text(message);
    const BrelGlobals g = globals();
    CapiCall call;
    return check("commit", brel_revision_commit(&g, &args, call.callback()), call);
  }
  // The working tree's status with a scan of its files.
  bool status() const {
    BrelRepositoryStatusArgs args{};
    args.scan = 1;
    const BrelGlobals g = globals();
    CapiCall call;
    return check("status", brel_repository_status(&g, &args, call.callback()), call);
  }
  bool create_branch(const std::string& name) const {
    BrelBranchCreateArgs args{};
    args.branch = capi_text(name);
    const BrelGlobals g = globals();
    CapiCall call;
    return check("branch create", brel_branch_create(&g, &args, call.callback()), call);
  }
  bool switch_to(const std::string& name) const {
    BrelBranchSwitchArgs args{};
    args.branch = capi_text(name);
    const BrelGlobals g = globals();
    CapiCall call;
    return check("branch switch", brel_branch_switch(&g, &args, call.callback()), call);
  }
};

}  // namespace bench
