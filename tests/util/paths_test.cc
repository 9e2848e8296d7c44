/*
 * Tests the path helpers against real files in a fresh temporary folder: whether a path exists
 * through symbolic links, lexical cleaning and joining, whole-element containment of a path in a
 * folder, and unused temporary file names. The fixture makes the folder before each test and
 * removes it afterwards. Before removing it, the fixture gives the locked subfolder its
 * permissions back so the removal can enter it. The host address test checks GetHostIP against the
 * platform's own resolution of the host name.
 */
#include "util/paths.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "util/host_ip.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

class PathsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing six X's in place, so the template must be a writable array
    // ending in exactly XXXXXX.
    char tmpl[] = "/tmp/kx_paths_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The locked test clears every permission bit, and remove_all could not list or delete the
    // inner file without this. In tests that never create the folder, chmod just fails and the
    // result is ignored.
    chmod((dir_ + "/locked").c_str(), 0700);
    fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(PathsTest, PathExistsFollowsLinksAndFailsQuietly) {
  std::ofstream(dir_ + "/file") << "x";
  ASSERT_EQ(symlink("file", (dir_ + "/good_link").c_str()), 0);
  ASSERT_EQ(symlink("missing", (dir_ + "/dangling").c_str()), 0);
  EXPECT_TRUE(PathExists(dir_));
  EXPECT_TRUE(PathExists(dir_ + "/file"));
  EXPECT_TRUE(PathExists(dir_ + "/good_link"));
  // Following the link reaches a missing target, so a dangling link counts as absent, unlike
  // good_link.
  EXPECT_FALSE(PathExists(dir_ + "/dangling"));
  EXPECT_FALSE(PathExists(dir_ + "/missing"));
  // Looking below a regular file fails with "not a directory", and this must come back as a plain
  // false.
  EXPECT_FALSE(PathExists(dir_ + "/file/below_a_file"));
  EXPECT_FALSE(PathExists(""));
  // Cut at the NUL byte, this string would name the existing file, so false shows the embedded
  // byte is not silently dropped.
  EXPECT_FALSE(PathExists(dir_ + "/file" + std::string(1, '\0') + "x"));

  fs::create_directory(dir_ + "/locked");
  std::ofstream(dir_ + "/locked/inner") << "x";
  ASSERT_EQ(chmod((dir_ + "/locked").c_str(), 0), 0);
  if (geteuid() != 0) {  // root may search any folder
    EXPECT_FALSE(PathExists(dir_ + "/locked/inner"));
  }
}

TEST(CleanPath, Lexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "a/b"},
      {"a//b/", "a/b"},
      {"./a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/proc/", "/proc"},
      {"a/b/../../../c", "../c"},
  };
  // The input is printed in quotes so a failing empty case is still readable.
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << '"' << in << '"';
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
  // "www" joined with "../x" is "www/../x", which cleans to "x".
  EXPECT_EQ(JoinPath("www", "../x"), "x");
  EXPECT_EQ(JoinPath("", "a/"), "a");
  EXPECT_EQ(JoinPath("a", ""), "a");
}

TEST(IsPathWithin, WholeElements) {
  struct Case {
    const char* path;
    const char* folder;
    bool want;
  };
  const Case cases[] = {
      {"/opt/scan", "/opt/scan", true},
      {"/opt/scan/www", "/opt/scan", true},
      {"/opt/scan2/www", "/opt/scan", false},
      {"/opt/sca", "/opt/scan", false},
      {"/opt/scan/", "/opt/scan", true},
      {"/opt/scan/../x", "/opt/scan", false},
      {"/opt//scan/a", "/opt/scan/", true},
      {"/anything", "/", true},
      {"/", "/", true},
      {"/opt", "/opt/scan", false},
  };
  // Containment compares whole elements after cleaning: "/opt/scan2" shares the text prefix but is
  // outside, and "/opt/scan/../x" cleans to "/opt/x".
  for (const auto& c : cases) EXPECT_EQ(IsPathWithin(c.path, c.folder), c.want) << c.path << " in " << c.folder;
}

TEST_F(PathsTest, TempFileNameGivesFreshUnusedNames) {
  auto a = TempFileName(dir_, "clean_");
  auto b = TempFileName(dir_, "clean_");
  ASSERT_FALSE(a.err) << a.err.Text();
  ASSERT_FALSE(b.err) << b.err.Text();
  EXPECT_NE(a.value, b.value);
  EXPECT_EQ(a.value.rfind(dir_ + "/clean_", 0), 0u) << a.value;
  EXPECT_GT(a.value.size(), (dir_ + "/clean_").size()) << "a random part follows the prefix";
  EXPECT_FALSE(PathExists(a.value)) << "the probe file is removed again";

  EXPECT_TRUE(TempFileName(dir_ + "/missing", "clean_").err);
  // Both a missing folder and a prefix with a slash are expected to fail rather than produce a
  // name.
  EXPECT_TRUE(TempFileName(dir_, "a/b").err);
}

TEST(GetHostIP, AddressOfTheHostName) {
  char name[256] = {};
  // One byte is held back so the buffer stays terminated even if a long name is cut short.
  ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  const bool resolvable = getaddrinfo(name, nullptr, &hints, &list) == 0;
  bool has_v4 = false;
  // Records whether any resolved address is IPv4, because GetHostIP is expected to prefer one when
  // present.
  for (addrinfo* a = list; a; a = a->ai_next) has_v4 |= a->ai_family == AF_INET;
  if (list) freeaddrinfo(list);

  auto ip = GetHostIP();
  if (!resolvable) {
    EXPECT_TRUE(ip.err) << "an unresolvable host name must be an error, got " << ip.value;
    return;
  }
  ASSERT_FALSE(ip.err) << ip.err.Text();
  unsigned char buf[16];
  if (has_v4) {
    EXPECT_EQ(inet_pton(AF_INET, ip.value.c_str(), buf), 1) << "IPv4 preferred, got " << ip.value;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, ip.value.c_str(), buf), 1) << ip.value;
  }
}

}  // namespace
}  // namespace kx
