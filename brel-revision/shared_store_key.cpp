#include "brel-revision/shared_store_key.h"

#include "brel-revision/util/sanitize.h"

namespace brel_revision::shared_store {

std::string_view trim_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

std::string url_key(std::string_view url) {
  std::string_view key = trim_trailing_slashes(url);
  if (const auto scheme_end = key.find("://"); scheme_end != std::string_view::npos) key.remove_prefix(scheme_end + 3);
  return std::string(key);
}

std::string url_dir_name(std::string_view url) { return util::sanitize::sanitize_file_name(url_key(url)); }

std::string whole_url_dir_name(std::string_view url) {
  return util::sanitize::sanitize_file_name(trim_trailing_slashes(url));
}

}  // namespace brel_revision::shared_store
