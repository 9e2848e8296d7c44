// Which targets a scan walks, over the real executable: a web root that
// holds kx itself is scanned except for kx's own files, and a target the
// walk leaves out (a system folder, a kernel file system) is named and fails
// the scan instead of passing as clean.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kx_layout.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using kx::testing::Env;
using kx::testing::Outcome;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The stored rows' file names and the summary's file count; a missing
// database gives no rows and -1.
struct Stored {
  std::vector<std::string> files;
  int64_t counted = -1;
};

Stored ReadStored(const fs::path& db_path) {
  Stored s;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT filepath FROM tbl_b UNION ALL SELECT filepath FROM tbl_s ORDER BY 1", -1, &st,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        s.files.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
    }
    sqlite3_finalize(st);
    if (sqlite3_prepare_v2(db, "SELECT fcount FROM tbl_summary", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      s.counted = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return s;
}

void WriteShell(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "<?php @eval($_POST['cmd']);?>\n";
}

class ScanTargets : public ::testing::Test {
 protected:
  Outcome Kx(const std::vector<std::string>& args, const fs::path& cwd) {
    return kx::testing::RunProgram(layout_.exe(), args, kx::testing::KxLayout::OfflineEnv(), cwd.string());
  }

  kx::testing::KxLayout layout_{KX_BINARY, "kx-targets"};
  const fs::path& dir_ = layout_.dir();
  const fs::path app_ = dir_ / "app";
};

// `cp kx /var/www/html/ && /var/www/html/kx scan /var/www/html`: the web
// root is scanned. Only the files kx works with are left out (its
// executable, database, configuration, report and, started there, its
// verdict cache), also on the second run when they all exist and hold the
// texts of the webshells found; a file that only carries the name of one of
// them is scanned.
TEST_F(ScanTargets, AWebRootThatHoldsKxIsScannedButNotKxsOwnFiles) {
  WriteShell(app_ / "shell.php");
  WriteShell(app_ / "upload" / "data.db");
  const std::vector<std::string> want = {(app_ / "shell.php").string(), (app_ / "upload" / "data.db").string()};
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    Outcome r = Kx({"scan", app_.string()}, app_);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(Has(r.out, "congratulations")) << r.out;
    const Stored s = ReadStored(app_ / "data.db");
    EXPECT_EQ(s.files, want);
    EXPECT_EQ(s.counted, 2) << "kx's own files are neither scanned nor counted";
    EXPECT_TRUE(Has(r.err, "[yscan] not scanned, a file this scan uses itself: " + layout_.exe() + "\n")) << r.err;
  }
  EXPECT_TRUE(fs::exists(app_ / "result.csv"));
  EXPECT_TRUE(fs::exists(app_ / "kx.yml"));
  EXPECT_TRUE(fs::exists(app_ / "cache.db"));
}

// A target under a folder kx never walks is named with the reason, the
// other targets are scanned, and the scan ends with status 1, as for a
// missing target.
TEST_F(ScanTargets, TargetsTheWalkLeavesOutAreNamedAndFailTheScan) {
  const fs::path www = dir_ / "www";
  WriteShell(www / "a.php");
  struct Case {
    std::string target;
    std::string told;
  };
  std::vector<Case> cases = {
      // The web root itself, reached through /proc.
      {"/proc/self/root" + www.string(), "/proc is a system folder that kx never walks"},
      {"/dev/", "/dev is a system folder that kx never walks"},
      {"/proc", "it is on a kernel file system that kx never walks"},
  };
  struct stat st;
  if (::stat("/media", &st) == 0 && S_ISDIR(st.st_mode)) {
    cases.push_back({"/media/", "/media is a system folder that kx never walks"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Outcome r = Kx({"scan", www.string(), c.target}, dir_ / "work");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "[!] target " + c.target + " is not scanned: " + c.told + "\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "[!] 1 target(s) could not be scanned\n")) << r.out;
    EXPECT_TRUE(Has(r.err, "[WARN] [main:scan] target " + c.target + ": ")) << r.err;
    const Stored s = ReadStored(app_ / "data.db");
    EXPECT_EQ(s.files, std::vector<std::string>{(www / "a.php").string()}) << "the other target is scanned";
  }
}

}  // namespace
