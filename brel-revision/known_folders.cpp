#include "brel-revision/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "brel-base/env.h"

namespace brel_revision::known_folders {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const auto value = brel_base::env::raw(name);
  if (!value || !value->starts_with('/')) return std::nullopt;
  return fs::path(*value);
}

std::optional<fs::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

}  // namespace

std::optional<ProjectDirs> project_dirs() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  ProjectDirs dirs;
  dirs.config_dir = absolute_env("XDG_CONFIG_HOME").value_or(*home / ".config") / "brel";
  dirs.data_dir = absolute_env("XDG_DATA_HOME").value_or(*home / ".local" / "share") / "brel";
  return dirs;
}

}  // namespace brel_revision::known_folders
