#pragma once

// The per-user directories of the library (the XDG base directories on Linux):
//   configuration: $XDG_CONFIG_HOME/brel, else ~/.config/brel
//   data:          $XDG_DATA_HOME/brel,   else ~/.local/share/brel
// An XDG variable counts only when it holds an absolute path. The home directory is $HOME
// when absolute, else the user database's entry. Nothing is created here.

#include <filesystem>
#include <optional>

namespace brel_revision::known_folders {

struct ProjectDirs {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
};

// None when no home directory can be determined.
std::optional<ProjectDirs> project_dirs();

}  // namespace brel_revision::known_folders
