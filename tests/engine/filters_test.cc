#include "engine/filters.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "util/paths.h"

namespace kx {
namespace {

TEST(ExtensionFilter, Table) {
  struct Case {
    std::vector<std::string> include, exclude;
    std::vector<std::string> scanned, skipped;  // extensions as the walker makes them
    std::vector<std::string> include_after, exclude_after;
  };
  const Case cases[] = {
      // Inclusion wins over exclusion; both lists are lower-cased in place.
      {{".PHP"}, {".php"}, {".php", ".PHP"}, {".js", ".phtml", ""}, {".php"}, {".php"}},
      {{}, {".JS"}, {".json", ".php", ""}, {".js", ".Js", ".JS"}, {}, {".js"}},
      // Entries without the dot never match an extension.
      {{"php"}, {}, {}, {".php", ".PHP", ""}, {"php"}, {}},
      {{}, {"php"}, {".php", ""}, {}, {}, {"php"}},
      // An empty inclusion entry makes files without an extension scannable.
      {{""}, {}, {""}, {".php"}, {""}, {}},
      {{}, {}, {".php", ".js", ""}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    ScanOption opt;
    opt.IncludeExts = c.include;
    opt.ExcludeExts = c.exclude;
    MustBuild(opt);
    SCOPED_TRACE(testing::Message() << "include " << testing::PrintToString(c.include) << " exclude "
                                    << testing::PrintToString(c.exclude));
    for (const auto& e : c.scanned) EXPECT_FALSE(SkipByExt(opt, e)) << '"' << e << '"';
    for (const auto& e : c.skipped) EXPECT_TRUE(SkipByExt(opt, e)) << '"' << e << '"';
    EXPECT_EQ(opt.IncludeExts, c.include_after);
    EXPECT_EQ(opt.ExcludeExts, c.exclude_after);
  }
}

TEST(ExtensionFilter, RebuildStartsFreshAndSurvivesCopies) {
  ScanOption opt;
  opt.ExcludeExts = {".js"};
  MustBuild(opt);
  opt.ExcludeExts = {".css"};
  MustBuild(opt);
  EXPECT_FALSE(SkipByExt(opt, ".js")) << "the old exclusion must be gone";
  EXPECT_TRUE(SkipByExt(opt, ".css"));
  EXPECT_EQ(opt.excludeMap.size(), 1u);

  ScanOption copy;
  {
    ScanOption original;
    original.IncludeExts = {".php"};
    MustBuild(original);
    copy = original;
  }
  EXPECT_FALSE(SkipByExt(copy, ".php"));
  EXPECT_TRUE(SkipByExt(copy, ".asp"));

  ScanOption unbuilt;
  unbuilt.ExcludeExts = {".php"};
  EXPECT_FALSE(SkipByExt(unbuilt, ".php")) << "without MustBuild nothing is skipped";
}

TEST(FileExtension, LastDotOfLastElement) {
  const std::pair<const char*, const char*> cases[] = {
      {"/www/a.php", ".php"},     {"www/A.PHP", ".php"},   {"a.tar.gz", ".gz"},
      {"/www/v1.2/readme", ""},   {"/www/.htaccess", ".htaccess"}, {"noext", ""},
      {"/www/a.", "."},           {"a.JaR", ".jar"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(FileExtension(path), want) << path;
}

TEST(SkipDirByName, Table) {
  const char* skipped[] = {
      "/proc/", "/proc/1/fd", "/dev/sda", "/lost+found/x", "/sys/", "/cgroup/a", "/misc/",
      "/net/x", "/sbin/", "/lib/x", "/media/usb", "/selinux/", "/dev/",
  };
  const char* kept[] = {
      "/proc", "/dev/shm/upload", "/dev/shm", "/dev/shm/", "/lib64/x", "/usr/lib/x", "/Proc/x",
      "proc/x", "", "/", "/dev/shmem/x" /* the exception is a text prefix */, "/var/www", "//proc/x", "/./proc/x", "/procs/x",
  };
  for (const char* p : skipped) EXPECT_TRUE(SkipDirByName(p)) << p;
  for (const char* p : kept) EXPECT_FALSE(SkipDirByName(p)) << p;
}

TEST(OwnFolder, WholeElementsOfTheRealFolder) {
  struct Case {
    const char* path;
    const char* own;
    bool want;
  };
  const Case cases[] = {
      {"/opt/scan", "/opt/scan", true},
      {"/opt/scan/www", "/opt/scan", true},
      {"/opt/scan2/www", "/opt/scan", false},
      {"/opt/scan/../www", "/opt/scan", false},
      {"/var/www", "/", false},  // a program at "/kx" drops nothing
      {"/var/www", "", false},
      {"/var/www", "//", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInOwnFolder(c.path, c.own), c.want) << c.path << " / " << c.own;

  auto own = OwnExecutableFolder();
  ASSERT_FALSE(own.err) << own.err.Text();
  ASSERT_FALSE(own.value.empty());
  EXPECT_EQ(own.value[0], '/');
  EXPECT_TRUE(PathExists(own.value + "/" + program_invocation_short_name))
      << own.value << " should hold this test program";
}

TEST(IsPseudoFileSystem, KernelTreesOnlyFromAnyPath) {
  EXPECT_TRUE(IsPseudoFileSystem("/proc"));
  EXPECT_TRUE(IsPseudoFileSystem("/proc/self"));
  EXPECT_TRUE(IsPseudoFileSystem("/./proc/../proc/self/fd")) << "reached by any spelling";
  struct stat st;
  if (stat("/sys/kernel", &st) == 0) {
    EXPECT_TRUE(IsPseudoFileSystem("/sys/kernel"));
  }

  char tmpl[] = "/tmp/kx_filters_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  EXPECT_FALSE(IsPseudoFileSystem(tmpl));
  rmdir(tmpl);
  EXPECT_FALSE(IsPseudoFileSystem("/"));
  if (stat("/dev/shm", &st) == 0) {
    EXPECT_FALSE(IsPseudoFileSystem("/dev/shm")) << "tmpfs is real content";
  }
  EXPECT_FALSE(IsPseudoFileSystem("/no/such/folder"));
}

}  // namespace
}  // namespace kx
