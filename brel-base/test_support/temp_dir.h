// A temporary directory for one test: created empty and unique (mkdtemp) when the object
// is made, removed with everything in it when the object goes away, even where the test
// left read-only files or directories behind.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace brel_base::test_support {

class TempDir {
 public:
  // Makes "<parent>/<prefix>-XXXXXX"; `parent` defaults to the system's temporary folder.
  explicit TempDir(std::string_view prefix = "brel-test", std::filesystem::path parent = {}) {
    if (parent.empty()) parent = std::filesystem::temp_directory_path();
    std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    make_removable(path_);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  // Removing an entry needs write and search permission on its directory; the entries'
  // own modes do not matter. Symbolic links are not followed.
  static void make_removable(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow,
                                 ec);
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->symlink_status(type_ec).type() == std::filesystem::file_type::directory) {
        make_removable(it->path());
      }
    }
  }

  std::filesystem::path path_;
};

}  // namespace brel_base::test_support
