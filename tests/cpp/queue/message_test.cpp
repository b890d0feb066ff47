#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/utf8.hpp"
#include "queue/message.hpp"
#include "queue/internal/message_codec.hpp"
#include "support/fake_env.hpp"

namespace talq {
namespace {

TALQQueueMessage sample(std::string_view payload = "hi") {
  TALQQueueMessage m = TALQQueueMessage::create(payload);
  m.id = "0b6f8a1e-9c4d-4e21-8f00-5a7d3c2b1e90";
  m.timestamp = {1700000000, 123456789};
  return m;
}

constexpr std::string_view kSampleJson =
    R"({"id":"0b6f8a1e-9c4d-4e21-8f00-5a7d3c2b1e90","payload":[104,105],"headers":{},)"
    R"("timestamp":{"secs_since_epoch":1700000000,"nanos_since_epoch":123456789},"retry_count":0,"max_retries":3})";

TEST(QueueMessage, NewMessagesHaveDistinctV4IdsAndDefaults) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const auto m = TALQQueueMessage::create("x");
    ASSERT_EQ(m.id.size(), 36u);
    EXPECT_EQ(m.id[8], '-');
    EXPECT_EQ(m.id[13], '-');
    EXPECT_EQ(m.id[14], '4');
    EXPECT_EQ(m.id[18], '-');
    EXPECT_EQ(m.id[23], '-');
    EXPECT_EQ(m.id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    ids.insert(m.id);
  }
  EXPECT_EQ(ids.size(), 1000u);
  const auto m = TALQQueueMessage::create("x");
  EXPECT_TRUE(m.headers.empty());
  EXPECT_EQ(m.retry_count, 0u);
  EXPECT_EQ(m.max_retries, 3u);
  EXPECT_GT(m.timestamp.secs, 1600000000);
}

TEST(QueueMessage, IdAndTimeComeFromTheEnv) {
  testing::FakeEnv env;
  env.set_wall_millis(1'700'000'000'123);
  const auto m = TALQQueueMessage::create({1, 2}, env);
  EXPECT_EQ(m.timestamp, (TALQSystemTime{1'700'000'000, 123'000'000}));
  testing::FakeEnv same_seed;
  EXPECT_EQ(TALQQueueMessage::create({}, same_seed).id, m.id);

  // A clock before the epoch keeps nanoseconds in range; such a time cannot be encoded.
  env.set_wall_millis(-1500);
  const auto early = TALQQueueMessage::create({}, env);
  EXPECT_EQ(early.timestamp, (TALQSystemTime{-2, 500'000'000}));
  auto refused = encode_message(early);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TALQErrorKind::Serialization);
}

TEST(QueueMessage, PayloadStringReplacesInvalidBytes) {
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {{}, ""},
      {{255, 254}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {{'a', 0, 'b'}, std::string("a\0b", 3)},
      {{'h', 0xC3, 0xA9, 'l'}, "h\xC3\xA9l"},
      {{0xE2, 0x82}, "\xEF\xBF\xBD"},  // a truncated sequence is one replacement
      {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
      {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(TALQQueueMessage::create(bytes).payload_string(), text);
  }
}

TEST(QueueMessageCodec, EncodesTheExactCompactForm) {
  auto json = encode_message(sample());
  ASSERT_TRUE(json) << json.error().display();
  EXPECT_EQ(*json, kSampleJson);

  auto empty = sample("");
  EXPECT_NE(encode_message(empty)->find(R"("payload":[],)"), std::string::npos);
}

TEST(QueueMessageCodec, RoundTripKeepsEveryField) {
  TALQQueueMessage m = TALQQueueMessage::create(std::vector<std::uint8_t>{0, 1, 127, 128, 255});
  m.headers = {{"quote\"back\\slash", "line\nfeed\x01"}, {"caf\xC3\xA9", "\xE2\x82\xAC"}};
  m.retry_count = 4294967295u;
  m.max_retries = 0;
  m.timestamp = {0, 999999999};
  auto json = encode_message(m);
  ASSERT_TRUE(json);
  // Non-ASCII stays as it is; control characters are escaped.
  EXPECT_NE(json->find("\"caf\xC3\xA9\":\"\xE2\x82\xAC\""), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("line\nfeed\u0001")"), std::string::npos) << *json;
  auto back = decode_message(*json);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, m);

  const auto now = TALQQueueMessage::create("n");
  EXPECT_EQ(*decode_message(*encode_message(now)), now);
}

TEST(QueueMessageCodec, EncodingFailsBeforeTheEpochAndForInvalidText) {
  auto m = sample();
  m.timestamp = {-1, 999999999};
  auto refused = encode_message(m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TALQErrorKind::Serialization);
  EXPECT_TRUE(refused.error().display().starts_with("Serialization error: "));

  auto bad_id = sample();
  bad_id.id = "\xFF";
  std::string out = "kept";
  EXPECT_FALSE(encode_message(bad_id, out));
  EXPECT_EQ(out, "kept");
}

struct DecodeCase {
  std::string name;
  std::string json;
  std::string error;  // empty: must decode
};

std::string replace(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(QueueMessageCodec, DecoderTable) {
  const std::string full(kSampleJson);
  const std::string ts = R"({"secs_since_epoch":1700000000,"nanos_since_epoch":123456789})";
  const std::string six = R"(["0b6f8a1e-9c4d-4e21-8f00-5a7d3c2b1e90",[104,105],{},[1700000000,123456789],0,3)";
  const DecodeCase cases[] = {
      {"reverse order",
       R"({"max_retries":3,"retry_count":0,"timestamp":)" + ts +
           R"(,"headers":{},"payload":[104,105],"id":"0b6f8a1e-9c4d-4e21-8f00-5a7d3c2b1e90"})",
       ""},
      {"unknown key with nested value",
       replace(full, R"("headers":{},)", R"("headers":{},"extra":{"a":[1,{"b":null,"c":[[]]}],"d":"x"},)"), ""},
      {"surrounding white space", " \n\t" + full + "\r\n ", ""},
      {"array form", six + "]", ""},
      {"too few elements", R"(["0b6f8a1e-9c4d-4e21-8f00-5a7d3c2b1e90",[104,105],{},[1700000000,123456789],0])",
       "invalid length 5"},
      {"too many elements", six + ",7]", "trailing characters"},
      {"duplicate id", replace(full, R"("payload")", R"("id":"x","payload")"), "duplicate field `id`"},
      {"missing max_retries", replace(full, R"(,"max_retries":3)", ""), "missing field `max_retries`"},
      {"missing first of several", R"({"headers":{}})", "missing field `id`"},
      {"payload item above 255", replace(full, "[104,105]", "[104,256]"), "256"},
      {"negative payload item", replace(full, "[104,105]", "[-1]"), "-1"},
      {"float payload item", replace(full, "[104,105]", "[1.0]"), "invalid type"},
      {"payload as string", replace(full, "[104,105]", R"("hi")"), "invalid type"},
      {"header value not a string", replace(full, R"("headers":{})", R"("headers":{"a":1})"), "invalid type"},
      {"id not a string", replace(full, R"("0b6f8a1e-9c4d-4e21-8f00-5a7d3c2b1e90")", "5"), "invalid type"},
      {"retry count above 32 bits", replace(full, R"("retry_count":0)", R"("retry_count":4294967296)"), "u32"},
      {"huge number", replace(full, R"("retry_count":0)", R"("retry_count":1e400)"), "Serialization error: "},
      {"carried nanoseconds", replace(full, ts, R"({"secs_since_epoch":1,"nanos_since_epoch":1500000000})"), ""},
      {"unknown timestamp key", replace(full, R"("nanos_since_epoch")", R"("nanos")"),
       "expected `secs_since_epoch` or `nanos_since_epoch`"},
      {"missing nanoseconds", replace(full, R"(,"nanos_since_epoch":123456789)", ""),
       "missing field `nanos_since_epoch`"},
      {"seconds overflow with carry",
       replace(full, ts, R"({"secs_since_epoch":18446744073709551615,"nanos_since_epoch":1000000000})"), "overflow"},
      {"seconds beyond the clock", replace(full, ts, R"([9223372036854775808,0])"), "overflow"},
      {"timestamp array of three", replace(full, ts, R"([1,2,3])"), "trailing characters"},
      {"string root", R"("message")", "invalid type: string"},
      {"null root", "null", "invalid type: null"},
      {"text after the value", full + "x", "line 1"},
      {"NUL after the value", full + std::string(1, '\0'), "trailing characters"},
      {"two values", full + full, "syntax error"},
      {"empty", "", "syntax error"},
      {"invalid UTF-8 in id", replace(full, "0b6f8a1e", "\xC3\x28"), "UTF-8"},
      {"repeated header keeps the last", replace(full, R"("headers":{})", R"("headers":{"a":"1","b":"2","a":"3"})"),
       ""},
      {"escaped texts", replace(full, R"("headers":{})", R"("headers":{"k\n":"\u00e9\ud83d\ude00"})"), ""},
      {"largest counts",
       replace(replace(full, R"("retry_count":0)", R"("retry_count":4294967295)"), R"("max_retries":3)",
               R"("max_retries":4294967295)"),
       ""},
      {"count beyond 32 bits", replace(full, R"("retry_count":0)", R"("retry_count":4294967296)"), "expected u32"},
      {"byte beyond 255", replace(full, "[104,105]", "[104,256]"), "expected u8"},
      {"nested payload", replace(full, "[104,105]", "[104,[105]]"), "invalid type: sequence, expected u8"},
      {"unknown key holding an underflow", replace(full, R"("headers":{},)", R"("x":1e-400,"headers":{},)"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_message(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error().display();
      // A well-formed message goes by the token tape; a leading byte-order
      // mark, which the tape declines, sends it through the SAX reader:
      // both roads read the same message.
      auto by_sax = decode_message("\xEF\xBB\xBF" + c.json);
      ASSERT_TRUE(by_sax) << by_sax.error().display();
      EXPECT_EQ(*by_sax, *decoded);
      continue;
    }
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), TALQErrorKind::Serialization);
    EXPECT_NE(decoded.error().display().find(c.error), std::string::npos) << decoded.error().display();
  }

  EXPECT_EQ(*decode_message(cases[0].json), sample());
  EXPECT_EQ(*decode_message(six + "]"), sample());
  auto carried = decode_message(cases[17].json);
  EXPECT_EQ(carried->timestamp, (TALQSystemTime{2, 500000000}));
}

TEST(QueueMessageCodec, HostileInputEndsInAnErrorNeverACrash) {
  const std::string full(kSampleJson);
  // Every truncation of a valid message.
  for (std::size_t n = 0; n < full.size(); ++n) EXPECT_FALSE(decode_message(full.substr(0, n))) << n;
  // Deep nesting, at the root and inside a skipped value.
  EXPECT_FALSE(decode_message(std::string(200000, '[')));
  auto deep = decode_message(replace(full, R"("headers":{},)", R"("x":)" + std::string(100000, '[') + ","));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().display().find("recursion limit"), std::string::npos);
  // A long bad token is quoted short.
  // A long bad token, a huge number and a character cut by the lexer are
  // quoted short and as valid UTF-8.
  for (const std::string& text :
       {"{\"id\":\"" + std::string(100000, 'a'), "{\"retry_count\":" + std::string(10'000'000, '1') + "}",
        "[\"x\",[1e" + std::string(100'000, '9') + "]]", std::string("[\xEF\xBC\x91]"),
        "{\"" + std::string(100, 'k') + "\xC3"}) {
    auto error = decode_message(text);
    ASSERT_FALSE(error);
    EXPECT_LT(error.error().display().size(), 300u) << error.error().display();
    EXPECT_TRUE(is_valid_utf8(error.error().display())) << error.error().display();
  }
}

}  // namespace
}  // namespace talq
