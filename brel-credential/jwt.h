#pragma once

// Reading the claims of a JSON Web Token.
//
// The claims are read WITHOUT checking the signature, the validity period or the audience:
// they name a user for display and for choosing the identity a call acts as. Nothing may
// grant access on the strength of a decoded claim; the server checks the token itself.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brel_credential::jwt {

struct Claims {
  std::string iss;
  std::string sub;
  std::vector<std::string> aud;  // one string claim gives a list of one
  std::optional<std::string> name;
  std::optional<std::string> preferred_username;
  std::uint64_t exp = 0;  // seconds since 1970-01-01 UTC
  std::optional<bool> is_service_account;
};

// The claims of a token of three base64url parts (no padding) whose header names a JWS
// algorithm; `iss`, `sub`, `aud` and `exp` are required, a claim given twice fails. The
// error is a short reason.
std::expected<Claims, std::string> decode_claims(std::string_view token);

// The `sub` claim, or empty when the token does not decode.
std::string identity_from_token(std::string_view token);

}  // namespace brel_credential::jwt
