#pragma once

#include <filesystem>
#include <system_error>
#include <utility>

namespace brel_revision::util {

// Removes a directory tree created by an operation that did not finish (a clone), unless
// disarmed once the directory is to stay. A failed removal is ignored.
struct DirectoryCleanup {
  std::filesystem::path path;
  bool armed = true;

  DirectoryCleanup(std::filesystem::path path_, bool armed_) : path(std::move(path_)), armed(armed_) {}
  DirectoryCleanup(const DirectoryCleanup&) = delete;
  DirectoryCleanup& operator=(const DirectoryCleanup&) = delete;
  ~DirectoryCleanup() {
    if (!armed) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace brel_revision::util
