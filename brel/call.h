#pragma once

// Hand-off between the call frame and an operation's local work: which repository the
// call is about, the call's context (its relay and options), and the end of the local task.
//
// A repository is a directory holding a ".brel" directory (or, for repositories made by
// the earlier layout, a ".yoz" one).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "brel/callback.h"
#include "brel/execution_context.h"
#include "brel/include/brel.h"

namespace brel::call {

struct RepositoryCall {
  std::filesystem::path repository;
  std::shared_ptr<runtime::ExecutionContext> context;
};

// The call's repository path as the system resolves it: an absolute path as given; a
// relative one joined to the working directory (or the process's current directory),
// without "." components or a trailing separator but with every ".." kept (symbolic
// links decide where it leads). The text as given when the current directory cannot be
// read.
// Every call resolves its repository path with this one function, repository creation too.
std::filesystem::path resolve_repository_path(const runtime::Globals& globals);
std::filesystem::path resolve_repository_path(std::string_view repository_path, std::string_view working_directory);

// The repository's dot directory: ".yoz" inside the path when that is a directory, else
// ".brel" (which need not exist).
std::optional<std::filesystem::path> find_dot_dir(const std::filesystem::path& repository);

// Settles the call's repository and builds its context (the globals' repository_path
// replaced by the resolved path). A path without a repository is reported to the host as
// the call's result (89, "Repository not found: <resolved path>") and its status returned.
asio::awaitable<std::variant<RepositoryCall, std::int32_t>> with_repository(runtime::Globals globals,
                                                                          std::optional<callback::EventSink> sink);

// The context of a call that needs no repository: the globals as they are.
std::shared_ptr<runtime::ExecutionContext> without_repository(runtime::Globals globals,
                                                              std::optional<callback::EventSink> sink);

// Completes the call in its context with `result` (consumed): the complete event, then
// the end event once everything sent before reached the host. Returns the result's code.
asio::awaitable<std::int32_t> finish(std::shared_ptr<runtime::ExecutionContext> context, BrelErrorDetail result);

// Runs the call's local task inside its context, then completes the call with the task's
// result. Returns the result's code.
asio::awaitable<std::int32_t> run_local(std::shared_ptr<runtime::ExecutionContext> context,
                                        asio::awaitable<BrelErrorDetail> task);

// At the end of a local task: warns when somebody other than the task still holds the
// repository, then drops the task's reference.
template <typename Repository>
void release_repository(std::weak_ptr<Repository>& repository);
void warn_repository_still_held();

// Fills an empty working_directory with the process's current directory (left empty when
// that cannot be read); used before the globals go to the service process.
void fill_working_directory(runtime::Globals& globals);

template <typename Repository>
void release_repository(std::weak_ptr<Repository>& repository) {
  if (repository.use_count() > 0) warn_repository_still_held();
  repository.reset();
}

}  // namespace brel::call
