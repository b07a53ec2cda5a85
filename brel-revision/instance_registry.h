#pragma once

// The registry of the working copies (instances) that share one repository's stores.
//
// Each instance has a 16-byte id, kept as the first 16 bytes of the file "instance" in its
// dot directory. Its registration is a mutable-store record in the repository's partition,
// kind 6, key ("yoz", "instance-metadata", instance id), whose value is the hash of a
// metadata block in the immutable store:
//
//   "instance-id"  text     the id as 32 lower-case hexadecimal digits
//   "path"         text     the working copy's path, normalised
//   "created"      8 bytes  registration time, ms since 1970-01-01 UTC, little-endian
//
// Zeros in the record mean "not registered". Retiring an instance zeroes its
// registration and its three anchor records (instance_anchor.h); its block stays.
//
// Retiring is destructive (the anchors name the staged changes of that working copy), so
// it happens only when asked for: a prune, a path update of this instance, or the clean-up
// task of a clone. Listing and checking only look.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-base/fs/lock_error.h"
#include "brel-error-set/traced.h"
#include "brel-revision/instance_anchor.h"

namespace brel_revision::instance {

template <class T>
using InstanceResult = brel_error_set::Result<T, brel_error_set::InstanceError>;

inline constexpr std::string_view kInstanceMetadata = "instance-metadata";
inline constexpr std::uint32_t kInstanceKind = 6;

// The key of an instance's registration record ("yoz", "instance-metadata", id), kind 6.
metadata::MetadataKey registration_key(const Id& instance);

// One decoded registration.
struct InstanceRecord {
  std::string path;
  Id instance{};  // zero when the block's "instance-id" is missing or not 16 bytes of hex
  std::uint64_t created = 0;
  friend bool operator==(const InstanceRecord&, const InstanceRecord&) = default;
};

// The verdict on a registered instance; the number travels in events.
enum class InstanceStatus : std::uint8_t {
  Active = 0,           // live, or nothing definite could be learned
  PathMissing = 1,      // the registered path does not exist
  Superseded = 2,       // the working copy's "instance" file holds another id
  CheckoutMissing = 3,  // the path exists but has no usable "instance" file
};
// "Active", "PathMissing", "Superseded", "CheckoutMissing".
std::string_view status_name(InstanceStatus status);

// A registered instance that is not active.
struct InstanceReport {
  InstanceRecord record;
  std::optional<InstanceAnchorInfo> anchors;  // loaded before a retirement zeroed them
  InstanceStatus status = InstanceStatus::Active;
  bool retired = false;
};

struct InstanceCheck {
  std::vector<InstanceRecord> active;
  std::vector<InstanceReport> reports;
  // A prune with write access: the first retirement or store flush that failed. An
  // instance whose retirement failed has no report.
  std::optional<brel_error_set::Traced<brel_error_set::InstanceError>> failure;
};

// Where the registry's events go: "repositoryInstance" (kind 145) and
// "branchMultipleInstance" (kind 12). The interface layer relays them to the host.
class InstanceEventSink {
 public:
  virtual ~InstanceEventSink() = default;
  // stale: the InstanceStatus number (0 for an active instance).
  virtual void repository_instance(const Id& instance, std::string_view path, std::string_view branch_name,
                                   const Id& branch, const Hash& revision, std::uint8_t stale) = 0;
  // The two lists are in the same order.
  virtual void branch_multiple_instance(const Id& branch, const std::vector<Id>& instances,
                                        const std::vector<std::string>& paths) = 0;
};
using InstanceEventSinkRef = std::shared_ptr<InstanceEventSink>;

namespace io_error {
// Whether a file-system failure says that the path is definitely absent (ENOENT,
// ENOTDIR, or a not-found kind without an operating-system code): the one answer that a
// later look would give again. Anything else (access denied, an unreachable mount) leaves
// an instance Active.
bool is_retryable(const brel_base::fs::IoError& error);
}  // namespace io_error

// What a registration does with other instances registered at the same path.
enum class OthersAtPath : std::uint8_t {
  Keep,    // opening a working copy: nothing else is touched
  Retire,  // an explicit path update: they are retired (registration and anchors zeroed)
};

// Registers `instance` at `path` (normalised) created now. Failures: "failed to set
// instance ID in metadata", "failed to set path in metadata", "failed to set created in
// metadata", "failed to serialize instance metadata", WriteRequired without write access,
// "failed to store instance registration". With OthersAtPath::Retire the others at the
// same normalised path are then retired; a failure to list them is a warning.
asio::awaitable<InstanceResult<void>> register_instance(InstanceRepositoryRef repository, std::string path,
                                                        Id instance, OthersAtPath others = OthersAtPath::Keep);

// Every registration in the store's order, zero values skipped. "failed to list
// instances"; any unreadable registration fails the whole listing.
asio::awaitable<InstanceResult<std::vector<InstanceRecord>>> list_instances(InstanceRepositoryRef repository);

// The registration whose block hash is `value`; "failed to deserialize instance metadata".
asio::awaitable<InstanceResult<InstanceRecord>> read_instance_metadata(InstanceRepositoryRef repository,
                                                                       Hash value);

// The status of one registration (file-system probes on the I/O pool). Zero id, the
// repository's own id or an empty path: Active.
asio::awaitable<InstanceStatus> instance_status(InstanceRepositoryRef repository, InstanceRecord record);

// Lists and classifies every registration. With `prune` every instance that is not active
// is retired (its anchor information loaded first when `report` is set); without it nothing
// is changed. With `report` a report is kept for each instance that is not active. Stores
// are flushed when anything was retired (its outcome ignored).
asio::awaitable<InstanceResult<InstanceCheck>> check_instances(InstanceRepositoryRef repository, bool prune,
                                                               bool report);

// Zeroes the registration, then "anchor-current", "anchor-current-branch" and
// "anchor-staged" of `instance` (every store tried, failures ignored). False without
// write access, when nothing is written.
asio::awaitable<bool> remove_instance(InstanceRepositoryRef repository, Id instance);
// The same, every store still tried, but the first failed store is the result, with
// "failed to retire instance"; WriteRequired without write access.
asio::awaitable<InstanceResult<void>> retire_instance(InstanceRepositoryRef repository, Id instance);

// Sends "repositoryInstance" for the report (its anchor information, loaded now when the
// report has none).
asio::awaitable<void> send_instance_event(InstanceRepositoryRef repository, InstanceEventSink& sink,
                                          InstanceReport report);

// The instance list operation: check without pruning, "repositoryInstance" with stale 0
// for every active instance, then one event per report.
asio::awaitable<InstanceResult<void>> list_instance_events(InstanceRepositoryRef repository, InstanceEventSink& sink);
// The instance prune operation: check with pruning, one event per retired instance; then
// the check's failure, if any.
asio::awaitable<InstanceResult<void>> prune_instance_events(InstanceRepositoryRef repository,
                                                            InstanceEventSink& sink);

// The clean-up task a clone starts: without write access nothing; otherwise a prune whose
// reports go to the sink when there is one. Never fails.
asio::awaitable<void> retire_stale_instances(InstanceRepositoryRef repository, InstanceEventSinkRef sink);

// Sends "branchMultipleInstance" naming the other active instances whose current branch is
// `branch`, when there are any. Never fails.
asio::awaitable<void> report_other_instances_on_branch(InstanceRepositoryRef repository, InstanceEventSink& sink,
                                                       Id branch);

// Flushes the immutable store, then the mutable store (both without the sync flag).
asio::awaitable<InstanceResult<void>> flush_instance_stores(
    const InstanceRepository& repository);

}  // namespace brel_revision::instance
