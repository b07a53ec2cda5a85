#pragma once

// File information: for each requested path, what a revision state records there (kind,
// content address, mode, size) and what the working tree holds there (size, content hash,
// modified, deleted or added), and on request how many bytes a directory holds in the
// working tree (local) and in the state under the repository's filter (filtered).
//
// Bounded work: both size walks start a task for a subdirectory only while one of their
// process-wide permits is free, and walk it inline otherwise; files are counted by the
// task that lists their directory.
//
// Log target "brel_revision::file::info".

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-base/sync.h"
#include "brel-error-set/traced.h"
#include "brel-revision/filter.h"
#include "brel-revision/fs/filesystem_provider.h"
#include "brel-revision/repository/repository.h"
#include "brel-revision/state_object.h"
#include "brel-revision/util/path.h"

namespace brel_revision::info {

inline constexpr std::string_view kLogTarget = "brel_revision::file::info";

template <class T>
using InfoResult = brel_error_set::Result<T, brel_error_set::FileError>;
using util::path::SharedNodePath;

// Subdirectory tasks of each walk running at once, process-wide.
inline constexpr std::size_t kLocalWalkPermits = 1000;
inline constexpr std::size_t kFilteredWalkPermits = 1000;
const std::shared_ptr<brel_base::sync::Semaphore>& local_walk_permits();
const std::shared_ptr<brel_base::sync::Semaphore>& filtered_walk_permits();
// Subdirectory tasks the filtered walks have started in this process (diagnostics).
std::uint64_t filtered_walk_tasks_started();

struct FileInfoReport {
  std::string path;
  std::array<std::uint8_t, 16> context{};
  std::array<std::uint8_t, 32> hash{};
  bool is_file = false;
  bool is_dir = false;
  bool flag_modified = false;
  bool flag_deleted = false;
  bool flag_added = false;
  std::uint16_t mode = 0;
  std::uint64_t size = 0;
  std::uint64_t local_size = 0;
  std::array<std::uint8_t, 32> local_hash{};
  std::uint64_t filter_size = 0;
  friend bool operator==(const FileInfoReport&, const FileInfoReport&) = default;
};

class InfoEvents {
 public:
  virtual ~InfoEvents() = default;
  virtual void file_info(const FileInfoReport& report) = 0;
};
using InfoEventsRef = std::shared_ptr<InfoEvents>;

// The filter as the walks use it: none, or a filter with at least one rule.
using FilterRef = std::shared_ptr<const filter::Filter>;

// Bytes of the working tree at `path` (a file's size, a directory's files below it):
// ".brel" and ".yoz" at the root count nothing, nor does what the filter excludes (each
// excluded path is reported), nor symbolic links.
asio::awaitable<InfoResult<std::uint64_t>> local_size(fs::FilesystemProviderRef provider, FilterRef filter,
                                                      SharedNodePath path, filter::FilterDecisions parent);

// Bytes of the state's files below the node `id` at `path` that the filter lets through
// (each excluded path is reported). A link counts nothing.
asio::awaitable<InfoResult<std::uint64_t>> filtered_size(state::StateRef state, state::Repository repository,
                                                         FilterRef filter, SharedNodePath path, std::uint32_t id,
                                                         filter::FilterDecisions parent);

struct PathInfoInput {
  SharedNodePath path;
  fs::FilesystemProviderRef provider;
  repository::RepositoryRef repository;
  state::StateRef state;
  bool local = false;
  bool filtered = false;
  InfoEventsRef events;
};
// One path: one report when the state or the working tree knows the path, none otherwise.
asio::awaitable<InfoResult<void>> path_info(PathInfoInput input);

struct InfoRequest {
  repository::RepositoryRef repository;
  std::vector<SharedNodePath> paths;
  // None: the revision the working tree is on.
  std::optional<std::string> revision;
  bool local = false;
  bool filtered = false;
  InfoEventsRef events;
};
// Every path in a task of its own inside one operation of the working tree's file system;
// the first failure is the result, the other paths still report.
asio::awaitable<InfoResult<void>> info_paths(InfoRequest request);

}  // namespace brel_revision::info
