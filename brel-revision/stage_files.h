#pragma once

// The file-stage run and the stage move: the operations a host calls to record working-tree
// changes in the instance's staged state. Both load the staged state from the instance's
// anchors, change it, write it and store the staged anchor ("anchor-staged"), reporting
// through StageEvents (begin, file, progress, end, revision).
//
// Module log target "brel_revision::file::stage".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-revision/repository/repository.h"
#include "brel-revision/stage.h"

namespace brel_revision::file_stage {

using stage::Hash;
using stage::StageResult;

inline constexpr std::string_view kLogTarget = "brel_revision::file::stage";

// The path (relative ones start from `working_directory`, empty: the process's current
// directory) as a repository path below the working-tree root; none (with a pathIgnore
// report and a debug line) for a path outside it, none (silently) without a working tree.
std::optional<util::path::SharedNodePath> resolve_input_path(const repository::Repository& repository,
                                                             std::string_view text,
                                                             std::string_view working_directory,
                                                             const stage::StageEventsRef& events);

// Directories that are proper ancestors of two or more of the targets (sorted in path
// order), once each, with their number of components; sorted by depth, then by text.
struct SharedDirectory {
  std::string path;
  std::size_t depth = 0;
  friend bool operator==(const SharedDirectory&, const SharedDirectory&) = default;
};
std::vector<SharedDirectory> shared_directories(const std::vector<util::path::SharedNodePath>& targets);

struct FileStageRequest {
  repository::RepositoryRef repository;
  std::vector<std::string> paths;
  // The call's working directory: relative paths start there (empty: the process's).
  std::string working_directory;
  stage::StageOptions options;
  bool dry_run = false;
  bool force = false;
  stage::StageEventsRef events;
  std::chrono::milliseconds progress_interval{500};
  // The working tree's file-mtime records; none: unstaged files of unchanged size are read.
  std::shared_ptr<const state::FileMtimeRecords> mtime_records;
};

// The staging driver: the case scan of the shared ancestors (unless Keep), their nodes
// level by level, then one staging task per target (at most 1000 at a time), with a
// progress report every interval while they run. Waits for every task it started.
asio::awaitable<StageResult<void>> stage_targets(stage::StageSharedRef shared, stage::StageTree tree,
                                                 std::vector<util::path::SharedNodePath> targets,
                                                 std::vector<SharedDirectory> shared_ancestors,
                                                 std::chrono::milliseconds progress_interval);

// The file-stage run; the staged state's address (unchanged when nothing was staged).
asio::awaitable<StageResult<Hash>> stage_files(FileStageRequest request);

struct StageMoveRequest {
  repository::RepositoryRef repository;
  std::string from_path;
  std::string to_path;
  // The call's working directory: relative paths start there (empty: the process's).
  std::string working_directory;
  bool dry_run = false;
  bool force = false;
  stage::StageEventsRef events;
};

// Stages the move of a working-tree path (already moved on disk) from one path to
// another: the node keeps its id and gets StagedMove (or keeps StagedAdd).
asio::awaitable<StageResult<void>> stage_move(StageMoveRequest request);

}  // namespace brel_revision::file_stage
