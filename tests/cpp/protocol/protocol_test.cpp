/*
 * Checks the protocol manager's JSON output and counters. It covers the exact first frame and
 * reply, a length measure that must equal the written text even past 2 and 4 GiB, string escaping,
 * frame type names, and failure replies for non-UTF-8 targets, oversized payloads and memory
 * exhaustion. It also checks initialization and sequence numbers under threads. Each manager sits
 * over a FakeEnv with a fixed wall clock, so timestamps are predictable. RepeatedText and
 * escape_block make huge targets cheaply. Tests that need allocations to fail run in a capped
 * child process and are skipped under sanitizers.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "protocol/internal/frame_json.hpp"
#include "protocol/protocol.hpp"
#include "support/child_process.hpp"
#include "support/fake_env.hpp"

namespace talq {
namespace {

using json = nlohmann::json;

// 1'700'000'000'000'000'000 ns is exactly 1'700'000'000'000 ms; the extra 999'999 ns stays under
// one millisecond, so a timestamp truncated to milliseconds still reads 1700000000000, as kFrame
// and kReply expect.
constexpr std::int64_t kNanosAt1700000000000Ms = 1'700'000'000'000'000'000 + 999'999;

// A manager whose wall clock stands at `nanos` since the Unix epoch.
TALQProtocolManager manager_at(std::int64_t nanos) {
  auto env = std::make_shared<testing::FakeEnv>();
  env->set_wall_nanos(nanos);
  return TALQProtocolManager(env);
}

// Copies one byte per char, so "hi" gives {104,105}, the payload written in kFrame.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

using testing::kSanitized;

// A read-only text of any size made of one block repeated: the block is a
// memory file mapped again and again, so the text takes only the block's
// memory, however long it is.
class RepeatedText {
 public:
  // `block` must be a whole number of pages.
  RepeatedText(std::string_view block, std::size_t size)
      : blocks_((size + block.size() - 1) / block.size()), mapped_(blocks_ * block.size()), size_(size) {
    // The block's only copy lives in an anonymous memory file. blocks_ rounds up, so a size of
    // 2^31+1 over a 2 MiB block gives 1025 blocks, of which view() shows only the first byte of
    // the last.
    fd_ = ::memfd_create("repeated-text", 0);
    if (fd_ < 0 || ::write(fd_, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return;
    // An inaccessible reservation of the whole range, with no memory behind it, comes first so
    // that the fixed mappings below land side by side inside it.
    void* base = ::mmap(nullptr, mapped_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<char*>(base);
    for (std::size_t i = 0; i < blocks_; ++i) {
      // MAP_FIXED replaces each slice of the reservation with the same file pages, so every block
      // reads the same bytes. On the first failure the whole range goes and ok() turns false.
      if (::mmap(base_ + i * block.size(), block.size(), PROT_READ, MAP_SHARED | MAP_FIXED, fd_, 0) == MAP_FAILED) {
        ::munmap(base_, mapped_);
        base_ = nullptr;
        return;
      }
    }
  }
  RepeatedText(const RepeatedText&) = delete;
  RepeatedText& operator=(const RepeatedText&) = delete;
  ~RepeatedText() {
    // Unmapping mapped_ bytes removes the reservation and every fixed mapping inside it at once.
    if (base_ != nullptr) ::munmap(base_, mapped_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return base_ != nullptr; }
  std::string_view view() const { return {base_, size_}; }

 private:
  std::size_t blocks_;
  std::size_t mapped_;
  std::size_t size_;
  int fd_ = -1;
  char* base_ = nullptr;
};

// 2 MiB of text, mostly plain ASCII (quick to scan) but with every kind of
// escape and multi-byte characters at its start; valid UTF-8 on its own and
// when repeated, ending with ASCII.
std::string escape_block() {
  std::string block;
  // Each pattern holds a quote, a control byte, two- and three-byte UTF-8 characters, a newline, a
  // backslash and DEL, so every escape path runs near the start.
  for (int i = 0; i < 64; ++i) block += "ab\"c\x01\u00e9\u20ac\n\\\x7f";
  // Padding with 'a' to 2 MiB keeps the block page-aligned as RepeatedText needs, and makes it end
  // on ASCII so repeats never split a character.
  block.resize(std::size_t{1} << 21, 'a');
  return block;
}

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
  // One message and its 171 frame bytes are counted; `before` still holds the zeroed copy taken
  // earlier.
  EXPECT_EQ(after, (TALQProtocolStats{1, 0, 171, 0, 0, 0}));
  EXPECT_EQ(before, TALQProtocolStats{}) << "a snapshot does not follow later sends";

  const auto second = json::parse(manager.send_message("node-1", {}));
  EXPECT_EQ(second["sequence_number"], 1);
  // The second frame swaps "[104,105]" (9 chars) for "[]" (2), while length 0 and sequence number
  // 1 keep their widths: 171 - 9 + 2 = 164, so 335 in all.
  EXPECT_EQ(manager.stats().bytes_sent, 171u + 171u - std::string_view("[104,105]").size() + 2u)
      << "an empty payload is written \"payload\":[]";
}

TEST(ProtocolManager, ClockBeforeTheEpochGivesTimestampZero) {
  // A nanosecond and a second and a half before the epoch both clamp to 0, never a negative
  // timestamp.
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
      // Every numeric header field takes its type's largest value, the most digits the measure
      // must count.
      const TALQFrameHeader header{TALQFrameType::Heartbeat, 18446744073709551615ull, 4294967295u,
                                   18446744073709551615ull, 65535};
      const TALQFrameView frame{header, payload, "protocol_manager", target};
      const auto text = write_frame_json(frame).value();
      EXPECT_EQ(frame_json_length(frame).value(), text.size());
      const auto parsed = json::parse(text);
      EXPECT_EQ(parsed["target_id"], target);
      // Parsing the text back shows the escaping is valid JSON and loses no byte, not just that
      // the lengths agree.
      EXPECT_EQ(parsed["payload"].get<std::vector<std::uint8_t>>(), payload);
    }
  }
}

// The measure and the writer count in 64 bits: past 2 GiB (where a 32-bit
// index wraps) the text is as long as measured and as long as its parts
// written one by one; past 4 GiB the measure alone (the text would need
// 4 GiB more).
TEST(FrameJson, MeasureAndTextAgreePastTwoAndFourGibibytes) {
  if (kSanitized) GTEST_SKIP() << "writes 2 GiB: plain build only";
  const std::string block = escape_block();
  const TALQFrameHeader header{TALQFrameType::Data, 7, 0, 1'700'000'000'000, 0};
  auto written = [&](std::string_view target) {
    return write_frame_json({header, {}, "protocol_manager", target}).value();
  };
  const std::size_t empty = written("").size();
  // An empty target gives the fixed overhead. Each block escapes the same way and ends on a
  // character boundary, so every extra block adds the same per_block bytes.
  const std::size_t per_block = written(block).size() - empty;

  constexpr std::size_t kTwoGiB = std::size_t{1} << 31;
  const RepeatedText past_two(block, kTwoGiB + 1);  // 1024 blocks and an "a"
  ASSERT_TRUE(past_two.ok());
  const TALQFrameView frame{header, {}, "protocol_manager", past_two.view()};
  const std::size_t measured = frame_json_length(frame).value();
  EXPECT_EQ(measured, empty + 1024 * per_block + 1);
  {
    // The scope frees this 2 GiB string before the 4 GiB target is mapped.
    const std::string text = write_frame_json(frame).value();
    EXPECT_EQ(text.size(), measured);
    // target_id is the last key, so the text closes with the target's last a's, its closing quote
    // and the brace.
    EXPECT_TRUE(text.ends_with(R"(aaaa"})")) << "the text ends with the block's padding and the one \"a\" after it";
  }

  const RepeatedText past_four(block, (std::size_t{1} << 32) + 5);  // 2048 blocks and "ab\"c\x01"
  ASSERT_TRUE(past_four.ok());
  EXPECT_EQ(frame_json_length({header, {}, "protocol_manager", past_four.view()}).value(),
            empty + 2048 * per_block + std::string_view(R"(ab\"c\u0001)").size());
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
  // Casting each index to TALQFrameType relies on kFrameTypeNames listing names in the enum's
  // value order.
  for (std::size_t i = 0; i < kFrameTypeNames.size(); ++i) {
    const TALQFrameHeader header{static_cast<TALQFrameType>(i), 0, 0, 0, 0};
    const auto text = write_frame_json({header, {}, "s", "t"}).value();
    EXPECT_EQ(json::parse(text)["header"]["frame_type"], kFrameTypeNames[i]);
  }
}

TEST(ProtocolManager, TargetThatIsNotUtf8TakesTheSerializationFailurePath) {
  auto manager = manager_at(kNanosAt1700000000000Ms);
  // clang-format off
  const auto reply = json::parse(manager.send_message("a\xff" "b", bytes("x")));
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["sequence_number"], 0);
  // The reply echoes the target with the bad byte replaced by the UTF-8 of U+FFFD, so the reply
  // stays valid JSON.
  EXPECT_EQ(reply["target_id"], "a\xEF\xBF\xBD" "b");
  // clang-format on
  const auto data = reply["response_data"].get<std::vector<std::uint8_t>>();
  EXPECT_EQ(std::string(data.begin(), data.end()), "Serialization error: invalid UTF-8 byte at index 1: 0xFF");
  EXPECT_EQ(manager.stats(), (TALQProtocolStats{0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(json::parse(manager.send_message("ok", {}))["sequence_number"], 1) << "the failed send used a number";
}

// A payload past the frame's 32-bit length field fails before any of it is
// read: the span lies over 4 GiB + 1 of address space that may not be read
// (a read would stop the test), reserved without memory behind it.
TEST(ProtocolManager, PayloadPastFourGibibytesFailsUnread) {
  // 2^32+1 = 4294967297 bytes, one more than a 32-bit length field holds.
  constexpr std::size_t kSize = (std::size_t{1} << 32) + 1;
  void* reserved = ::mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  const std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(reserved), kSize);
  auto manager = manager_at(kNanosAt1700000000000Ms);
  const auto reply = json::parse(manager.send_message("node-1", payload));
  ::munmap(reserved, kSize);
  EXPECT_EQ(reply["success"], false);
  const auto data = reply["response_data"].get<std::vector<std::uint8_t>>();
  EXPECT_EQ(std::string(data.begin(), data.end()),
            "Serialization error: payload of 4294967297 bytes does not fit the frame's length field");
  EXPECT_EQ(manager.stats(), (TALQProtocolStats{0, 0, 0, 0, 1, 0}));
}

// Where the reply's text cannot get its memory, the fixed replies stand in
// and the message is counted as usual. Run in a child process whose address
// space is capped well below a copy of the 256 MiB target; plain build only
// (the sanitizers' allocators report instead of failing).
TEST(ProtocolManager, ReplyWithoutMemoryGivesTheFixedTexts) {
  if (kSanitized) GTEST_SKIP() << "needs allocations that fail: plain build only";
  EXPECT_EQ(kUnwrittenSentReply.size(), 41u);
  EXPECT_EQ(kUnwrittenFailedReply.size(), 48u);
  constexpr std::size_t kTargetSize = std::size_t{1} << 28;
  const std::string block = escape_block();
  std::string bad_block = block;
  // Index 1 held 'b'; as 0xFF it makes the target invalid UTF-8 from its second byte.
  bad_block[1] = '\xff';
  const RepeatedText target(block, kTargetSize);
  const RepeatedText bad_target(bad_block, kTargetSize);
  ASSERT_TRUE(target.ok() && bad_target.ok());
  const TALQFrameHeader header{TALQFrameType::Data, 0, 0, 1'700'000'000'000, 0};
  // Measured in the parent, before the cap, so the child can compare it with bytes_sent.
  const std::size_t measured = frame_json_length({header, {}, "protocol_manager", target.view()}).value();
  auto manager = manager_at(kNanosAt1700000000000Ms);
  const rlimit limit = testing::address_space_with(std::size_t{64} << 20);
  ASSERT_GT(limit.rlim_cur, std::size_t{64} << 20);

  EXPECT_EQ(testing::in_child_process([&]() -> std::string {
              // The cap is set only in the child, so the test runner keeps its own address space.
              if (::setrlimit(RLIMIT_AS, &limit) != 0) return "setrlimit failed";
              if (manager.send_message(target.view(), {}) != kUnwrittenSentReply)
                return "no fixed reply for a sent message";
              if (manager.stats() != TALQProtocolStats{1, 0, measured, 0, 0, 0})
                return "the sent message was not counted";
              if (manager.send_message(bad_target.view(), {}) != kUnwrittenFailedReply) {
                return "no fixed reply for a failed message";
              }
              if (manager.stats() != TALQProtocolStats{1, 0, measured, 0, 1, 0})
                return "the failed message was not counted";
              // Sequence number 2 shows both earlier sends used a number; a small target gets a
              // normal written reply again.
              const auto reply = json::parse(manager.send_message("small", {}));
              if (reply["sequence_number"] != 2 || reply["success"] != true)
                return "a small reply after them is not normal";
              return "";
            }),
            "");
}

TEST(ProtocolManager, InitializeAndTheEmptyConnectionMap) {
  TALQProtocolManager manager;
  EXPECT_EQ(manager.default_protocol(), TALQProtocolType::Global);
  EXPECT_FALSE(manager.initialized());
  manager.initialize({TALQProtocolType::Private});
  EXPECT_EQ(manager.default_protocol(), TALQProtocolType::Private);
  EXPECT_TRUE(manager.initialized());
  // A second initialize replaces the default protocol.
  manager.initialize({TALQProtocolType::Global});
  EXPECT_EQ(manager.default_protocol(), TALQProtocolType::Global);

  EXPECT_FALSE(manager.get_connection_info("c1").has_value());
  EXPECT_FALSE(manager.close_connection("c1"));

  auto with_flags = manager_at(kNanosAt1700000000000Ms);
  auto without = manager_at(kNanosAt1700000000000Ms);
  // Flags change neither the reply nor the stats compared with a plain send at the same clock.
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
  // 80000 distinct numbers whose largest is 79999 means 0 to 79999, each exactly once.
  EXPECT_EQ(*all.rbegin(), std::uint64_t{kThreads * kSends - 1});
  EXPECT_EQ(manager.stats().messages_sent, std::uint64_t{kThreads * kSends});
}

}  // namespace
}  // namespace talq
