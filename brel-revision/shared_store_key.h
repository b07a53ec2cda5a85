#pragma once

// The two forms of a remote URL by which shared stores are matched and placed.
//
//   url key:         every trailing "/" removed, then everything up to and including the
//                    first "://" (the URL whole when it has none):
//                    "brels://host:1234/team/repo/" -> "host:1234/team/repo"
//   directory name:  the url key made into one file name (util/sanitize.h):
//                    "host_1234_team_repo"
//
// Both are pure text functions; letter case counts.

#include <string>
#include <string_view>

namespace brel_revision::shared_store {

// `url` without its trailing "/" characters (all of them).
std::string_view trim_trailing_slashes(std::string_view url);

std::string url_key(std::string_view url);
std::string url_dir_name(std::string_view url);
// The same name under the name the store-placement code uses.
inline std::string remote_dir_name(std::string_view url) { return url_dir_name(url); }
// The directory name of the whole URL (trailing "/" removed, scheme kept): where stores of
// an older layout were placed.
std::string whole_url_dir_name(std::string_view url);

}  // namespace brel_revision::shared_store
