/*
 * Drives the file-system helpers and the JSON text functions against real files in a per-test
 * temporary directory. The fixture makes that directory the working directory and roots the helper
 * at the relative path "proj", so test paths and the helper's own paths share one tree. The tests
 * pin exact error texts, which name the failing step and then the system message and error number.
 * They also check that failed or concurrent atomic writes leave no temporary files, that links and
 * special files get deliberate treatment, and that category paths cannot leave their directory.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text.hpp"
#include "fs/fs.hpp"
#include "support/temp_dir.hpp"

namespace talq {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;

// Runs each test in a fresh directory that is also the working directory,
// since relative paths resolve against it.
class FileSystemTest : public ::testing::Test {
 protected:
  // fs_ keeps "proj" relative, so it resolves against whatever directory is current when it is
  // used, and switching here points it into the temporary tree.
  void SetUp() override {
    old_cwd_ = stdfs::current_path();
    stdfs::current_path(dir_);
  }
  // Runs before the members are destroyed, so the old directory is current again before temp_ goes
  // away.
  void TearDown() override { stdfs::current_path(old_cwd_); }

  static std::string slurp(const stdfs::path& p) { return testing::read_file(p); }
  // Writes in binary mode so bytes such as 0xff and newlines reach the file unchanged.
  static void put(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  // Names in `d` that start with ".tmp_": leftovers of atomic writes.
  static std::vector<std::string> temp_files(const stdfs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(d)) {
      if (e.path().filename().native().starts_with(".tmp_")) out.push_back(e.path().filename());
    }
    return out;
  }

  stdfs::path old_cwd_;
  // Declared before dir_ because dir_ is initialised from it, and members initialise in
  // declaration order.
  testing::TempDir temp_{"talq_fs_test"};
  stdfs::path dir_ = temp_.path();
  // Constructing it creates nothing on disk, which the first test checks.
  TALQFileSystem fs_{"proj"};
};

TEST_F(FileSystemTest, RootsStayAsPassedAndCategoriesAppearOnUse) {
  EXPECT_EQ(fs_.project_root(), "proj");
  EXPECT_EQ(fs_.app_data_root(), "proj/.tqx");
  // The app data directory is the root plus .tqx, with no doubled slash for a trailing one and no
  // leading slash for an empty root.
  EXPECT_EQ(TALQFileSystem("").app_data_root(), ".tqx");
  EXPECT_EQ(TALQFileSystem("p/").app_data_root(), "p/.tqx");
  EXPECT_FALSE(stdfs::exists("proj"));

  // category_dir creates the directory on its first call and returns the same path on later calls
  // without failing.
  EXPECT_EQ(fs_.category_dir("logs"), "proj/.tqx/logs");
  EXPECT_TRUE(stdfs::is_directory("proj/.tqx/logs"));
  EXPECT_EQ(fs_.category_dir("logs"), "proj/.tqx/logs");

  // new_auto_root takes the current working directory, here the temporary one, as its project
  // root.
  auto autofs = TALQFileSystem::new_auto_root();
  ASSERT_TRUE(autofs) << autofs.error().display();
  EXPECT_EQ(autofs->project_root(), stdfs::current_path());
  EXPECT_EQ(autofs->app_data_root(), stdfs::current_path() / ".tqx");
}

TEST_F(FileSystemTest, AtomicWriteReplacesTargetAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(fs_.atomic_write_text("out.txt", "first"));
  // The second write replaces the first whole, by renaming a fresh temporary file over the target.
  ASSERT_TRUE(fs_.atomic_write_text("out.txt", "second"));
  EXPECT_EQ(slurp("out.txt"), "second");

  const std::vector<std::uint8_t> bytes = {0, 255, 10};
  // Missing parents are created first, and the bytes 0, 255 and newline arrive unchanged.
  ASSERT_TRUE(fs_.atomic_write_bytes("deep/er/b.bin", bytes));
  EXPECT_EQ(slurp("deep/er/b.bin"), std::string("\0\xff\n", 3));
  // Temporary files live beside the target, so both the working directory and the nested one are
  // checked.
  EXPECT_TRUE(temp_files(".").empty());
  EXPECT_TRUE(temp_files("deep/er").empty());
}

TEST_F(FileSystemTest, FailedAtomicWritesNameTheStepAndCleanUp) {
  // "/" has no parent: the temporary file goes to "." and the rename fails.
  auto root = fs_.atomic_write_text("/", "x");
  ASSERT_FALSE(root);
  // The error text starts with the operation and the failing step, here the rename, and the
  // temporary file made for it is removed.
  EXPECT_TRUE(root.error().text().starts_with("atomic_write_text rename failed: ")) << root.error().display();
  EXPECT_TRUE(temp_files(".").empty());

  // A directory where a file is expected.
  stdfs::create_directories("target/inner");
  auto onto_dir = fs_.atomic_write_bytes("target", std::vector<std::uint8_t>{1});
  ASSERT_FALSE(onto_dir);
  EXPECT_TRUE(onto_dir.error().text().starts_with("atomic_write_bytes rename failed: ")) << onto_dir.error().display();
  // The failed rename leaves the directory and its contents in place.
  EXPECT_TRUE(stdfs::is_directory("target/inner"));
  EXPECT_TRUE(temp_files(".").empty());

  // A regular file where a parent directory is expected.
  put("plain", "keep");
  auto under_file = fs_.atomic_write_text("plain/x.txt", "x");
  ASSERT_FALSE(under_file);
  // Creating the parent fails before any temporary file exists, and the error kind is Other rather
  // than InvalidInput.
  EXPECT_EQ(under_file.error().kind(), TALQErrorKind::Other);
  EXPECT_TRUE(under_file.error().text().starts_with("safe_mkdir failed: ")) << under_file.error().display();
  EXPECT_EQ(slurp("plain"), "keep");

  // A NUL byte would truncate the path in the C library: refused, nothing made.
  auto nul = fs_.atomic_write_text(std::string("dir\0/x", 6), "x");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "safe_mkdir failed: file name contained an unexpected NUL byte");
  // A NUL in the directory part is caught by safe_mkdir, while a NUL in the file name is caught
  // when the temporary file is opened.
  auto nul_name = fs_.atomic_write_text(std::string("x\0y", 3), "x");
  ASSERT_FALSE(nul_name);
  EXPECT_TRUE(nul_name.error().text().starts_with("atomic_write_text open tmp failed: "));
  EXPECT_FALSE(stdfs::exists("dir"));
  EXPECT_FALSE(stdfs::exists("x"));
}

TEST_F(FileSystemTest, ConcurrentWritersOfOneTargetNeverShareATemporaryFile) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes 4096 copies of its own letter, so a mixed file would show that two
    // writers shared a temporary file.
    threads.emplace_back([&, t] {
      const std::string content(4096, static_cast<char>('a' + t));
      for (int i = 0; i < kRounds; ++i) {
        if (!fs_.atomic_write_text("shared.txt", content)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string final_text = slurp("shared.txt");
  ASSERT_EQ(final_text.size(), 4096u);
  EXPECT_EQ(final_text, std::string(4096, final_text[0]));  // one writer's whole content
  EXPECT_TRUE(temp_files(".").empty());
}

TEST_F(FileSystemTest, WritesThroughSymbolicLinks) {
  // A link at the target is replaced by the new file; what it pointed at stays.
  put("victim", "untouched");
  stdfs::create_symlink("victim", "link.txt");
  ASSERT_TRUE(fs_.atomic_write_text("link.txt", "new"));
  // The name is now a plain file with the new text, and the old link target was never opened for
  // writing.
  EXPECT_FALSE(stdfs::is_symlink("link.txt"));
  EXPECT_EQ(slurp("link.txt"), "new");
  EXPECT_EQ(slurp("victim"), "untouched");

  // A directory reached through a link is an ordinary path.
  stdfs::create_directory("real");
  stdfs::create_directory_symlink("real", "via");
  // Links in the parent directories are followed, so the file lands in real and reads back through
  // via.
  ASSERT_TRUE(fs_.atomic_write_text("via/f.txt", "through"));
  EXPECT_EQ(slurp("real/f.txt"), "through");
  EXPECT_EQ(*fs_.read_text("via/f.txt"), "through");
}

TEST_F(FileSystemTest, AppendCreatesFileAndParents) {
  // The first append creates the file and its parents, and the second adds to the end.
  ASSERT_TRUE(fs_.append_text("a/b/log.txt", "a"));
  ASSERT_TRUE(fs_.append_text("a/b/log.txt", "b"));
  EXPECT_EQ(slurp("a/b/log.txt"), "ab");
  stdfs::create_directory("d");
  auto onto_dir = fs_.append_text("d", "x");
  ASSERT_FALSE(onto_dir);
  // The system message is followed by the error number in parentheses, here 21 for a directory.
  EXPECT_EQ(onto_dir.error().text(), "append_text open failed: Is a directory (os error 21)");
}

TEST_F(FileSystemTest, ReadTextFailures) {
  auto missing = fs_.read_text("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "read_text open failed: No such file or directory (os error 2)");

  put("bad.txt", "ok\xff\xfe");
  auto bad = fs_.read_text("bad.txt");
  ASSERT_FALSE(bad);
  // Invalid UTF-8 fails at the read step after a successful open, so no partial text is returned.
  EXPECT_EQ(bad.error().text(), "read_text read failed: stream did not contain valid UTF-8");

  stdfs::create_directory("d");
  auto dir = fs_.read_text("d");
  ASSERT_FALSE(dir);
  // A directory opens but fails when read, so the error names the read step.
  EXPECT_EQ(dir.error().text(), "read_text read failed: Is a directory (os error 21)");

  auto nul = fs_.read_text(std::string("bad.txt\0x", 9));
  ASSERT_FALSE(nul);
  // A NUL in the name is refused at open with its own message instead of a system error.
  EXPECT_EQ(nul.error().text(), "read_text open failed: file name contained an unexpected NUL byte");

  put("empty", "");
  // An empty file reads as an empty string, not an error.
  EXPECT_EQ(*fs_.read_text("empty"), "");
}

TEST_F(FileSystemTest, DirectoryHelpers) {
  // safe_mkdir returns the path it made, and calling it again, or with an empty path, still
  // succeeds.
  EXPECT_EQ(*fs_.safe_mkdir("x/y"), "x/y");
  EXPECT_TRUE(fs_.safe_mkdir("x/y"));
  EXPECT_TRUE(fs_.safe_mkdir(""));
  put("file", "");
  auto on_file = fs_.safe_mkdir("file");
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().text(), "safe_mkdir failed: File exists (os error 17)");

  // ensure_parent_dir returns the parent as written, empty for a bare name, and falls back to the
  // project root when there is no parent, as with "/" and the empty string.
  EXPECT_EQ(*fs_.ensure_parent_dir("name.txt"), "");
  EXPECT_EQ(*fs_.ensure_parent_dir("/"), "proj");
  EXPECT_EQ(*fs_.ensure_parent_dir(""), "proj");
  // The parent is created relative to the working directory, not under the project root.
  EXPECT_EQ(*fs_.ensure_parent_dir("p/q/r.txt"), "p/q");
  EXPECT_TRUE(stdfs::is_directory("p/q"));
}

TEST_F(FileSystemTest, CategoryPaths) {
  struct Case {
    std::string category, input, expected;
  };
  // Known categories get their own subdirectory, while other names, including a different case of
  // a known one, map straight to the app data root. The input is joined as written, so "a/../b"
  // and "./c" are not collapsed.
  const std::vector<Case> accepted = {
      {"logs", "a/b.txt", "proj/.tqx/logs/a/b.txt"}, {"logs", "a/../b", "proj/.tqx/logs/a/../b"},
      {"logs", "./c", "proj/.tqx/logs/./c"},         {"other", "a.txt", "proj/.tqx/a.txt"},
      {"Logs", "a.txt", "proj/.tqx/a.txt"},  // categories are case-sensitive
  };
  for (const auto& c : accepted) {
    auto got = fs_.ensure_category_path(c.category, c.input);
    ASSERT_TRUE(got) << c.input << ": " << got.error().display();
    EXPECT_EQ(*got, c.expected) << c.input;
  }
  // Only the parent directories are created, not the file itself.
  EXPECT_TRUE(stdfs::is_directory("proj/.tqx/logs/a"));
  EXPECT_FALSE(stdfs::exists("proj/.tqx/logs/a/b.txt"));

  // Each rejected path, absolute or climbing out through "..", gives InvalidInput with the input
  // quoted in the message, and nothing is created outside.
  for (const std::string bad : {"../x", "/etc/passwd", "a/../../x", "..", "a/./../.."}) {
    auto got = fs_.ensure_category_path("logs", bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind(), TALQErrorKind::InvalidInput);
    EXPECT_NE(got.error().text().find(bad), std::string::npos);
  }
  EXPECT_FALSE(stdfs::exists("proj/x"));
  EXPECT_FALSE(stdfs::exists("proj/.tqx/x"));

  // In these cases tmp and reports keep only the final name, logs collapses the input so "a/.."
  // leaves just the directory with a trailing slash, and an unknown category drops leading ".."
  // parts.
  const std::vector<Case> normalized = {
      {"tmp", "a/b/c.txt", "proj/.tqx/tmp/c.txt"},
      {"reports", "/var/x/r.txt", "proj/.tqx/reports/r.txt"},
      {"logs", "", "proj/.tqx/logs/"},
      {"logs", "a/..", "proj/.tqx/logs/"},
      {"logs", "x/", "proj/.tqx/logs/x"},
      {"none", "../../evil", "proj/.tqx/evil"},
  };
  for (const auto& c : normalized) EXPECT_EQ(fs_.normalize_under_category(c.category, c.input), c.expected) << c.input;
}

TEST_F(FileSystemTest, RemoveAndExists) {
  // Removing something absent counts as success for both files and trees.
  EXPECT_TRUE(fs_.remove_file("missing"));
  EXPECT_TRUE(fs_.remove_dir_all("missing"));
  // exists returns false for an empty path and for a name holding a NUL, instead of failing.
  EXPECT_FALSE(fs_.exists(""));
  EXPECT_FALSE(fs_.exists(std::string("a\0", 2)));

  // The tree holds a link to an outside directory: the link goes, its target stays.
  stdfs::create_directories("outside");
  put("outside/keep", "k");
  stdfs::create_directories("tree/sub/subsub");
  put("tree/sub/f", "f");
  // The link sits two levels down, so its relative target climbs back to the working directory and
  // reaches outside.
  stdfs::create_directory_symlink("../../outside", "tree/sub/link");
  stdfs::create_symlink("nowhere", "dangling");
  // exists follows links, so a dangling one reports false.
  EXPECT_FALSE(fs_.exists("dangling"));
  EXPECT_TRUE(fs_.exists("tree/sub"));
  // remove_dir_all deletes the link inside the tree without descending into what it points at.
  ASSERT_TRUE(fs_.remove_dir_all("tree"));
  EXPECT_FALSE(stdfs::exists("tree"));
  EXPECT_EQ(slurp("outside/keep"), "k");

  // A link given directly is removed itself, with or without a trailing slash.
  for (const std::string link : {"top_link", "slash_link/", "slashes_link//"}) {
    // name drops the trailing slashes so the link can be created and checked, while remove_dir_all
    // still gets the slashed form.
    const std::string name = link.substr(0, link.find('/'));
    stdfs::create_directory_symlink("outside", name);
    ASSERT_TRUE(fs_.remove_dir_all(link)) << link;
    EXPECT_FALSE(stdfs::is_symlink(name)) << link;
    EXPECT_EQ(slurp("outside/keep"), "k") << link;
  }

  put("file", "x");
  auto not_dir = fs_.remove_dir_all("file");
  ASSERT_FALSE(not_dir);
  // A regular file is refused with error 20 instead of being deleted.
  EXPECT_EQ(not_dir.error().text(), "remove_dir_all failed: Not a directory (os error 20)");
  stdfs::create_directory("d");
  auto dir_as_file = fs_.remove_file("d");
  ASSERT_FALSE(dir_as_file);
  EXPECT_TRUE(dir_as_file.error().text().starts_with("remove_file failed: "));
}

TEST_F(FileSystemTest, CopyFile) {
  put("src.txt", "payload");
  ::chmod("src.txt", 0640);
  // The destination's parent is created and the source's permission bits, here 0640, are carried
  // over.
  ASSERT_TRUE(fs_.copy_file("src.txt", "out/dst.txt"));
  EXPECT_EQ(slurp("out/dst.txt"), "payload");
  struct stat st;
  ASSERT_EQ(::stat("out/dst.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  put("big.txt", "much longer old content");
  // Copying onto a longer file truncates it, so none of the old tail remains.
  ASSERT_TRUE(fs_.copy_file("src.txt", "big.txt"));
  EXPECT_EQ(slurp("big.txt"), "payload");

  // Onto itself, directly or through a hard link: refused, content kept.
  ::link("src.txt", "hard.txt");
  for (const char* to : {"src.txt", "./src.txt", "hard.txt"}) {
    auto same = fs_.copy_file("src.txt", to);
    ASSERT_FALSE(same) << to;
    EXPECT_EQ(same.error().text(), "copy_file failed: source and destination are the same file");
    EXPECT_EQ(slurp("src.txt"), "payload");
  }

  // A missing source reports the system error, and a directory source fails without creating the
  // destination.
  auto missing = fs_.copy_file("missing", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "copy_file failed: No such file or directory (os error 2)");
  stdfs::create_directory("d");
  EXPECT_FALSE(fs_.copy_file("d", "y"));
  EXPECT_FALSE(stdfs::exists("y"));
}

TEST_F(FileSystemTest, AppendsAndCopiesNeverFollowALinkAndOnlyTouchRegularFiles) {
  put("victim", "untouched");
  put("src.txt", "payload");
  stdfs::create_symlink("victim", "link");
  stdfs::create_symlink("nowhere", "dangling");
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  // done turns a result carrying a value into a value-less one with the same error, so read calls
  // fit the same table as appends and copies.
  auto done = [](const auto& result) { return result ? TALQResult<>{} : TALQResult<>(fail(result.error())); };
  struct Case {
    const char* what;
    std::function<TALQResult<>()> call;
    const char* error;
  };
  // Destinations are refused when they are links, even dangling ones, or anything but a regular
  // file, and a FIFO source is refused too. The reads are refused at open, before any data is
  // read.
  const std::vector<Case> cases = {
      {"append through a link", [&] { return fs_.append_text("link", "x"); },
       "append_text open failed: the target is a symbolic link"},
      {"append through a dangling link", [&] { return fs_.append_text("dangling", "x"); },
       "append_text open failed: the target is a symbolic link"},
      {"append to a FIFO", [&] { return fs_.append_text("fifo", "x"); },
       "append_text open failed: not a regular file (a FIFO)"},
      {"append to a device", [&] { return fs_.append_text("/dev/null", "x"); },
       "append_text open failed: not a regular file (a character device)"},
      {"copy onto a link", [&] { return fs_.copy_file("src.txt", "link"); },
       "copy_file failed: the target is a symbolic link"},
      {"copy onto a dangling link", [&] { return fs_.copy_file("src.txt", "dangling"); },
       "copy_file failed: the target is a symbolic link"},
      {"copy onto a FIFO", [&] { return fs_.copy_file("src.txt", "fifo"); },
       "copy_file failed: not a regular file (a FIFO)"},
      {"copy from a FIFO", [&] { return fs_.copy_file("fifo", "copy"); },
       "copy_file failed: the source path is neither a regular file nor a symlink to a regular file"},
      {"read a FIFO", [&] { return done(fs_.read_text("fifo")); },
       "read_text open failed: not a regular file (a FIFO)"},
      {"read JSON from a FIFO", [&] { return done(fs_.read_json("fifo")); },
       "read_text open failed: not a regular file (a FIFO)"},
      {"read a device without end", [&] { return done(fs_.read_text("/dev/zero")); },
       "read_text open failed: not a regular file (a character device)"},
  };
  for (const Case& c : cases) {
    const TALQResult<> result = c.call();
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().text(), c.error) << c.what;
  }
  EXPECT_EQ(slurp("victim"), "untouched");
  // The dangling link was never followed, so its target was not created, and the failed copy left
  // no file behind.
  EXPECT_FALSE(stdfs::exists("nowhere"));
  EXPECT_FALSE(stdfs::exists("copy"));
  EXPECT_TRUE(stdfs::is_symlink("link") && stdfs::is_symlink("dangling"));
  // Links are followed where the path is read from.
  EXPECT_EQ(*fs_.read_text("link"), "untouched");
  // As a source a link is followed, so the copy gets the linked file's content.
  ASSERT_TRUE(fs_.copy_file("link", "copy"));
  EXPECT_EQ(slurp("copy"), "untouched");
}

TEST_F(FileSystemTest, CategoryPathsNeverLeaveThroughALinkInside) {
  stdfs::create_directory("outside");
  const stdfs::path logs = fs_.category_dir("logs");
  // An absolute target, so the link leads outside whatever directory holds it.
  stdfs::create_directory_symlink(stdfs::absolute("outside"), logs / "link");
  stdfs::create_directories(logs / "real");
  // Every form that walks through the link, including one that reaches it through a nonexistent
  // "a" and "..", is rejected, and nothing appears outside.
  for (const std::string input : {"link/x.txt", "link/new/x.txt", "a/../link/x.txt", "real/../link/y/z"}) {
    auto got = fs_.ensure_category_path("logs", input);
    ASSERT_FALSE(got) << input;
    EXPECT_EQ(got.error().display(), "Invalid input: path escapes the category directory: " + input);
  }
  EXPECT_TRUE(stdfs::is_empty("outside"));
  // The final name is not walked: writes replace a link there and appends
  // refuse it.
  EXPECT_EQ(*fs_.ensure_category_path("logs", "link"), logs / "link");
  // A path through a real directory still works, and its missing parents are created.
  EXPECT_EQ(*fs_.ensure_category_path("logs", "real/new/x.txt"), logs / "real/new/x.txt");
  EXPECT_TRUE(stdfs::is_directory(logs / "real/new"));
}

TEST_F(FileSystemTest, ReplacingAFileKeepsItsPermissionBits) {
  // With umask 022 a newly created file gets 0644, as the fresh case expects.
  const mode_t saved_mask = ::umask(022);
  auto mode_of = [](const char* p) {
    struct stat st;
    // 07777 is returned on failure, a mode none of the cases expect, so a missing file fails the
    // check.
    return ::stat(p, &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  struct Case {
    const char* name;
    mode_t before;  // 0: the file does not exist yet
    mode_t after;
  };
  for (const Case c :
       {Case{"private", 0600, 0600}, Case{"script", 0750, 0750}, Case{"shared", 0666, 0666}, Case{"fresh", 0, 0644}}) {
    if (c.before != 0) {
      put(c.name, "old");
      ::chmod(c.name, c.before);
    }
    ASSERT_TRUE(fs_.atomic_write_text(c.name, "new")) << c.name;
    EXPECT_EQ(slurp(c.name), "new");
    EXPECT_EQ(mode_of(c.name), c.after) << c.name;
  }
  ::umask(saved_mask);
}

TEST_F(FileSystemTest, LongestLegalNamesAreWrittenAtomically) {
  std::string accented;
  for (int i = 0; i < 127; ++i) accented += "\xC3\xA9";  // 254 bytes of two-byte characters
  // Even a 255-byte name succeeds, so the temporary name cannot be the .tmp_ prefix plus the full
  // target name.
  for (const std::string& name : {std::string(200, 'n'), std::string(229, 'n'), std::string(255, 'n'), accented}) {
    ASSERT_TRUE(fs_.atomic_write_text(name, "x")) << name.size();
    // The second write replaces an existing file, so both creation and replacement run at each
    // length.
    ASSERT_TRUE(fs_.atomic_write_text(name, "y")) << name.size();
    EXPECT_EQ(slurp(name), "y");
  }
  EXPECT_TRUE(temp_files(".").empty());
}

// --- JSON text form ----------------------------------------------------------

TEST(JsonText, RendersTheFixedTextForm) {
  struct Case {
    json value;
    std::string text;
  };
  // Keys are sorted by byte value, indentation is two spaces, and empty objects and arrays stay on
  // one line.
  const std::vector<Case> cases = {
      {json::object(), "{}"},
      {json::array(), "[]"},
      {json(nullptr), "null"},
      {json::parse(R"({"b":1,"a":[1,2.5,true,null]})"),
       "{\n  \"a\": [\n    1,\n    2.5,\n    true,\n    null\n  ],\n  \"b\": 1\n}"},
      {json::parse(R"({"o":{"e":{},"l":[]}})"), "{\n  \"o\": {\n    \"e\": {},\n    \"l\": []\n  }\n}"},
      // Byte order: "Z" < "a" < "z" < "é" (0xC3...).
      {json::parse(R"({"é":1,"z":2,"a":3,"Z":4})"), "{\n  \"Z\": 4,\n  \"a\": 3,\n  \"z\": 2,\n  \"é\": 1\n}"},
      {json("q\"b\\\b\f\n\r\t\x01\x1f\x7f é"), "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\""},
      {json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    auto got = render_json(c.value);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.text);
  }
}

TEST(JsonText, FloatsUseShortestFormWithFractionOrExponent) {
  // Floats take the shortest text that reads back to the same double, with a fraction or an
  // exponent so they stay floats: plain decimals run from 1e-5 to 1e15, and 1e16 and 1e-6 switch
  // to exponents. NaN and infinity have no JSON form and become null.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {123456.789, "123456.789"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-3.25e-300, "-3.25e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(*render_json(json(value)), text);
    // Only finite values can round-trip, since null reads back as null rather than as a number.
    if (std::isfinite(value)) {
      // Reads back as the same double.
      auto back = parse_json(text);
      ASSERT_TRUE(back) << text;
      EXPECT_TRUE(back->is_number_float()) << text;
      EXPECT_EQ(back->get<double>(), value) << text;
    }
  }
}

TEST(JsonText, RefusesWhatHasNoText) {
  // Invalid UTF-8 in a string or a key, and binary values, have no text form, so rendering fails
  // instead of emitting them.
  EXPECT_FALSE(render_json(json("bad \xff utf8")));
  EXPECT_FALSE(render_json(json::object({{"k\xc0", 1}})));
  EXPECT_FALSE(render_json(json::binary({1, 2})));
}

TEST(JsonText, ParsingRules) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Nesting up to 128 levels parses, and the 129th level fails with a message naming the recursion
  // limit.
  EXPECT_TRUE(parse_json(nested(128)));
  auto deep = parse_json(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("recursion limit"), std::string::npos);
  EXPECT_FALSE(parse_json(nested(100000)));  // refused without exhausting the stack
  EXPECT_FALSE(parse_json(std::string(100000, '{')));

  // Duplicate keys keep the last value, replacing it whole even when the types differ.
  EXPECT_EQ(*parse_json(R"( {"a":1,"a":2} )"), json::parse(R"({"a":2})"));
  EXPECT_EQ(*parse_json(R"({"a":{"x":1},"a":[2]})"), json::parse(R"({"a":[2]})"));
  EXPECT_TRUE(parse_json("18446744073709551615")->is_number_unsigned());
  EXPECT_TRUE(parse_json("-9223372036854775808")->is_number_integer());
  // Integers stay integers while they fit in 64 bits, and one past the unsigned maximum becomes a
  // float.
  EXPECT_TRUE(parse_json("18446744073709551616")->is_number_float());
  EXPECT_TRUE(parse_json("1.0")->is_number_float());

  // Empty input, trailing commas, extra values, a byte-order mark, invalid UTF-8, comments and
  // trailing text are all refused, with the message reworded instead of the library's raw
  // exception text.
  for (const std::string bad :
       {"", " ", "{bad", "[1,]", "1 2", "\xEF\xBB\xBF{}", "\"\xff\"", "nul", "{\"a\" 1}", "/*c*/1", "[1]x"}) {
    auto got = parse_json(bad);
    EXPECT_FALSE(got) << bad;
    if (!got) {
      EXPECT_FALSE(got.error().starts_with("[json.exception")) << got.error();
    }
  }
}

TEST_F(FileSystemTest, WriteAndReadJson) {
  ASSERT_TRUE(fs_.write_json("data/state.json", json::parse(R"({"b":1,"a":2})")));
  // The file holds the rendered text form, with sorted keys and no trailing newline.
  EXPECT_EQ(slurp("data/state.json"), "{\n  \"a\": 2,\n  \"b\": 1\n}");
  put("arr.json", "[1, 2]");
  auto arr = fs_.read_json("arr.json");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, json::array({1, 2}));
  // Integers in the file come back as integers.
  EXPECT_TRUE((*arr)[0].is_number_integer());

  put("not.json", "nope");
  auto bad = fs_.read_json("not.json");
  ASSERT_FALSE(bad);
  // A parse error is reported under the json read prefix.
  EXPECT_TRUE(bad.error().text().starts_with("json read failed: ")) << bad.error().display();

  auto unwritable = fs_.write_json("u.json", json("\xff"));
  ASSERT_FALSE(unwritable);
  // A value that cannot be rendered fails before anything is written, so no file appears.
  EXPECT_TRUE(unwritable.error().text().starts_with("json serialize failed: "));
  EXPECT_FALSE(stdfs::exists("u.json"));
}

}  // namespace
}  // namespace talq
