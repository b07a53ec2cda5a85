#pragma once

// Unsigned JSON Web Tokens for tests: base64url header and payload, a dummy signature.

#include <string>
#include <string_view>

namespace brel::test {

inline std::string base64url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (unsigned char c : in) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(value >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(value << (6 - bits)) & 0x3F]);
  return out;
}

inline std::string make_jwt(std::string_view payload, std::string_view header = R"({"alg":"HS256","typ":"JWT"})") {
  return base64url(header) + "." + base64url(payload) + ".c2ln";
}

}  // namespace brel::test
