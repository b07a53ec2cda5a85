#pragma once

// The local task every operation body runs in this process, around the operation's own
// work:
//
//   1. span start: "Executing command: <span> <version>" and "Command arguments: <args>"
//      (debug, "brel::util");
//   2. for an operation on a repository: the repository opened, with write access when the
//      call holds the repository's write token (a failed open is the call's result, and
//      steps 3 and 4 are skipped);
//   3. the work, with the call's context in BREL_CONTEXT;
//   4. the repository handed back (acquire_repository) and the hand-back checked
//      (release_repository);
//   5. span end: "Finished command: <span> (<seconds, two decimals>s)";
//   6. the complete event with the result, then the end event once the host has seen every
//      event; the blocking export returns only after that.
//
// Operations that change a repository take its write token before step 1 and hold it
// until step 6 has finished, so that they run one after another on one repository path;
// the others run alongside.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "brel-revision/file_mtime.h"
#include "brel-revision/repository/repository.h"
#include "brel-revision/repository/open.h"
#include "brel/call.h"
#include "brel/callback.h"
#include "brel/execution_context.h"
#include "brel/include/brel.h"

namespace brel::call {

// The span of one local task: its start lines are written when it is made.
class CommandSpan {
 public:
  CommandSpan(std::string_view name, std::string_view arguments);
  // Writes the finished line with the seconds since the start.
  void finish() const;

 private:
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

// The repository-open options of the call's globals (identity, offline, local, no_gc,
// dry_run, in_memory, cache).
brel_revision::repository::OpenOptions open_options(const runtime::Globals& globals);

// The working tree's file-mtime records in the repository's local mutable store; null
// without a mutable store (contents are then compared).
std::shared_ptr<const brel_revision::state::FileMtimeRecords> mtime_records(
    const brel_revision::repository::Repository& repository);

// Sends the paths the working-tree listings pass over (pathIgnore) and the paths the
// repository's filters keep out (filterExclude) to the running call; installed once, by the
// first repository operation.
void install_walk_reporters();

// The directory the running call's relative user paths start from: the globals'
// working_directory (a relative one below the process's current directory), empty for the
// process's current directory. Every operation converts its user paths against it.
std::string working_directory();

// The end-of-call step on a repository the call opened: starts the background flush of its
// stores (with the call's sync_data), the keep-alive of its stores when the call asks for
// it (store_keep_alive_seconds, 10 for 0), and gives up the call's strong reference.
// Returns the weak handle that release_repository checks. Never fails.
asio::awaitable<std::weak_ptr<const brel_revision::repository::Repository>> acquire_repository(
    brel_revision::repository::RepositoryRef repository);

// An operation's work on its open repository. Must not be a coroutine lambda with
// captures: call a coroutine function from a plain lambda instead.
using RepositoryWork =
    std::function<asio::awaitable<BrelErrorDetail>(brel_revision::repository::RepositoryRef repository)>;

// What a repository operation brings to the frame.
struct RepositoryOperation {
  std::string_view span;    // "brel::repository::gc"
  std::string arguments;    // the argument record's debug text
  bool write_token = false;
  RepositoryWork work;
  // The configuration get reads only "config.toml": it opens without store access, so that
  // another process holding the stores does not hold it up. Otherwise write with the write
  // token, read without.
  bool no_store_access = false;
};

// The local path of an operation on the repository of the call's globals: the repository
// settled (89 when the path holds none), the write token when the operation takes it, and
// the local task above. Returns the call's status.
asio::awaitable<std::int32_t> run_repository_operation(runtime::Globals globals,
                                                       std::optional<callback::EventSink> sink,
                                                       RepositoryOperation operation);

// The local path of an operation without a repository: the call's context, then the local
// task above without steps 2 and 4. `work` runs inside the context.
asio::awaitable<std::int32_t> run_plain_operation(runtime::Globals globals, std::optional<callback::EventSink> sink,
                                                  std::string_view span, std::string arguments,
                                                  std::function<asio::awaitable<BrelErrorDetail>()> work);

// The service-gate seam. A body whose route is the gate asks it first: when the gate sends
// calls to the service process and a remote path is installed, the call goes there
// (the operation's command variant with its fields as a JSON object) and its status is
// returned; otherwise the call runs here. Whatever the path, the blocking export returns
// only after the host has received the call's end event.
struct RemoteCommand {
  std::string_view variant;  // "RepositoryFlush"
  std::string fields;        // the argument record's fields as a JSON object, "{}" for none
};
using RemotePath = std::function<asio::awaitable<std::int32_t>(RemoteCommand command, runtime::Globals globals,
                                                               std::optional<callback::EventSink> sink)>;
// TODO(#82-#92): installed by the service-process client; until then every call runs here.
void set_remote_path(RemotePath path);

// The status of the call when the gate sent it to the service process; none when it runs
// here (the globals and the sink are then left untouched).
asio::awaitable<std::optional<std::int32_t>> try_remote(const RemoteCommand& command, runtime::Globals& globals,
                                                        std::optional<callback::EventSink>& sink);

}  // namespace brel::call
