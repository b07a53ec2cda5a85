#include "brel-credential/jwt.h"

#include <array>
#include <set>

#include <nlohmann/json.hpp>

namespace brel_credential::jwt {

namespace {

using json = nlohmann::json;

// Base64url without "=" padding; padding and any other character are refused.
std::optional<std::string> base64url_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits of the last character must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// The JWS algorithm names.
bool is_jws_algorithm(std::string_view alg) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256",
      "ES384", "ES512", "PS256", "PS384", "PS512", "none"};
  for (auto name : kNames) {
    if (alg == name) return true;
  }
  return false;
}

// Parses a JSON object and refuses one whose top level repeats a key.
std::expected<json, std::string> parse_object(const std::string& text) {
  std::set<std::string> keys;
  bool repeated = false;
  json::parser_callback_t track = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key) {
      if (!keys.insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  json value = json::parse(text, track, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::unexpected("not a JSON object");
  if (repeated) return std::unexpected("a claim is given twice");
  return value;
}

std::optional<std::string> text_claim(const json& payload, const char* name) {
  auto it = payload.find(name);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::expected<Claims, std::string> decode_claims(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::unexpected("not three parts");
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected("not three parts");
  }
  auto header_text = base64url_decode(token.substr(0, first));
  if (!header_text) return std::unexpected("header is not base64url");
  auto header = parse_object(*header_text);
  if (!header) return std::unexpected("header: " + header.error());
  auto alg = text_claim(*header, "alg");
  if (!alg || !is_jws_algorithm(*alg)) return std::unexpected("header names no JWS algorithm");

  auto payload_text = base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload_text) return std::unexpected("payload is not base64url");
  auto payload = parse_object(*payload_text);
  if (!payload) return std::unexpected("payload: " + payload.error());
  const json& p = *payload;

  Claims claims;
  auto iss = text_claim(p, "iss");
  auto sub = text_claim(p, "sub");
  if (!iss || !sub) return std::unexpected("missing iss or sub");
  claims.iss = std::move(*iss);
  claims.sub = std::move(*sub);

  auto aud = p.find("aud");
  if (aud == p.end()) return std::unexpected("missing aud");
  if (aud->is_string()) {
    claims.aud.push_back(aud->get<std::string>());
  } else if (aud->is_array()) {
    for (const auto& entry : *aud) {
      if (!entry.is_string()) return std::unexpected("aud holds a non-text entry");
      claims.aud.push_back(entry.get<std::string>());
    }
  } else {
    return std::unexpected("aud is neither text nor a list of texts");
  }

  auto exp = p.find("exp");
  if (exp == p.end() || !exp->is_number_unsigned()) return std::unexpected("missing exp");
  claims.exp = exp->get<std::uint64_t>();

  for (auto [name, field] : {std::pair{"name", &Claims::name}, std::pair{"preferred_username", &Claims::preferred_username}}) {
    auto it = p.find(name);
    if (it == p.end() || it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(std::string(name) + " is not text");
    claims.*field = it->get<std::string>();
  }
  if (auto it = p.find("is_service_account"); it != p.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected("is_service_account is not a boolean");
    claims.is_service_account = it->get<bool>();
  }
  return claims;
}

std::string identity_from_token(std::string_view token) {
  auto claims = decode_claims(token);
  if (!claims) return {};
  return std::move(claims->sub);
}

}  // namespace brel_credential::jwt
