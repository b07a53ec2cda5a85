#include "brel-credential/jwt.h"

#include <gtest/gtest.h>

#include "test_tokens.h"

namespace tc = brel_credential::jwt;
using brel::test::base64url;
using brel::test::make_jwt;

TEST(TokenClaims, DecodesTheClaims) {
  auto claims = tc::decode_claims(make_jwt(
      R"({"iss":"https://auth.example","sub":"u-1","aud":["a","b"],"exp":1700000000,"name":"Ann","is_service_account":true,"other":3})"));
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_EQ(claims->iss, "https://auth.example");
  EXPECT_EQ(claims->sub, "u-1");
  EXPECT_EQ(claims->aud, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(claims->exp, 1700000000u);
  EXPECT_EQ(claims->name, "Ann");
  EXPECT_FALSE(claims->preferred_username);
  EXPECT_EQ(claims->is_service_account, true);

  auto single = tc::decode_claims(make_jwt(R"({"iss":"i","sub":"s","aud":"only","exp":1})"));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->aud, (std::vector<std::string>{"only"}));
}

TEST(TokenClaims, TokensThatNameNoIdentity) {
  const std::string good_payload = R"({"iss":"i","sub":"s","aud":"a","exp":1})";
  struct Case {
    const char* name;
    std::string token;
  };
  const Case cases[] = {
      {"not three parts", "abc.def"},
      {"four parts", make_jwt(good_payload) + ".x"},
      {"header without a JWS algorithm", make_jwt(good_payload, R"({"alg":"XX1"})")},
      {"payload not base64url", base64url(R"({"alg":"HS256"})") + ".@@@.sig"},
      {"padded payload", base64url(R"({"alg":"HS256"})") + "." + base64url(good_payload) + "==.sig"},
      {"missing exp", make_jwt(R"({"iss":"i","sub":"s","aud":"a"})")},
      {"exp not a number", make_jwt(R"({"iss":"i","sub":"s","aud":"a","exp":"1"})")},
      {"missing sub", make_jwt(R"({"iss":"i","aud":"a","exp":1})")},
      {"claim given twice", make_jwt(R"({"iss":"i","sub":"s","sub":"t","aud":"a","exp":1})")},
      {"payload not an object", make_jwt("[1]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(tc::decode_claims(c.token));
    EXPECT_EQ(tc::identity_from_token(c.token), "");
  }
  EXPECT_EQ(tc::identity_from_token(make_jwt(good_payload)), "s");
}
