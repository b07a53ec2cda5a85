#pragma once

// Naming a repository: a URL (or a shorter text) read as a server endpoint and a
// repository name, and the repository id a caller may pass as text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brel-error-set/traced.h"

namespace brel_revision::repository {

inline constexpr std::string_view kDefaultScheme = "brels";

struct RepositoryUrl {
  std::string endpoint;  // scheme "://" host [":" port]; empty for a local name
  std::string name;      // the URL's path without its leading and trailing "/"
  friend bool operator==(const RepositoryUrl&, const RepositoryUrl&) = default;
};

// A text holding "://" is parsed as a URL; one without it is, with `local_only`, the name
// as a whole with an empty endpoint, and otherwise the URL "brels://" followed by the text.
// The URL must have a host and a non-empty trimmed path, else Internal "Invalid URL"; a text
// that is not a URL at all (an empty scheme, a port that is not a number) fails with the
// parser's message. User information, query and fragment are dropped.
brel_error_set::Result<RepositoryUrl, brel_error_set::Internal> parse_repository_url(std::string_view text,
                                                                                     bool local_only);

// Exactly 32 hexadecimal digits (either case), the first two being the first byte; any
// other text, and the all-zero id, give none.
std::optional<std::array<std::uint8_t, 16>> parse_repository_id(std::string_view text);

}  // namespace brel_revision::repository
