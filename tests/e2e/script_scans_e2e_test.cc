// Script and archive scans through the kx executable: an external PHP
// decoder named by KXB_DECODER_PHP, encoded ASP pages and Java archives, in a
// web tree scanned by `kx scan`. The executable is copied into a temporary
// folder (the result database goes beside it) and run with the embedded
// rules; the test reads the result database as any SQLite client would.
//
// The rule set is the embedded one, so the fixtures are classic one-line
// webshells that every webshell rule set flags, and every check that the
// verdict came from decoding is made against a control that shows the raw
// file alone is not flagged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../decode/asp_test_util.h"
#include "base/base64.h"
#include "files.h"
#include "run_program.h"
#include "util/md5.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Env = kx::testing::Env;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using kx::testing::MakeZip;
using kx::testing::Outcome;
using kx::testing::ReadFile;

// A hang fails the test instead of the suite.
Outcome RunExe(const std::string& exe, const std::vector<std::string>& args, const Env& env, const std::string& cwd) {
  return kx::testing::RunProgram(exe, args, env, cwd, milliseconds(60000));
}

void WriteFile(const fs::path& path, const std::string& content,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  fs::permissions(path, perms);
}

// One stored black or suspicious result.
struct Row {
  std::string table;
  std::string path;
  std::string md5;
  int64_t size = -1;
  std::vector<std::string> matched;  // the matched bytes, decoded
};

struct Store {
  bool ok = false;
  std::vector<Row> rows;  // tbl_b, then tbl_s
  int64_t summaries = 0;
  const Row* Find(const std::string& path) const {
    for (const auto& r : rows) {
      if (r.path == path) return &r;
    }
    return nullptr;
  }
};

Store ReadStore(const fs::path& db_path) {
  Store s;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return s;
  }
  bool ok = true;
  for (const char* table : {"tbl_b", "tbl_s"}) {
    sqlite3_stmt* st = nullptr;
    std::string sql = std::string("SELECT filepath, md5hash, size, malicious_data FROM ") + table + " ORDER BY id";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ok = false;
      break;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto text = [&](int c) {
        const unsigned char* t = sqlite3_column_text(st, c);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
      };
      Row row{table, text(0), text(1), sqlite3_column_int64(st, 2), {}};
      auto matches = nlohmann::json::parse(text(3), nullptr, false);
      if (matches.is_array()) {
        for (const auto& m : matches) {
          if (!m.contains("Data") || !m["Data"].is_string()) continue;
          if (auto data = kx::Base64Decode(m["Data"].get<std::string>())) row.matched.push_back(*data);
        }
      }
      s.rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
  }
  sqlite3_stmt* st = nullptr;
  if (ok && sqlite3_prepare_v2(db, "SELECT count(*) FROM tbl_summary", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    s.summaries = sqlite3_column_int64(st, 0);
  } else {
    ok = false;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  s.ok = ok;
  return s;
}

// True when one of the row's matched strings occurs in `decoded` but not in
// `raw`: the verdict was taken on decoded text.
bool MatchedOnlyInDecodedText(const Row& row, const std::string& raw, const std::string& decoded) {
  for (const auto& m : row.matched) {
    if (!m.empty() && Has(decoded, m) && !Has(raw, m)) return true;
  }
  return false;
}

void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}

// A zip archive of stored entries, written byte by byte so that a test can
// set what zip writers refuse to (general purpose flags, names).
struct StoredEntry {
  std::string name;
  std::string data;
  uint16_t flags = 0;  // 0x800: the name is UTF-8
};
std::string StoredZip(const std::vector<StoredEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    const auto crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const auto offset = static_cast<uint32_t>(out.size());
    const auto size = static_cast<uint32_t>(e.data.size());
    const auto name_len = static_cast<uint32_t>(e.name.size());
    Put32(out, 0x04034b50);
    for (uint32_t v : {20u, uint32_t(e.flags), 0u, 0u, 0x21u}) Put16(out, v);  // version, flags, stored, time, date
    for (uint32_t v : {crc, size, size}) Put32(out, v);
    Put16(out, name_len);
    Put16(out, 0);
    out += e.name + e.data;
    Put32(central, 0x02014b50);
    for (uint32_t v : {(3u << 8) | 20u, 20u, uint32_t(e.flags), 0u, 0u, 0x21u}) Put16(central, v);
    for (uint32_t v : {crc, size, size}) Put32(central, v);
    for (uint32_t v : {name_len, 0u, 0u, 0u, 0u}) Put16(central, v);  // name, extra, comment, disk, attributes
    Put32(central, 0100644u << 16);
    Put32(central, offset);
    central += e.name;
  }
  const auto cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  for (uint32_t v : {0u, 0u, uint32_t(entries.size()), uint32_t(entries.size())}) Put16(out, v);
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, cd_offset);
  Put16(out, 0);
  return out;
}

constexpr char kEvalLine[] = "@eval($_POST['cmd']);";
constexpr char kEvalShell[] = "<?php @eval($_POST['cmd']);?>\n";
constexpr char kHarmlessPhp[] = "<?php\n// front page\necho 'hello ' . htmlspecialchars('world');\n";
constexpr char kJspShell[] =
    "<%@ page import=\"java.io.*\" %>\n"
    "<% Process p = Runtime.getRuntime().exec(request.getParameter(\"cmd\")); %>\n";

class ScriptScansE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kx-e2e-scripts-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    for (const char* d : {"app", "www", "work", "tmp", "tools"}) fs::create_directories(dir_ / d);
    exe_ = (dir_ / "app" / "kx").string();
    fs::copy_file(KX_BINARY, exe_);
    fs::permissions(exe_, fs::perms::owner_all);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // English, every remote service refused at once on 127.0.0.1, and a
  // temporary folder of our own.
  Env BaseEnv() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"LANG", "C"},
            {"KX_LANG", "en-US"},
            {"KX_CLOUD_DOMAIN", "https://127.0.0.1:9"},
            {"KX_COUNTRY_LOOKUP_URL", "http://127.0.0.1:9"},
            {"TMPDIR", (dir_ / "tmp").string()}};
  }

  // Scans the web tree; skips the test while the scan command is missing.
  Outcome Scan(const Env& extra = {}) {
    Env env = BaseEnv();
    for (const auto& [k, v] : extra) env[k] = v;
    fs::remove(dir_ / "app" / "data.db");
    Outcome r = RunExe(exe_, {"scan", www()}, env, (dir_ / "work").string());
    if (Has(r.err, "scan engine is not available")) {
      unavailable_ = true;
      return r;
    }
    EXPECT_EQ(r.status, 0) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    return r;
  }
  Store Results() const { return ReadStore(dir_ / "app" / "data.db"); }
  std::string www() const { return (dir_ / "www").string(); }
  std::string InWww(const std::string& name) const { return www() + "/" + name; }

  // A stand-in for the external PHP decoder: logs its argument, then runs
  // `body`.
  std::string Decoder(const std::string& body) const {
    fs::path script = dir_ / "tools" / "decoder.sh";
    WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir_ / "tools" / "calls.log").string() + "'\n" + body,
              fs::perms::owner_all);
    return script.string();
  }
  std::vector<std::string> DecoderCalls() const {
    std::vector<std::string> calls;
    std::istringstream in(ReadFile((dir_ / "tools" / "calls.log").string()));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

  fs::path dir_;
  std::string exe_;
  bool unavailable_ = false;
};

#define SKIP_IF_UNAVAILABLE()                                                        \
  if (unavailable_)                                                                  \
  GTEST_SKIP() << "`kx scan` reports that the scan engine is not available in this " \
                  "build; these cases run once the scan command is wired in"

TEST_F(ScriptScansE2E, ExternalPhpDecoderOutputIsScanned) {
  WriteFile(dir_ / "www" / "index.php", kHarmlessPhp);
  WriteFile(dir_ / "www" / "notes.txt", "nothing here\n");

  // Control: the file alone is not flagged.
  Scan();
  SKIP_IF_UNAVAILABLE();
  Store plain = Results();
  ASSERT_TRUE(plain.ok);
  ASSERT_EQ(plain.Find(InWww("index.php")), nullptr) << "the rule set flags the harmless file by itself";

  std::string decoder = Decoder(std::string("printf '%s\\n' \"") + "@eval(\\$_POST['cmd']);" + "\"\n");
  Scan({{"KXB_DECODER_PHP", decoder}});
  Store decoded = Results();
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.summaries, 1);
  const Row* row = decoded.Find(InWww("index.php"));
  ASSERT_NE(row, nullptr) << "no black or suspicious row for the decoded file";
  EXPECT_EQ(row->md5, kx::Md5Hex(kHarmlessPhp));
  EXPECT_EQ(row->size, static_cast<int64_t>(sizeof kHarmlessPhp - 1));
  EXPECT_TRUE(MatchedOnlyInDecodedText(*row, kHarmlessPhp, kEvalLine));
  // Only PHP files go to the decoder, by absolute path.
  EXPECT_EQ(DecoderCalls(), std::vector<std::string>{InWww("index.php")});
  EXPECT_EQ(decoded.Find(InWww("notes.txt")), nullptr);
}

TEST_F(ScriptScansE2E, EncodedAspWebshellIsFoundByItsPlainForm) {
  const std::string plain = "Execute(Request(\"cmd\"))";
  const std::string encoded = "<%@ LANGUAGE = \"VBScript.Encode\" %>\r\n<%" + kx::asptest::Block(plain) + "%>\r\n";
  ASSERT_FALSE(Has(encoded, "Request"));
  WriteFile(dir_ / "www" / "shell.asp", encoded);
  // Control: the same bytes under a name that is not decoded.
  WriteFile(dir_ / "www" / "shell-copy.txt", encoded);
  std::string sample = std::string(KX_CORPUS_DIR) + "/webshells/asp/asp/vbencode-bypass.asp";
  std::string sample_bytes = ReadFile(sample);
  if (!sample_bytes.empty()) WriteFile(dir_ / "www" / "corpus.asp", sample_bytes);

  // Control: the plain form, which the rule set must flag for this test to
  // show anything.
  WriteFile(dir_ / "www" / "plain-shell.asp", "<%" + plain + "%>\r\n");

  Scan();
  SKIP_IF_UNAVAILABLE();
  Store s = Results();
  ASSERT_TRUE(s.ok);
  if (!s.Find(InWww("plain-shell.asp"))) {
    GTEST_SKIP() << "the embedded rules do not flag the plain ASP webshell " << plain;
  }
  EXPECT_EQ(s.Find(InWww("shell-copy.txt")), nullptr) << "the rule set flags the encoded bytes by themselves";
  const Row* row = s.Find(InWww("shell.asp"));
  ASSERT_NE(row, nullptr) << "the encoded webshell was not found";
  EXPECT_EQ(row->md5, kx::Md5Hex(encoded));
  EXPECT_EQ(row->size, static_cast<int64_t>(encoded.size()));
  kx::AspOptions opt;
  opt.codePage = 936;
  const std::string decoded = kx::asptest::Decode(encoded, opt).out;
  ASSERT_TRUE(Has(decoded, plain));
  EXPECT_TRUE(MatchedOnlyInDecodedText(*row, encoded, decoded));
  if (!sample_bytes.empty()) {
    const Row* corpus = s.Find(InWww("corpus.asp"));
    ASSERT_NE(corpus, nullptr) << "the encoded corpus sample was not found";
    EXPECT_EQ(corpus->md5, kx::Md5Hex(sample_bytes));
    EXPECT_EQ(corpus->size, static_cast<int64_t>(sample_bytes.size()));
  }
}

TEST_F(ScriptScansE2E, JavaArchiveIsReportedUnderItsOwnPath) {
  MakeZip(dir_ / "www" / "app.war", {{"index.html", "<html>hello</html>\n"},
                                     {"WEB-INF/web.xml", "<web-app/>\n"},
                                     {"WEB-INF/jsp/cmd.jsp", kJspShell}});
  MakeZip(dir_ / "www" / "clean.jar", {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}});
  // Control: the JSP file by itself, which the rule set must flag for this
  // test to show anything.
  WriteFile(dir_ / "www" / "plain-cmd.jsp", kJspShell);
  Scan();
  SKIP_IF_UNAVAILABLE();
  Store s = Results();
  ASSERT_TRUE(s.ok);
  if (!s.Find(InWww("plain-cmd.jsp"))) GTEST_SKIP() << "the embedded rules do not flag the plain JSP webshell";
  const Row* row = s.Find(InWww("app.war"));
  ASSERT_NE(row, nullptr) << "the archive's webshell was not reported";
  // The entry's digest and size, under the archive's path.
  EXPECT_EQ(row->md5, kx::Md5Hex(kJspShell));
  EXPECT_EQ(row->size, static_cast<int64_t>(sizeof kJspShell - 1));
  EXPECT_EQ(s.Find(InWww("clean.jar")), nullptr);
  EXPECT_EQ(s.rows.size(), 2u);
  // Nothing extracted is left behind.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(ScriptScansE2E, BrokenJarDoesNotStopTheScan) {
  WriteFile(dir_ / "www" / "a-broken.jar", "PK\x03\x04 this is not really a zip archive\n");
  WriteFile(dir_ / "www" / "b-empty.ear", "");
  WriteFile(dir_ / "www" / "c-shell.php", kEvalShell);
  Outcome r = Scan();
  SKIP_IF_UNAVAILABLE();
  EXPECT_EQ(r.status, 0);
  Store s = Results();
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.summaries, 1);
  EXPECT_EQ(s.Find(InWww("a-broken.jar")), nullptr);
  EXPECT_EQ(s.Find(InWww("b-empty.ear")), nullptr);
  // The walk went on past the archives.
  EXPECT_NE(s.Find(InWww("c-shell.php")), nullptr);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(ScriptScansE2E, HangingPhpDecoderCostsAtMostItsDeadlinePerFile) {
  // The decoder prints a webshell line and then hangs: what it printed
  // before the kill must not count, and the plain scan still runs.
  std::string decoder = Decoder(std::string("printf '%s\\n' \"") + "@eval(\\$_POST['cmd']);" + "\"\nsleep 30\n");
  WriteFile(dir_ / "www" / "a-shell.php", kEvalShell);
  WriteFile(dir_ / "www" / "b-harmless.php", kHarmlessPhp);
  Outcome r = Scan({{"KXB_DECODER_PHP", decoder}});
  SKIP_IF_UNAVAILABLE();
  EXPECT_GE(r.took, milliseconds(2 * 3000 - 200));
  EXPECT_LT(r.took, milliseconds(2 * 3000 + 4000));
  Store s = Results();
  ASSERT_TRUE(s.ok);
  EXPECT_NE(s.Find(InWww("a-shell.php")), nullptr);
  EXPECT_EQ(s.Find(InWww("b-harmless.php")), nullptr);
  EXPECT_EQ(DecoderCalls().size(), 2u);
}

TEST_F(ScriptScansE2E, JavaArchivesLibzipRefusesAreScannedAndNoneIsMissedInSilence) {
  // Both run under Java: a name with a control character under the UTF-8
  // flag, and a launcher script in front of the archive.
  WriteFile(dir_ / "www" / "control.war",
            StoredZip({{"a\x01.txt", "x", 0x800}, {"WEB-INF/cmd.jsp", kJspShell, 0x800}}));
  WriteFile(dir_ / "www" / "launcher.jar",
            "#!/bin/sh\nexec java -jar \"$0\" \"$@\"\n" +
                StoredZip({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}, {"cmd.jsp", kJspShell}}));
  // No zip at all, and a zip that breaks off: named and counted.
  WriteFile(dir_ / "www" / "text.jar", kJspShell);
  const std::string whole = StoredZip({{"cmd.jsp", kJspShell}});
  WriteFile(dir_ / "www" / "cut.war", whole.substr(0, whole.size() / 2));
  // Control: the JSP file by itself.
  WriteFile(dir_ / "www" / "plain-cmd.jsp", kJspShell);
  Outcome r = Scan();
  SKIP_IF_UNAVAILABLE();
  Store s = Results();
  ASSERT_TRUE(s.ok);
  if (!s.Find(InWww("plain-cmd.jsp"))) GTEST_SKIP() << "the embedded rules do not flag the plain JSP webshell";
  for (const char* name : {"control.war", "launcher.jar"}) {
    SCOPED_TRACE(name);
    const Row* row = s.Find(InWww(name));
    ASSERT_NE(row, nullptr) << "the archive's webshell was not reported\n" << r.out << r.err;
    EXPECT_EQ(row->md5, kx::Md5Hex(kJspShell));
  }
  EXPECT_TRUE(Has(r.out, "[!] 1 .jar/.war/.ear files are not zip archives and were not scanned, see the log")) << r.out;
  EXPECT_TRUE(Has(r.out, "[!] 1 files or folders could not be read, see the log for each one")) << r.out;
  EXPECT_TRUE(Has(r.err, "not a zip archive, nothing in it was scanned: " + InWww("text.jar"))) << r.err;
  EXPECT_TRUE(Has(r.err, "cannot read " + InWww("cut.war"))) << r.err;
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(ScriptScansE2E, TenGiBOfHolesAreScannedInPartAndFast) {
  // A shell in the only data of a 10 GiB sparse file, in the middle.
  const fs::path big = dir_ / "www" / "upload.bin";
  const int64_t size = int64_t(10) << 30;
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    const std::string shell = kEvalShell;
    ASSERT_EQ(::pwrite(fd, shell.data(), shell.size(), size / 2), static_cast<ssize_t>(shell.size()));
    const bool holes = ::lseek(fd, 0, SEEK_HOLE) < size;
    ::close(fd);
    if (!holes) GTEST_SKIP() << "the temporary folder reports no holes";
  }
  Outcome r = Scan();
  SKIP_IF_UNAVAILABLE();
  // Read whole, it took about a minute.
  EXPECT_LT(r.took, milliseconds(20000));
  Store s = Results();
  ASSERT_TRUE(s.ok);
  const Row* row = s.Find(big.string());
  ASSERT_NE(row, nullptr) << r.out << r.err;
  EXPECT_EQ(row->md5, "");
  EXPECT_EQ(row->size, size);
  EXPECT_TRUE(Has(r.out, "[!] 1 files over 64 MiB were scanned in part (first and last 16 MiB, data of sparse files)"))
      << r.out;
  EXPECT_TRUE(Has(r.err, big.string() + ": " + std::to_string(size) + " bytes, too large to read whole")) << r.err;
}

}  // namespace
