/*
 * Checks the file filters a scan applies before it reads anything. MustBuild lower-cases the
 * option's include and exclude lists and fills the maps that SkipByExt consults, and FileExtension
 * makes the keys those maps are looked up with. SkipDirByName matches fixed system-folder prefixes
 * as plain text. WhyRootIsLeftOut combines that name check with IsPseudoFileSystem, which resolves
 * a path, to explain why a root would not be walked.
 */
#include "engine/filters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kx {
namespace {

TEST(ExtensionFilter, Table) {
  struct Case {
    std::vector<std::string> include, exclude;
    // SkipByExt compares case-insensitively, so mixed-case inputs such as ".PHP" or ".Js" are
    // matched too.
    std::vector<std::string> scanned, skipped;  // extensions as the walker makes them
    std::vector<std::string> include_after, exclude_after;
  };
  // In the first case both lists hold ".php" once lower-cased. The inclusion wins, and every
  // extension outside a non-empty inclusion list is skipped, "" included.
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
    // The lists must be set before this call; SkipByExt sees only what MustBuild built.
    MustBuild(opt);
    SCOPED_TRACE(testing::Message() << "include " << testing::PrintToString(c.include) << " exclude "
                                    << testing::PrintToString(c.exclude));
    for (const auto& e : c.scanned) EXPECT_FALSE(SkipByExt(opt, e)) << '"' << e << '"';
    for (const auto& e : c.skipped) EXPECT_TRUE(SkipByExt(opt, e)) << '"' << e << '"';
    EXPECT_EQ(opt.IncludeExts, c.include_after);
    EXPECT_EQ(opt.ExcludeExts, c.exclude_after);
  }
}

// A second MustBuild replaces the maps instead of merging into them, so only ".css" remains.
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
    // The copy must carry the built maps on its own; the original is destroyed before the copy is
    // used.
    copy = original;
  }
  EXPECT_FALSE(SkipByExt(copy, ".php"));
  EXPECT_TRUE(SkipByExt(copy, ".asp"));

  ScanOption unbuilt;
  unbuilt.ExcludeExts = {".php"};
  EXPECT_FALSE(SkipByExt(unbuilt, ".php")) << "without MustBuild nothing is skipped";
}

// The extension is lower-cased and taken from the last dot of the last path element, with the dot
// kept. "/www/v1.2/readme" gives "" because its only dot is in a folder name, and "/www/a." gives
// ".".
TEST(FileExtension, LastDotOfLastElement) {
  const std::pair<const char*, const char*> cases[] = {
      {"/www/a.php", ".php"},          {"www/A.PHP", ".php"}, {"a.tar.gz", ".gz"}, {"/www/v1.2/readme", ""},
      {"/www/.htaccess", ".htaccess"}, {"noext", ""},         {"/www/a.", "."},    {"a.JaR", ".jar"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(FileExtension(path), want) << path;
}

// Each skipped entry starts with a listed folder plus its slash. Bare "/proc", "//proc/x" and
// "/./proc/x" are kept because the path is not normalised. Only the text prefix "/dev/shm" escapes
// the "/dev/" rule, so "/dev/shmem/x" is kept while "/dev/sda" is skipped.
TEST(SkipDirByName, Table) {
  const char* skipped[] = {
      "/proc/", "/proc/1/fd", "/dev/sda", "/lost+found/x", "/sys/",     "/cgroup/a", "/misc/",
      "/net/x", "/sbin/",     "/lib/x",   "/media/usb",    "/selinux/", "/dev/",
  };
  const char* kept[] = {
      "/proc",
      "/dev/shm/upload",
      "/dev/shm",
      "/dev/shm/",
      "/lib64/x",
      "/usr/lib/x",
      "/Proc/x",
      "proc/x",
      "",
      "/",
      "/dev/shmem/x" /* the exception is a text prefix */,
      "/var/www",
      "//proc/x",
      "/./proc/x",
      "/procs/x",
  };
  for (const char* p : skipped) EXPECT_TRUE(SkipDirByName(p)) << p;
  for (const char* p : kept) EXPECT_FALSE(SkipDirByName(p)) << p;
}

// The front end names every existing target the walk leaves out; a target
// it would walk must not be named.
TEST(WhyRootIsLeftOut, SystemFoldersAndKernelFileSystems) {
  using Why = RootLeftOut::Why;
  char tmpl[] = "/tmp/kx_filters_root_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  struct Case {
    std::string root;
    Why why;
    std::string folder;
  };
  // kSystemFolder carries the matched folder without its slash. Roots that pass the name check but
  // resolve into a kernel tree give kPseudoFileSystem, and a missing path gives kWalked.
  const Case cases[] = {
      {"/media/usb", Why::kSystemFolder, "/media"},
      {"/proc/1/fd", Why::kSystemFolder, "/proc"},
      {"/lost+found/x", Why::kSystemFolder, "/lost+found"},
      {"/sys/", Why::kSystemFolder, "/sys"},
      {"/dev/sda", Why::kSystemFolder, "/dev"},
      // Past the name filter, but the walk does not enter a kernel tree.
      {"/proc", Why::kPseudoFileSystem, ""},
      {"/./proc/1", Why::kPseudoFileSystem, ""},
      {"/sys", Why::kPseudoFileSystem, ""},
      {"/dev/shm", Why::kWalked, ""},
      {tmpl, Why::kWalked, ""},
      {"/", Why::kWalked, ""},
      {"/no/such/folder", Why::kWalked, ""},
  };
  for (const auto& c : cases) {
    const RootLeftOut got = WhyRootIsLeftOut(c.root);
    EXPECT_EQ(got.why, c.why) << c.root;
    EXPECT_EQ(got.folder, c.folder) << c.root;
  }
  rmdir(tmpl);
}

// The path is resolved first, so any spelling that reaches /proc counts. The /sys and /dev/shm
// checks run only where those folders exist on the host.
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
