/*
 * Checks the protocol manager's exact frame and reply JSON, timestamp clamping and truncation, the
 * length measure against written text, string escaping, frame type names, the failure reply for a
 * non-UTF-8 target, initialization and thread-safe sequence numbers. Each manager sits over a
 * FakeEnv whose wall clock is fixed, so every timestamp in the expected texts is known.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "protocol/frame_json.hpp"
#include "protocol/protocol_manager.hpp"
#include "support/fake_env.hpp"

namespace talq {
namespace {

using json = nlohmann::json;

// 1'700'000'000'000 ms plus 999'999 ns; the sub-millisecond part is dropped, so timestamps read
// 1700000000000.
constexpr std::int64_t kNanosAt1700000000000Ms = 1'700'000'000'000'000'000 + 999'999;

// A manager whose wall clock stands at `nanos` since the Unix epoch.
TALQProtocolManager manager_at(std::int64_t nanos) {
  auto env = std::make_shared<testing::FakeEnv>();
  env->set_wall_nanos(nanos);
  return TALQProtocolManager(env);
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

constexpr std::string_view kFrame =
    R"({"header":{"frame_type":"Data","sequence_number":0,"length":2,"timestamp":1700000000000,"flags":0},)"
    R"("payload":[104,105],"source_id":"protocol_manager","target_id":"node-1"})";
constexpr std::string_view kReply =
    R"({"success":true,"sequence_number":0,"target_id":"node-1","response_data":[77,101,115,115,97,103,101,32,)"
    R"(115,101,110,116,32,115,117,99,99,101,115,115,102,117,108,108,121],"timestamp":1700000000000})";

TEST(ProtocolManager, FirstMessageGivesTheDocumentedFrameAndReply) {
  const TALQFrameHeader header{TALQFrameType::Data, 0, 2, 1'700'000'000'000, 0};
  const auto payload = bytes("hi");
  const TALQFrameView frame{header, payload, "protocol_manager", "node-1"};
  EXPECT_EQ(write_frame_json(frame).value(), kFrame);
  EXPECT_EQ(kFrame.size(), 171u);
  EXPECT_EQ(frame_json_length(frame).value(), 171u);

  auto manager = manager_at(kNanosAt1700000000000Ms);
  const auto before = manager.stats();
  EXPECT_EQ(manager.send_message("node-1", payload), kReply);
  const auto after = manager.stats();
  EXPECT_EQ(after, (TALQProtocolStats{1, 0, 171, 0, 0, 0}));
  EXPECT_EQ(before, TALQProtocolStats{}) << "a snapshot does not follow later sends";

  const auto second = json::parse(manager.send_message("node-1", {}));
  EXPECT_EQ(second["sequence_number"], 1);
  // "[104,105]" (9 chars) becomes "[]" (2) and the other fields keep their widths: 171 - 9 + 2 =
  // 164, so bytes_sent reaches 335.
  EXPECT_EQ(manager.stats().bytes_sent, 171u + 171u - std::string_view("[104,105]").size() + 2u)
      << "an empty payload is written \"payload\":[]";
}

TEST(ProtocolManager, ClockBeforeTheEpochGivesTimestampZero) {
  // Both times before the epoch clamp to timestamp 0.
  for (std::int64_t nanos : {std::int64_t{-1}, std::int64_t{-1'500'000'000}}) {
    auto manager = manager_at(nanos);
    EXPECT_EQ(json::parse(manager.send_message("t", {}))["timestamp"], 0);
  }
  // 1'999'999 ns is 1.999999 ms, truncated to 1.
  EXPECT_EQ(json::parse(manager_at(1'999'999).send_message("t", {}))["timestamp"], 1) << "sub-ms part dropped";
}

TEST(FrameJson, MeasuredLengthMatchesTheWrittenText) {
  std::vector<std::uint8_t> every_byte(256);
  for (int i = 0; i < 256; ++i) every_byte[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  const std::vector<std::uint8_t> big(20'000, 255);
  std::string controls;
  for (char c = 0; c < 0x20; ++c) controls += c;
  const std::vector<std::string> targets = {"", "node-1", "q\"b\\s", controls, "\x7f", "grüße 🚀", std::string(3, '\0')};
  for (const auto& payload : {std::vector<std::uint8_t>{}, every_byte, big}) {
    for (const auto& target : targets) {
      // Each numeric field takes its type's largest value, so the measure must count the most
      // digits.
      const TALQFrameHeader header{TALQFrameType::Heartbeat, 18446744073709551615ull, 4294967295u,
                                   18446744073709551615ull, 65535};
      const TALQFrameView frame{header, payload, "protocol_manager", target};
      const auto text = write_frame_json(frame).value();
      EXPECT_EQ(frame_json_length(frame).value(), text.size());
      const auto parsed = json::parse(text);
      EXPECT_EQ(parsed["target_id"], target);
      // Parsing the text back shows the escaping is valid JSON and keeps every payload byte and
      // target char.
      EXPECT_EQ(parsed["payload"].get<std::vector<std::uint8_t>>(), payload);
    }
  }
}

TEST(FrameJson, TextsEscapeAsTheWireFormatSays) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"é→🚀", "\"é→🚀\""},
      {"/", "\"/\""},
  };
  for (const auto& c : cases) {
    TALQProtocolResponse reply{true, 0, c.text, {}, 0};
    const auto text = write_response_json(reply);
    EXPECT_NE(text.find(R"("target_id":)" + c.quoted + ","), std::string::npos) << text;
  }
}

TEST(FrameJson, EachFrameTypeIsWrittenByName) {
  for (std::size_t i = 0; i < kFrameTypeNames.size(); ++i) {
    // The cast relies on kFrameTypeNames following the enum's value order.
    const TALQFrameHeader header{static_cast<TALQFrameType>(i), 0, 0, 0, 0};
    const auto text = write_frame_json({header, {}, "s", "t"}).value();
    EXPECT_EQ(json::parse(text)["header"]["frame_type"], kFrameTypeNames[i]);
  }
}

TEST(ProtocolManager, TargetThatIsNotUtf8TakesTheSerializationFailurePath) {
  auto manager = manager_at(kNanosAt1700000000000Ms);
  // The literal is split because "\xffb" would read as one hex escape.
  const auto reply = json::parse(manager.send_message("a\xff" "b", bytes("x")));
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["sequence_number"], 0);
  // The bad byte comes back as the UTF-8 of U+FFFD, so the reply stays valid JSON.
  EXPECT_EQ(reply["target_id"], "a\xEF\xBF\xBD" "b");
  const auto data = reply["response_data"].get<std::vector<std::uint8_t>>();
  EXPECT_EQ(std::string(data.begin(), data.end()), "Serialization error: invalid UTF-8 byte at index 1: 0xFF");
  // Only the fifth field, the failure count, moves; no bytes count as sent.
  EXPECT_EQ(manager.stats(), (TALQProtocolStats{0, 0, 0, 0, 1, 0}));
  // The failed send consumed number 0.
  EXPECT_EQ(json::parse(manager.send_message("ok", {}))["sequence_number"], 1) << "the failed send used a number";
}

TEST(ProtocolManager, InitializeAndTheEmptyConnectionMap) {
  TALQProtocolManager manager;
  EXPECT_EQ(manager.default_protocol(), TALQProtocolType::Global);
  EXPECT_FALSE(manager.initialized());
  manager.initialize({TALQProtocolType::Private});
  EXPECT_EQ(manager.default_protocol(), TALQProtocolType::Private);
  EXPECT_TRUE(manager.initialized());
  manager.initialize({TALQProtocolType::Global});
  EXPECT_EQ(manager.default_protocol(), TALQProtocolType::Global);

  EXPECT_FALSE(manager.get_connection_info("c1").has_value());
  EXPECT_FALSE(manager.close_connection("c1"));

  auto with_flags = manager_at(kNanosAt1700000000000Ms);
  auto without = manager_at(kNanosAt1700000000000Ms);
  // Flags leave the reply and stats unchanged against a plain send.
  EXPECT_EQ(with_flags.send_message_with_flags("t", bytes("hi"), {true, true, true, 9}),
            without.send_message("t", bytes("hi")));
  EXPECT_EQ(with_flags.stats(), without.stats());
}

TEST(ProtocolManager, SequenceNumbersAreUniqueAcrossThreads) {
  TALQProtocolManager manager;
  constexpr int kThreads = 8, kSends = 10'000;
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSends; ++i) {
        const auto reply = manager.send_message("t", {});
        // "sequence_number":N sits at a fixed offset.
        const auto start = reply.find(':', 15) + 1;
        seen[static_cast<std::size_t>(t)].push_back(std::stoull(reply.substr(start)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& list : seen) {
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << "numbers increase within a thread";
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads * kSends});
  // 80000 distinct numbers topping out at 79999 means each of 0 to 79999 came out once.
  EXPECT_EQ(*all.rbegin(), std::uint64_t{kThreads * kSends - 1});
  EXPECT_EQ(manager.stats().messages_sent, std::uint64_t{kThreads * kSends});
}

}  // namespace
}  // namespace talq
