/*
 * Checks the system probe, which turns text files under a fake proc and sys tree and the output of
 * a GPU query tool into devices, along with the text helpers it parses with. ProbeTest keeps a
 * fake environment and a fixture that writes files into that environment's tree; probe() runs
 * probe_system over sources taken from the environment, and the tests rewrite files between calls.
 * Storage, network and GPU device names carry a 1-based position, either in the directory listing
 * or among the tool's output lines, and entries that yield no device still use up their number.
 * Other tests cover the refusal of files that are not regular or are too long, and the time and
 * size limits placed on the tool.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "base/utf8.hpp"
#include "device/controller.hpp"
#include "device/discovery/probe_text.hpp"
#include "device/discovery/system_probe.hpp"
#include "device/discovery/tool_runner.hpp"
#include "support/fake_device_env.hpp"
#include "support/probe_fixture.hpp"

namespace talq {
namespace {

using testing::FakeDeviceEnv;
using testing::ProbeFixture;

class ProbeTest : public ::testing::Test {
 protected:
  // Fails the current test on a probe error but still returns an empty list, so callers can go on
  // comparing.
  std::vector<ProbedDevice> probe() {
    auto found = probe_system(ProbeSources::from_env(*env), env->utc());
    EXPECT_TRUE(found) << found.error().display();
    return found ? std::move(*found) : std::vector<ProbedDevice>{};
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& found : probe()) out.push_back(found.device.name);
    return out;
  }
  // Returns a pointer into found, so found must outlive it; null when no device has that name.
  const TALQDevice* named(const std::vector<ProbedDevice>& found, const std::string& name) {
    for (const auto& f : found) {
      if (f.device.name == name) return &f.device;
    }
    return nullptr;
  }
  // Emits n lines in the tab-separated "processor\t: i" form, one per thread.
  static std::string processors(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "processor\t: " + std::to_string(i) + "\n";
    return text;
  }

  // The fixture writes into this environment's tree, so env must be declared, and therefore built,
  // before fixture.
  std::shared_ptr<FakeDeviceEnv> env = std::make_shared<FakeDeviceEnv>();
  ProbeFixture fixture{*env};
};

TEST_F(ProbeTest, CpuInfo) {
  struct Case {
    std::string cpuinfo;
    std::vector<std::string> names;
  };
  // With no cpu cores line the core count is 0. Lines spelled "processor :" with a space before
  // the colon are not counted, so zero threads give no device, as does an empty file. Among
  // repeated cpu cores lines the last one that parses wins: 4, 6 and "many" give 6, while an
  // overflowing value and "+-1" leave 0. "+7 : extra" still reads 7.
  const Case cases[] = {
      {processors(16) + "cpu cores\t: 8\n", {"CPU-8-cores-16-threads"}},
      {processors(4), {"CPU-0-cores-4-threads"}},
      {"processor : 0\nprocessor : 1\n", {}},
      {processors(2) + "cpu cores\t: 4\ncpu cores\t: 6\r\ncpu cores\t: many\n", {"CPU-6-cores-2-threads"}},
      {processors(1) + "cpu cores\t: 99999999999999999999\ncpu cores\t: +-1\n", {"CPU-0-cores-1-threads"}},
      {processors(1) + "cpu cores\t: +7 : extra\n", {"CPU-7-cores-1-threads"}},
      {"processor\t\nprocessor\n", {"CPU-0-cores-1-threads"}},  // 10 bytes are enough
      {"", {}},
  };
  for (const Case& c : cases) {
    fixture.cpuinfo(c.cpuinfo);
    EXPECT_EQ(names(), c.names) << c.cpuinfo;
  }
  // The file is written afresh so the whole device record can be checked.
  fixture.cpuinfo(processors(16) + "cpu cores\t: 8\n");
  const auto found = probe();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].location, "System Hardware");
  EXPECT_EQ(found[0].device.capabilities.compute_units, 8u);
  EXPECT_EQ(found[0].device.capabilities.memory_gb, 0.0);
  // A CPU device carries compute units only; storage and bandwidth stay unset.
  EXPECT_FALSE(found[0].device.capabilities.storage_gb || found[0].device.capabilities.bandwidth_gbps);
}

// Any failure to read cpuinfo fails the whole probe, even when valid meminfo and network entries
// are present, and the controller registers nothing.
TEST_F(ProbeTest, UnreadableCpuInfoFailsTheProbeAndRegistersNothing) {
  fixture.meminfo("MemTotal: 1024 kB\n");
  fixture.net("eth0", "1000");
  TALQDeviceController controller(env);
  const std::string missing = "Device error: Failed to read cpuinfo: No such file or directory (os error 2)";
  const std::string invalid = "Device error: Failed to read cpuinfo: stream did not contain valid UTF-8";
  const std::string directory = "Device error: Failed to read cpuinfo: Is a directory (os error 21)";
  EXPECT_EQ(controller.discover_system_devices({}).error().display(), missing);
  // Bytes that are not UTF-8 make cpuinfo an error, whereas in device names they are replaced.
  fixture.cpuinfo("processor\t: 0\n\xff\xfe\n");
  EXPECT_EQ(controller.discover_system_devices({}).error().display(), invalid);
  std::filesystem::remove(env->proc_root() / "cpuinfo");
  fixture.mkdir("proc/cpuinfo");
  EXPECT_EQ(controller.discover_system_devices({}).error().display(), directory);
  std::filesystem::remove(env->proc_root() / "cpuinfo");
  // A FIFO with no writer would block a plain read; the probe refuses it as not a regular file.
  ASSERT_EQ(::mkfifo((env->proc_root() / "cpuinfo").c_str(), 0600), 0);
  EXPECT_EQ(controller.discover_system_devices({}).error().display(),
            "Device error: Failed to read cpuinfo: not a regular file (a FIFO)");
  std::filesystem::remove(env->proc_root() / "cpuinfo");
  // One processor line plus kMaxProbeFileBytes newlines puts the file over the limit by the length
  // of that line.
  fixture.cpuinfo(processors(1) + std::string(kMaxProbeFileBytes, '\n'));
  EXPECT_EQ(controller.discover_system_devices({}).error().display(),
            "Device error: Failed to read cpuinfo: File too large (os error 27)");
  // None of the five failures left a device behind.
  EXPECT_EQ(controller.device_count(), 0u);
}

// Read whole, none of these would end: a FIFO whose writer stays silent, a
// device, a file longer than any the probe expects (its size valid, were it
// read to the end). Each is refused and its entry skipped; the rest is probed.
TEST_F(ProbeTest, FilesThatAreNotRegularOrTooLongAreRefused) {
  fixture.cpuinfo(processors(1));
  for (const char* disk : {"sda", "sdb"}) fixture.mkdir(std::string("sys/block/") + disk);
  const std::filesystem::path silent = fixture.dir / "sys/block/sda/size";
  ASSERT_EQ(::mkfifo(silent.c_str(), 0600), 0);
  const int writer = ::open(silent.c_str(), O_RDWR | O_NONBLOCK);  // open, never writing
  ASSERT_GE(writer, 0);
  std::filesystem::create_symlink("/dev/zero", fixture.dir / "sys/block/sdb/size");
  // Its size starts with a valid 8 but the file runs past kMaxProbeFileBytes, so the entry is
  // refused rather than parsed.
  fixture.block("sdc", "8" + std::string(kMaxProbeFileBytes, '\n'));
  fixture.block("sdd", "8\n");
  // A FIFO meminfo is refused too, but unlike cpuinfo it only drops the memory device, not the
  // whole probe.
  ASSERT_EQ(::mkfifo((fixture.dir / "proc/meminfo").c_str(), 0600), 0);

  // Names are collected before the writer is closed, so the FIFO has a live but silent writer
  // throughout the probe.
  const std::vector<std::string> found = names();
  ::close(writer);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], "CPU-0-cores-1-threads");
  // sdd is the only block entry that survives; its number depends on the listing order, so only
  // the prefix and suffix are checked.
  EXPECT_TRUE(found[1].starts_with("Storage-") && found[1].ends_with("-sdd")) << found[1];
}

TEST_F(ProbeTest, MemInfo) {
  // An empty cpuinfo yields no CPU device, which leaves the memory device alone in each result.
  fixture.cpuinfo("");
  struct Case {
    std::string meminfo;
    std::string name;
    double gb;
  };
  // kB are divided by 1048576 to give GB, so 1572864 kB is 1.5 GB, and the name rounds that to 2.
  // The first MemTotal line with a parsable number wins, so 1048576 is taken over the later 2 kB.
  // Non-ASCII white space also separates fields. 1e400 gives infinity and the name's whole number
  // saturates at 4294967295; -5242880 kB gives -5.0 GB but 0 in the name.
  const Case cases[] = {
      {"MemTotal:        8388608 kB\n", "Memory-8GB-total", 8.0},
      {"MemTotal: 1572864 kB\n", "Memory-2GB-total", 1.5},
      {"MemFree: 1 kB\nMemTotal: lots kB\nMemTotal: nan(1) kB\nMemTotal:\nMemTotal: 1048576 kB\nMemTotal: 2 kB\n",
       "Memory-1GB-total", 1.0},
      {"MemTotal:\u00a02097152\u3000kB\n", "Memory-2GB-total", 2.0},
      {"MemTotal: 1e400 kB\n", "Memory-4294967295GB-total", std::numeric_limits<double>::infinity()},
      {"MemTotal: -5242880 kB\n", "Memory-0GB-total", -5.0},
  };
  for (const Case& c : cases) {
    fixture.meminfo(c.meminfo);
    const auto found = probe();
    ASSERT_EQ(found.size(), 1u) << c.meminfo;
    EXPECT_EQ(found[0].device.name, c.name);
    EXPECT_EQ(found[0].device.capabilities.memory_gb, c.gb);
    // Bandwidth is a fixed 25.6 whatever the size.
    EXPECT_EQ(found[0].device.capabilities.bandwidth_gbps, 25.6);
    EXPECT_EQ(found[0].location, "System Memory");
  }
  // No device without a MemTotal number: an empty file, a value joined to the colon with no white
  // space, an unparsable sign, or a different key.
  for (const char* nothing : {"", "MemTotal:8388608 kB\n", "MemTotal: +-1 kB\n", "Total: 5 kB\n"}) {
    fixture.meminfo(nothing);
    EXPECT_TRUE(probe().empty()) << nothing;
  }
}

TEST_F(ProbeTest, BlockDevicesKeepTheirListingPosition) {
  fixture.cpuinfo("");
  // loop and ram entries are skipped by name; unparsable, empty or overflowing sizes, and a size
  // file that is missing or is a directory, also give no device.
  fixture.block("loop0", "8");
  fixture.block("sda", "1953525168\n");
  fixture.block("ram0", "8");
  fixture.block("nvme0n1", "0");
  fixture.block("sdx", "+-1");
  fixture.block("sdy", "99999999999999999999");
  fixture.block("sdz", "");
  fixture.block("huge", "18446744073709551615");
  // A name that is not UTF-8; its device name gets the replacement character in its place.
  fixture.block("bad\xff", "2097152");
  fixture.mkdir("sys/block/nosize");
  fixture.mkdir("sys/block/dirsize/size");

  // The listing's own order decides the numbers; skipped entries use theirs up.
  const auto listing = list_directory((env->sys_root() / "block").string());
  ASSERT_TRUE(listing);
  std::map<std::string, std::string> expected;  // name -> device name
  // Positions are 1-based indexes into the same listing the probe reads, assigned before any entry
  // is skipped.
  for (std::size_t i = 0; i < listing->size(); ++i) {
    const std::string& name = (*listing)[i].name;
    const std::string shown = name == "bad\xff" ? "bad\xef\xbf\xbd" : name;
    expected[name] = "Storage-" + std::to_string(i + 1) + "-" + shown;
  }
  const auto found = probe();
  std::vector<std::string> got;
  for (const auto& f : found) got.push_back(f.device.name);
  std::vector<std::string> want;
  for (const auto& entry : *listing) {
    // The four entries whose size parses: sda, nvme0n1, huge and the non-UTF-8 name.
    if (entry.name == "sda" || entry.name == "nvme0n1" || entry.name == "huge" || entry.name == "bad\xff") {
      want.push_back(expected[entry.name]);
    }
  }
  EXPECT_EQ(got, want);
  const TALQDevice* sda = named(found, expected["sda"]);
  ASSERT_TRUE(sda);
  // Sizes are 512-byte sectors: 1953525168 × 512 / 2^30 = 931.513... GB.
  EXPECT_DOUBLE_EQ(*sda->capabilities.storage_gb, 931.5133895874023);
  // Storage bandwidth is a fixed 6.0.
  EXPECT_EQ(sda->capabilities.bandwidth_gbps, 6.0);
  // A zero size still yields a device, with 0 GB.
  EXPECT_EQ(named(found, expected["nvme0n1"])->capabilities.storage_gb, 0.0);
  // 2097152 sectors is exactly 1 GB.
  EXPECT_EQ(named(found, expected["bad\xff"])->capabilities.storage_gb, 1.0);
  // 2^64 - 1 sectors is beyond any 64-bit byte count; no wrap-around.
  EXPECT_DOUBLE_EQ(*named(found, expected["huge"])->capabilities.storage_gb, 18446744073709551615.0 / 2097152.0);
  for (const auto& f : found) EXPECT_EQ(f.location, "System Storage");
}

TEST_F(ProbeTest, StorageNumbersAreListingPositionsAndLoopAndRamAreSkipped) {
  // Whatever order the file system lists them in, loop and ram entries
  // never yield a device and the others carry their listing position.
  fixture.cpuinfo("");
  // All four have size 8, so only the name decides whether an entry is skipped.
  for (const char* name : {"loop0", "sda", "ram0", "nvme0n1"}) fixture.block(name, "8");
  const auto listing = list_directory((env->sys_root() / "block").string());
  std::vector<std::string> want;
  for (std::size_t i = 0; i < listing->size(); ++i) {
    const std::string& name = (*listing)[i].name;
    if (name == "sda" || name == "nvme0n1") want.push_back("Storage-" + std::to_string(i + 1) + "-" + name);
  }
  EXPECT_EQ(names(), want);
}

TEST_F(ProbeTest, NetworkInterfaces) {
  fixture.cpuinfo("");
  // lo is skipped by name while lo0 is kept, so the skip does not match by prefix.
  fixture.net("lo", "10000");
  fixture.net("lo0", "1000\n");
  fixture.net("neg", "-1");
  // "fast" does not parse, so this entry gives no device; down has no speed file and is skipped as
  // well.
  fixture.net("bad", "fast");
  fixture.net("nan", "NaN");
  fixture.mkdir("sys/class/net/down");
  const auto listing = list_directory((env->sys_root() / "class/net").string());
  std::map<std::string, std::string> expected;
  for (std::size_t i = 0; i < listing->size(); ++i) {
    expected[(*listing)[i].name] = "Network-" + std::to_string(i + 1) + "-" + (*listing)[i].name;
  }
  const auto found = probe();
  // lo0, neg and nan.
  ASSERT_EQ(found.size(), 3u);
  // Speed is divided by 1000: 1000 gives 1.0 and -1 gives -0.001, while NaN passes through
  // unchanged.
  EXPECT_EQ(named(found, expected["lo0"])->capabilities.bandwidth_gbps, 1.0);
  EXPECT_EQ(named(found, expected["neg"])->capabilities.bandwidth_gbps, -0.001);
  EXPECT_TRUE(std::isnan(*named(found, expected["nan"])->capabilities.bandwidth_gbps));
  // Network devices carry bandwidth only.
  EXPECT_FALSE(named(found, expected["lo0"])->capabilities.memory_gb);
  for (const auto& f : found) EXPECT_EQ(f.location, "System Network");
}

TEST_F(ProbeTest, GpuToolOutput) {
  fixture.cpuinfo("");
  // The tool gets the Env's variables.
  env->set_environment({{"GPU_A", "GPU Model A"}});
  // The script writes its arguments to this file, each followed by a |.
  const std::string args_file = (fixture.dir.path() / "args").string();
  fixture.gpu_tool("printf '%s|' \"$@\" > " + args_file +
                   "\ncat\n"  // stdin is /dev/null: ends at once
                   "echo 'No devices were found'\n"
                   "echo \"$GPU_A, 40960 MiB\"\n"
                   "printf 'GPU B , [N/A], extra\\r\\n'\n"
                   "printf 'Bad \\377 name,1024 MiB\\n'\n"
                   "echo 'no comma'\n"
                   "echo 'GPU C,2048'\n"
                   "echo oops >&2\n"
                   "exit 3\n");
  const auto found = probe();
  std::vector<std::string> got;
  for (const auto& f : found) got.push_back(f.device.name);
  EXPECT_EQ(got, (std::vector<std::string>{"GPU-2-GPU Model A", "GPU-3-GPU B", "GPU-4-Bad \xef\xbf\xbd name",
                                           "GPU-6-GPU C"}));
  ASSERT_EQ(found.size(), 4u);
  // 40960 MiB / 1024 = 40.0 GB; compute units are a fixed 1000.
  EXPECT_EQ(found[0].device.capabilities.memory_gb, 40.0);
  EXPECT_EQ(found[0].device.capabilities.compute_units, 1000u);
  EXPECT_EQ(found[0].location, "NVIDIA GPU");
  // [N/A] memory gives 0.0; the name is trimmed, and the trailing \r and extra field are ignored.
  EXPECT_EQ(found[1].device.capabilities.memory_gb, 0.0);
  EXPECT_EQ(found[2].device.capabilities.memory_gb, 1.0);
  // A bare 2048 with no unit is still divided by 1024.
  EXPECT_EQ(found[3].device.capabilities.memory_gb, 2.0);
  std::ifstream args(args_file);
  std::string line;
  std::getline(args, line);
  // The tool is run with exactly these two arguments.
  EXPECT_EQ(line, "--query-gpu=name,memory.total|--format=csv,noheader|");
}

// The standard lookup over a search path of the test's choosing.
class PathEnv : public Env {
 public:
  // Answers for PATH only; every other variable reads as unset.
  explicit PathEnv(std::optional<std::string> path) : path_(std::move(path)) {}
  std::optional<std::string> get_env(std::string_view name) const override {
    return name == "PATH" ? path_ : std::nullopt;
  }

 private:
  std::optional<std::string> path_;
};

TEST_F(ProbeTest, GpuToolIsLookedUpInAbsoluteEntriesAndRunOnlyAsARegularExecutable) {
  fixture.cpuinfo("");
  fixture.gpu_tool("echo 'GPU A, 1024'\n");
  const std::string bin = (fixture.dir / "bin").string();
  // Earlier entries whose nvidia-smi is a directory or not executable are
  // passed over.
  fixture.mkdir("dir/nvidia-smi");
  fixture.write("noexec/nvidia-smi", "#!/bin/sh\n");
  const std::string others = (fixture.dir / "dir").string() + ":" + (fixture.dir / "noexec").string();
  // From the temporary directory a relative entry would find ./bin/nvidia-smi.
  const std::filesystem::path cwd = std::filesystem::current_path();
  // With the temporary directory as the working directory, relative entries would resolve, which
  // shows they are ignored rather than simply missing.
  std::filesystem::current_path(fixture.dir.path());
  struct Case {
    std::optional<std::string> path;
    bool found;
  };
  // Only absolute entries count: relative entries, an empty PATH and an unset PATH find nothing, a
  // nonexistent absolute directory is passed over, and lookup stops at the first directory holding
  // a regular executable.
  for (const Case& c :
       {Case{"bin", false}, Case{":bin:", false}, Case{"./bin", false}, Case{"", false}, Case{std::nullopt, false},
        Case{"/nonexistent:" + bin, true}, Case{others + ":" + bin, true}, Case{others, false}}) {
    EXPECT_EQ(PathEnv(c.path).gpu_tool_path(), c.found ? std::optional(fixture.tool_path()) : std::nullopt)
        << c.path.value_or("(unset)");
  }
  // Restores the working directory so that later tests run from where they started.
  std::filesystem::current_path(cwd);

  // A 2 s timeout and a 4096-byte output cap.
  const ToolLimits limits{std::chrono::milliseconds(2000), 4096};
  // run_tool returns the tool's standard output.
  EXPECT_EQ(run_tool(fixture.tool_path().string(), {}, limits, {}), "GPU A, 1024\n");
  ::chmod(fixture.tool_path().c_str(), 0644);
  // With its execute bits cleared, the tool is not run and no output comes back.
  EXPECT_FALSE(run_tool(fixture.tool_path().string(), {}, limits, {}));
  std::filesystem::remove(fixture.tool_path());
  // A directory at the tool's path is refused too, and the probe then finds no GPU.
  fixture.mkdir("bin/nvidia-smi");
  EXPECT_FALSE(run_tool(fixture.tool_path().string(), {}, limits, {}));
  EXPECT_TRUE(names().empty());
}

TEST_F(ProbeTest, GpuToolIsHeldToItsLimits) {
  fixture.cpuinfo("");
  // A 300 ms budget, so each misbehaving tool below must be stopped well inside the 2 s bound.
  const ToolLimits limits{std::chrono::milliseconds(300), 4096};
  const ProbeSources sources = ProbeSources::from_env(*env, limits);
  const std::string marker = (fixture.dir.path() / "survived").string();
  struct Case {
    const char* what;
    std::string script;
  };
  const Case cases[] = {
      {"never ends", "echo 'GPU A, 1024'\nsleep 30\n"},
      {"child keeps the output open", "echo 'GPU A, 1024'\n(sleep 1; touch " + marker + ") &\nexit 0\n"},
      {"closes output and lingers", "echo 'GPU A, 1024'\nexec >&-\nsleep 30\n"},
      {"writes without end", "yes 'GPU A, 1024'\n"},
  };
  // Each case must give an empty result, discarding even the line written before the tool
  // misbehaved, and must return within 2 s.
  for (const Case& c : cases) {
    fixture.gpu_tool(c.script);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(probe_system(sources, {})->empty()) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.what;
  }
  // The whole process group was killed: the background child never finished.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The marker would appear after about 1 s had the backgrounded child survived.
  EXPECT_FALSE(std::filesystem::exists(marker));

  // A flood of short lines under the standard cap: each would become a
  // record hundreds of times its size.
  fixture.gpu_tool("yes 'x,' | head -n 30000\n");
  // The output is rejected as a whole, so the probe gives no device at all rather than thousands.
  EXPECT_TRUE(names().empty());

  // Exactly 4096 bytes of x: output that just reaches the cap is still returned in full.
  fixture.gpu_tool("head -c 4096 /dev/zero | tr '\\0' 'x'\n");
  EXPECT_EQ(run_tool((fixture.dir.path() / "bin/nvidia-smi").string(), {}, limits, {})->size(), 4096u);
  // A path that does not exist yields no output, just like a refused tool.
  EXPECT_FALSE(run_tool((fixture.dir.path() / "missing").string(), {}, limits, {}));
}

// parse_float takes an optional sign, digits with an optional point, an exponent, and the inf,
// infinity and nan words; it rejects surrounding space, hex, payloads, separators and partial
// words, and out-of-range exponents give infinity or 0.
TEST(ProbeText, NumbersAndWhiteSpace) {
  const double inf = std::numeric_limits<double>::infinity();
  struct FloatCase {
    const char* text;
    std::optional<double> value;
  };
  // clang-format off
  for (const FloatCase& c : std::initializer_list<FloatCase>{
           {"1000", 1000.0}, {"+1.5", 1.5}, {"-1", -1.0}, {"1.", 1.0}, {".5", 0.5}, {"1e3", 1000.0},
           {"2E-2", 0.02}, {"inf", inf}, {"-Infinity", -inf}, {"1e400", inf}, {"-1e400", -inf},
           {"1e-400", 0.0}, {"0.000e999999999999", 0.0}, {"", std::nullopt}, {".", std::nullopt},
           {"e5", std::nullopt}, {"1e", std::nullopt}, {"+-1", std::nullopt}, {" 1", std::nullopt},
           {"1 ", std::nullopt}, {"0x10", std::nullopt}, {"nan(1)", std::nullopt}, {"infinit", std::nullopt},
           {"1_000", std::nullopt}, {"1,5", std::nullopt}}) {
    EXPECT_EQ(parse_float(c.text), c.value) << c.text;
  }
  // clang-format on
  EXPECT_TRUE(std::isnan(*parse_float("NaN")));
  EXPECT_TRUE(std::isnan(*parse_float("-nan")));

  struct UnsignedCase {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // clang-format off
  for (const UnsignedCase& c : std::initializer_list<UnsignedCase>{
           {"0", 0u}, {"+7", 7u}, {"18446744073709551615", 18446744073709551615u},
           {"18446744073709551616", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
           {"-1", std::nullopt}, {"+-1", std::nullopt}, {"1.0", std::nullopt}, {"٣", std::nullopt}}) {
    // parse_unsigned takes an optional + and ASCII digits only, and fails past 2^64 - 1 rather
    // than wrapping.
    EXPECT_EQ(parse_unsigned(c.text), c.value) << c.text;
  }
  // clang-format on

  EXPECT_EQ(trim("\u3000\t x y\u00a0\n"), "x y");
  EXPECT_EQ(trim(" \u2028 "), "");
  // Splits on \n and on \r\n; a lone final \r stays, and a trailing newline adds no empty line.
  EXPECT_EQ(split_lines("a\r\nb\n\nc\r"), (std::vector<std::string_view>{"a", "b", "", "c\r"}));
  EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(split_whitespace(" a \u00a0b\t\tc "), (std::vector<std::string_view>{"a", "b", "c"}));
  // Each invalid byte or cut-short sequence becomes one U+FFFD, so \xff and the truncated \xe2\x82
  // give two, while the complete four-byte character survives.
  EXPECT_EQ(utf8_lossy("a\xff\xe2\x82z\xf0\x9f\x98\x80"), "a\ufffd\ufffdz\U0001F600");
}

}  // namespace
}  // namespace talq
