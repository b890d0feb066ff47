// Tokens are reachable only inside the system: issuing, the claims' wire
// form, every refusal of validation, and interoperability with another
// HS256 implementation through fixed vectors.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "auth/internal/base64url.hpp"
#include "auth/internal/hmac_sha256.hpp"
#include "auth/jwt.hpp"
#include "base/utf8.hpp"
#include "support/fake_env.hpp"

namespace talq {
namespace {

// Tokens issued by manager_at(kNow) carry iat 1700000000; with the default 3600-second expiry, exp
// is 1700003600.
constexpr std::uint64_t kNow = 1700000000;
constexpr char kSecret[] = "s3cr3t-k3y";

std::shared_ptr<const Env> clock_at(std::int64_t unix_seconds) {
  auto env = std::make_shared<testing::FakeEnv>();
  env->set_wall_millis(unix_seconds * 1000);
  return env;
}

// The secret is copied into the manager, and the clock is fixed at now seconds.
TALQJWTManager manager_at(std::int64_t now, std::uint64_t expiry = 3600, std::string secret = kSecret) {
  return TALQJWTManager(std::move(secret), expiry, clock_at(now));
}

// Each loop step moves start past the next '.', so index 1 is the payload. For the last segment
// find returns npos, and substr then takes the rest of the token. value() throws on a failed
// decode, which fails the test.
std::string decoded_segment(const std::string& token, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  const std::size_t end = token.find('.', start);
  return base64url_decode(std::string_view(token).substr(start, end - start)).value();
}

// A token with any header and payload text, correctly signed with `secret`.
std::string signed_token(std::string_view header, std::string_view payload, std::string_view secret = kSecret) {
  // The MAC covers the encoded "header.payload" text, exactly as a verifier recomputes it. This
  // lets a test forge any header or claims with a valid signature, so validation goes past the
  // signature check to the later refusals.
  std::string token = base64url_encode(header) + "." + base64url_encode(payload);
  const auto mac = HmacSha256Key(secret).sign(token).value();
  return token + "." + base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// The exp text is spliced in unquoted, so tests can place non-integers, negatives or huge numbers
// there.
std::string claims_json(std::string_view exp) {
  return std::string(R"({"sub":"u","exp":)") + std::string(exp) + R"(,"iat":1,"roles":[],"permissions":[]})";
}

// On success this returns "accepted". Every refusal is also checked to be of kind Other, and its
// display text is returned for matching.
std::string decode_error(const TALQJWTManager& manager, const std::string& token) {
  const auto result = manager.validate_token(token);
  if (result) return "accepted";
  EXPECT_EQ(result.error().kind(), TALQErrorKind::Other);
  return result.error().display();
}

TEST(JwtIssue, WritesTheFixedHeaderAndCompactClaimsInOrder) {
  const auto manager = manager_at(kNow, 3600);
  // Traced: exp = 1700000000 + 3600 = 1700003600. Roles keep their given order, and the repeated
  // permission is written twice rather than deduplicated.
  const auto token = manager.generate_token("alice", {"admin", "user"}, {"read:profile", "read:profile"});
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(token->starts_with("eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9."));
  EXPECT_EQ(decoded_segment(*token, 1), R"({"sub":"alice","exp":1700003600,"iat":1700000000,"roles":["admin","user"],)"
                                        R"("permissions":["read:profile","read:profile"]})");

  // With expiry 0, exp equals iat, 1700000000.
  const auto empty = manager_at(kNow, 0).generate_token("", {}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(decoded_segment(*empty, 1), R"({"sub":"","exp":1700000000,"iat":1700000000,"roles":[],"permissions":[]})");
  // Sixty seconds later, now exceeds exp by exactly the leeway, so the token is still accepted.
  const auto claims = manager_at(kNow + 60).validate_token(*empty);  // expiry 0 still holds for the leeway
  ASSERT_TRUE(claims.has_value());
  EXPECT_TRUE(claims->roles.empty());
  EXPECT_TRUE(claims->permissions.empty());
}

TEST(JwtIssue, FailsCleanlyWhenExpiryOrClockCannotBeWritten) {
  // now plus the largest uint64 cannot fit, so generation reports an encoding failure instead of
  // wrapping.
  const auto overflow = manager_at(kNow, std::numeric_limits<std::uint64_t>::max()).generate_token("u", {}, {});
  ASSERT_FALSE(overflow.has_value());
  EXPECT_TRUE(overflow.error().display().starts_with("JWT encoding failed: ")) << overflow.error().display();

  // A clock five seconds before the epoch cannot give an unsigned iat, so generation fails with a
  // time error.
  const auto before_epoch = manager_at(-5).generate_token("u", {}, {});
  ASSERT_FALSE(before_epoch.has_value());
  EXPECT_TRUE(before_epoch.error().display().starts_with("System time error: "));

  // A lone 0xFF byte in the subject is not UTF-8, so it cannot be written into the claims.
  const auto bad_utf8 = manager_at(kNow).generate_token("\xff", {}, {});
  ASSERT_FALSE(bad_utf8.has_value());
  EXPECT_TRUE(bad_utf8.error().display().starts_with("JWT encoding failed: "));
}

TEST(JwtInterop, FixedVectorsBothWays) {
  // Made by PyJWT 2.10 (jwt.encode of the five claims, HS256); its header
  // lists alg before typ.
  const std::string theirs =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJhbGljZSIsImV4cCI6NDEwMjQ0NDgwMCwiaWF0IjoxNzAwMDAwMDAwLCJyb2xl"
      "cyI6WyJhZG1pbiIsInVzZXIiXSwicGVybWlzc2lvbnMiOlsicmVhZDpwcm9maWxlIl19.a9s7kBhdCNr9j5rACrZBM7ZxtmgUv_2HnbIayd7"
      "huVY";
  // This header orders its fields differently from ours, and validation still accepts it. Its exp
  // of 4102444800 lies far beyond kNow.
  const auto claims = manager_at(kNow).validate_token(theirs);
  ASSERT_TRUE(claims.has_value()) << claims.error().display();
  EXPECT_EQ(*claims, (JWTClaims{"alice", 4102444800, 1700000000, {"admin", "user"}, {"read:profile"}}));

  // PyJWT's jwt.decode accepts this token and reads back the same claims.
  const std::string ours =
      "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJib2IgXCJiXCIgw6kiLCJleHAiOjE3MDAwMDM2MDAsImlhdCI6MTcwMDAwMDAw"
      "MCwicm9sZXMiOlsidXNlciJdLCJwZXJtaXNzaW9ucyI6W119.zi4jUwS-7iiK6-8y6NPmD878Lj93e0B18Oz7me46kdA";
  // Equality with the fixed text means field order, claim order and the escaping of the quotes and
  // the accented letter must all match byte for byte.
  EXPECT_EQ(manager_at(kNow).generate_token("bob \"b\" \u00e9", {"user"}, {}).value(), ours);
}

TEST(JwtValidate, ExpiryHasSixtySecondsOfLeeway) {
  // exp is kNow - 60. At kNow, now - exp = 60, within the leeway; at kNow + 1 it is 61 and the
  // token is refused.
  const auto token = signed_token(R"({"alg":"HS256"})", claims_json(std::to_string(kNow - 60)));
  EXPECT_EQ(decode_error(manager_at(kNow), token), "accepted");
  const auto late = decode_error(manager_at(kNow + 1), token);
  EXPECT_TRUE(late.starts_with("JWT decoding failed: ")) << late;
  EXPECT_NE(late.find("expired"), std::string::npos) << late;

  // nbf and a future iat are not checked.
  const auto future = signed_token(
      R"({"alg":"HS256"})",
      R"({"nbf":99999999999,"iat":99999999999,"sub":"u","exp":99999999999,"roles":[],"permissions":[],"iss":{"a":[1]}})");
  // Unknown claims, including a nested object, are ignored, and a header without typ is accepted.
  EXPECT_EQ(decode_error(manager_at(kNow), future), "accepted");
}

TEST(JwtValidate, RefusesEveryMalformedForeignOrTamperedToken) {
  const auto manager = manager_at(kNow);
  // An exp of 99999999999 keeps these cases clear of expiry, so each fails only for its intended
  // reason.
  const std::string good_claims = claims_json("99999999999");
  const std::string good = signed_token(R"({"typ":"JWT","alg":"HS256"})", good_claims);
  ASSERT_EQ(decode_error(manager, good), "accepted");
  std::string tampered = good;
  // Flipping the low bit of one character in the payload changes the signed text while leaving it
  // valid base64url, so the refusal is a signature mismatch.
  tampered[tampered.find('.') + 3] ^= 1;
  // Two hundred nested brackets are deep enough for the reader to stop at its recursion limit when
  // they sit inside an object.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // One mebibyte of 'A' is valid base64url. Paired with a good header, the failure it shows is the
  // signature: the payload is not parsed before the signature check.
  const std::string huge(1 << 20, 'A');

  struct Case {
    std::string token;
    const char* reason;  // a piece of the text after "JWT decoding failed: "
  };
  const std::vector<Case> cases = {
      {"", "three segments"},
      {"abc", "three segments"},
      {"a.b", "three segments"},
      {good + ".x", "three segments"},
      {"!!.e30.e30", "not base64url"},
      {"e30=.e30.e30", "not base64url"},  // padding is not base64url
      {signed_token(R"({"alg":"HS512"})", good_claims), "wrong algorithm"},
      {signed_token(R"({"alg":"none"})", good_claims), "wrong algorithm"},
      {signed_token(R"({"typ":"JWT"})", good_claims), "missing field `alg`"},
      {signed_token(R"({"alg":"HS256","alg":"HS256"})", good_claims), "duplicate field `alg`"},
      {signed_token(R"({"alg":"HS256","x":)" + deep + "}", good_claims), "recursion limit"},
      {signed_token(R"({"alg":"HS256"})", good_claims, "another secret"), "invalid signature"},
      {tampered, "invalid signature"},
      {good.substr(0, good.rfind('.') + 1), "invalid signature"},
      {base64url_encode(R"({"alg":"HS256"})") + "." + huge + "." + huge, "invalid signature"},
      {signed_token(R"({"alg":"HS256"})", R"({"sub":"u","exp":1,"iat":1,"roles":[]})"), "missing field `permissions`"},
      {signed_token(R"({"alg":"HS256"})", R"({"roles":[],"permissions":[]})"), "missing field `sub`"},
      {signed_token(R"({"alg":"HS256"})", R"({"sub":"u","sub":"v","exp":1,"iat":1,"roles":[],"permissions":[]})"),
       "duplicate field `sub`"},
      {signed_token(R"({"alg":"HS256"})", claims_json("1.5")), "invalid type for `exp`"},
      {signed_token(R"({"alg":"HS256"})", claims_json("-1")), "invalid type for `exp`"},
      {signed_token(R"({"alg":"HS256"})", claims_json("1e10")), "invalid type for `exp`"},
      {signed_token(R"({"alg":"HS256"})", claims_json("18446744073709551616")), "invalid type for `exp`"},
      {signed_token(R"({"alg":"HS256"})", claims_json("\"99999999999\"")), "invalid type for `exp`"},
      {signed_token(R"({"alg":"HS256"})", R"({"sub":"u","exp":99999999999,"iat":1,"roles":[1],"permissions":[]})"),
       "invalid element in `roles`"},
      {signed_token(R"({"alg":"HS256"})", R"(["u",99999999999,1,[],[]])"), "expected a JSON object"},
      {signed_token(R"({"alg":"HS256"})", good_claims + " x"), "parse error"},
      {signed_token(R"({"alg":"HS256"})", "{\"sub\":\"\xff\",\"exp\":1,\"iat\":1,\"roles\":[],\"permissions\":[]}"),
       "parse error"},
      {signed_token(R"({"alg":"HS256"})", std::string(good_claims).insert(8, std::string("\0", 1))), "parse error"},
      {signed_token(R"({"alg":"HS256"})", good_claims + std::string("\0x", 2)), "unexpected NUL byte"},
      {signed_token(std::string(R"({"alg":"HS256"})") + std::string("\0x", 2), good_claims), "unexpected NUL byte"},
      {signed_token(R"({"alg":"HS256"})", deep), "expected a JSON object"},
      {signed_token(R"({"alg":"HS256"})", R"({"x":)" + deep + "}"), "recursion limit"},
      {signed_token(R"({"alg":"HS256"})", "\"" + std::string(1 << 20, 'x')), "parse error"},
      // A huge number is read before the signature is checked, in the header.
      {signed_token("{\"alg\":" + std::string(1 << 20, '1') + "}", good_claims), "number overflow parsing '111"},
      {signed_token(R"({"alg":"HS256"})", claims_json(std::string(1 << 20, '9'))), "number overflow parsing '999"},
      {signed_token("{\"alg\":\xEF\xBC\x91}", good_claims), "malformed header: parse error"},
  };
  for (const auto& c : cases) {
    const std::string error = decode_error(manager, c.token);
    SCOPED_TRACE(c.token.substr(0, 120));
    EXPECT_TRUE(error.starts_with("JWT decoding failed: ")) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // The message stays under 300 bytes even when a case carries a mebibyte of input.
    EXPECT_LT(error.size(), 300u) << "an error quotes at most a short excerpt";
    // The message must be valid UTF-8 even when the token held 0xFF or a cut character.
    EXPECT_TRUE(is_valid_utf8(error)) << error;
    // Neither secret may appear in any error text.
    EXPECT_EQ(error.find(kSecret), std::string::npos);
    EXPECT_EQ(error.find("another secret"), std::string::npos);
  }
}

TEST(JwtValidate, AnySecretIsKeyMaterialAndLifetimeDoesNotMatter) {
  // The secrets include an empty one and one with an embedded NUL. The length-3 constructor keeps
  // that NUL, so it counts as key material.
  for (const std::string& secret : {std::string(), std::string("k"), std::string(200, 'z'), std::string("a\0b", 3)}) {
    // The issuer's 10-second expiry and the checker's 99999 differ. Validation reads exp from the
    // token, not from its own setting.
    const auto token = manager_at(kNow, 10, secret).generate_token("u", {"r"}, {"p"}).value();
    // One manager, several checks: its keyed HMAC contexts are reused.
    const auto checker = manager_at(kNow, 99999, secret);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(decode_error(checker, token), "accepted");
    // Dropping the last byte gives a key that is a prefix of the original, for example "a\0b"
    // becomes "a\0". Its refusal shows every byte of the key counts. For the empty secret, "x" is
    // used instead.
    const std::string other = secret.empty() ? "x" : secret.substr(0, secret.size() - 1);
    EXPECT_NE(decode_error(manager_at(kNow, 10, other), token).find("invalid signature"), std::string::npos);
  }
}

TEST(Base64Url, RoundTripsAndReadsOnlyTheCanonicalForm) {
  // Lengths 0 to 9 cover each remainder of a byte count divided by three.
  for (std::size_t n = 0; n < 10; ++n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(0xF0 + i * 7));
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
  }
  // The two bytes encode to the alphabet's last two characters and a third, with no padding.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  // This differs from "-_8" only in bits beyond the two bytes. Refusing nonzero spare bits keeps
  // each byte string to one encoding.
  EXPECT_FALSE(base64url_decode("-_9").has_value());  // spare bits set
  // A single character carries six bits, too few for one byte.
  EXPECT_FALSE(base64url_decode("A").has_value());
  // The standard alphabet's '+' and '/' are refused.
  EXPECT_FALSE(base64url_decode("+/8").has_value());
  EXPECT_FALSE(base64url_decode("QQ==").has_value());
}

}  // namespace
}  // namespace talq
