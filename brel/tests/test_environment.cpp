// Every test of this program sees a global directory (BREL_GLOBAL_PATH) of its own, so
// that the service gate and the configuration code never touch the user's files.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

struct GlobalDirectory {
  std::filesystem::path path;
  GlobalDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brel-api-tests-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path = pattern;
    ::setenv("BREL_GLOBAL_PATH", path.c_str(), 0);
  }
  ~GlobalDirectory() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

const GlobalDirectory g_directory;

}  // namespace
