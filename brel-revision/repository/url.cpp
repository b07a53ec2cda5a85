#include "brel-revision/repository/url.h"

#include <algorithm>

namespace brel_revision::repository {

namespace es = brel_error_set;

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

es::Result<RepositoryUrl, es::Internal> parse_repository_url(std::string_view text, bool local_only) {
  std::string full;
  if (text.find("://") == std::string_view::npos) {
    if (local_only) return RepositoryUrl{std::string(), std::string(text)};
    full = std::string(kDefaultScheme) + "://" + std::string(text);
  } else {
    full = std::string(text);
  }
  std::string_view rest = full;
  const std::size_t colon = rest.find("://");
  const std::string_view scheme = rest.substr(0, colon);
  if (scheme.empty() || !std::all_of(scheme.begin(), scheme.end(), is_scheme_char) ||
      !((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) {
    return es::fail_message("relative URL without a base");
  }
  rest.remove_prefix(colon + 3);
  // The fragment and the query end the URL's path.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const std::size_t query = rest.find('?'); query != std::string_view::npos) rest = rest.substr(0, query);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (const std::size_t port_colon = authority.rfind(':');
      port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (!port.empty() && std::stoul(std::string(port)) > 65535)) {
      return es::fail_message("invalid port number");
    }
  }
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (host.empty() || path.empty()) return es::fail_message("Invalid URL");

  RepositoryUrl out;
  std::string lower_scheme(scheme);
  std::transform(lower_scheme.begin(), lower_scheme.end(), lower_scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  out.endpoint = lower_scheme + "://" + std::string(host);
  if (!port.empty()) out.endpoint += ":" + std::string(port);
  out.name = std::string(path);
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_repository_id(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return id;
}

}  // namespace brel_revision::repository
