#pragma once

// Opening a repository: the path of a working tree becomes an open Repository.
//
// In order: the path must be UTF-8; the dot directory is found; unless the access is None
// the process takes exclusive access to it (the "lock" file, shared by every handle of the
// process, waited for without a time limit, a warning after 5 seconds); "id" (16 bytes) and
// "instance" (16 bytes) are read; "config.toml" is read; the stores are attached (in memory
// for access None and for calls that ask for it, else the cached disk stores); the filter
// is built; a mutable store in the initial layout is upgraded (upgrade.h); a working copy
// without an instance id gets one (recovered from a registration at the same path, else a
// new time-ordered id) written to "instance"; the handle is built; with write access the
// instance is registered and legacy anchor files are moved into the store.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "brel-revision/repository/repository.h"
#include "brel-revision/repository/upgrade.h"

namespace brel_revision::repository {

inline constexpr std::string_view kIdFile = "id";
inline constexpr std::string_view kInstanceFile = "instance";
inline constexpr std::string_view kLockFile = "lock";

// What the open takes from the call's settings.
struct OpenOptions {
  std::string identity;  // empty: none given
  bool offline = false;
  bool local = false;
  bool no_gc = false;
  bool dry_run = false;
  bool in_memory = false;
  bool cache = false;
  // Makes the converter of a mutable-store upgrade from the server connection; none: a
  // store in the initial layout cannot be upgraded.
  std::function<std::shared_ptr<upgrade::LegacyConverter>(ConnectionRef)> legacy_converter;
};

// A new instance id: a time-ordered UUID (version 7) from the current time and the
// system's random generator.
Id new_instance_id();

// The process's exclusive access to the dot directory: the live lock of an earlier open,
// else the "lock" file of the canonical dot directory, locked exclusively (waiting without
// a time limit). A dot directory that does not exist or whose lock cannot be taken fails
// with "Failed to get exclusive access to repository".
asio::awaitable<ApiResult<RepositoryLockRef>> acquire_repository_lock(std::filesystem::path dot_dir);

// Opens the repository of the working tree; see the top of this header.
asio::awaitable<ApiResult<RepositoryRef>> open_local(std::filesystem::path working_directory, DiskAccess access,
                                                     std::optional<write_token::WriteGuardRef> write_token,
                                                     OpenOptions options = {});

}  // namespace brel_revision::repository
