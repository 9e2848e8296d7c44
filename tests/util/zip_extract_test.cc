#include "util/zip_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "util/paths.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  std::string data;
  std::optional<uint32_t> unix_mode;  // full st_mode, type bits included
  bool store = false;                 // no compression
};

// Writes a zip with libzip; entries whose name ends in "/" are folders.
void MakeZip(const std::string& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr) << err;
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (!e.name.empty() && e.name.back() == '/') {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      ASSERT_NE(src, nullptr);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (idx < 0) zip_source_free(src);
    }
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    if (e.unix_mode) {
      ASSERT_EQ(zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16), 0);
    }
    if (e.store) {
      ASSERT_EQ(zip_set_file_compression(za, idx, ZIP_CM_STORE, 0), 0);
    }
  }
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

// A hand-made archive of stored entries whose declared sizes we choose
// freely, including ones no real data could back.
struct RawEntry {
  std::string name;
  std::string data;       // stored bytes
  uint64_t declared = 0;  // uncompressed size written in the headers
};

void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}
void Put64(std::string& s, uint64_t v) {
  Put32(s, static_cast<uint32_t>(v));
  Put32(s, static_cast<uint32_t>(v >> 32));
}

void MakeRawZip(const std::string& path, const std::vector<RawEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const bool big = e.declared >= 0xFFFFFFFFull;
    std::string extra;
    if (big) {  // zip64 extended information: original size, then compressed size
      Put16(extra, 0x0001);
      Put16(extra, 16);
      Put64(extra, e.declared);
      Put64(extra, e.data.size());
    }
    const uint32_t usize32 = big ? 0xFFFFFFFFu : static_cast<uint32_t>(e.declared);
    const uint32_t csize32 = big ? 0xFFFFFFFFu : static_cast<uint32_t>(e.data.size());
    const uint32_t offset = static_cast<uint32_t>(out.size());

    Put32(out, 0x04034b50);
    Put16(out, big ? 45 : 20);
    Put16(out, 0);  // flags
    Put16(out, 0);  // stored
    Put16(out, 0);
    Put16(out, 0x21);  // time, date
    Put32(out, crc);
    Put32(out, csize32);
    Put32(out, usize32);
    Put16(out, static_cast<uint32_t>(e.name.size()));
    Put16(out, static_cast<uint32_t>(extra.size()));
    out += e.name + extra + e.data;

    Put32(central, 0x02014b50);
    Put16(central, (3u << 8) | 45);
    Put16(central, big ? 45 : 20);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0x21);
    Put32(central, crc);
    Put32(central, csize32);
    Put32(central, usize32);
    Put16(central, static_cast<uint32_t>(e.name.size()));
    Put16(central, static_cast<uint32_t>(extra.size()));
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    Put32(central, 0100644u << 16);
    Put32(central, offset);
    central += e.name + extra;
  }
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, cd_offset);
  Put16(out, 0);
  std::ofstream(path, std::ios::binary) << out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ScanZipTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx_zip_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    base_ = root_ + "/base/inner";
    fs::create_directories(base_);
    zip_ = root_ + "/a.war";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs ScanZip over base_, recording every extracted path and its content.
  Error Scan(uint64_t limit = 0, Error fail_with = {}) {
    seen_.clear();
    return ScanZip(zip_, base_, limit, [&](const std::string& path) -> Error {
      Seen s{path, ReadAll(path), {}};
      EXPECT_EQ(lstat(path.c_str(), &s.st), 0) << path;
      seen_.push_back(s);
      return fail_with;
    });
  }

  // The base folder must be back to empty: the temporary folder is gone.
  void ExpectBaseEmpty() { EXPECT_TRUE(fs::is_empty(base_)) << "temporary folder left behind in " << base_; }

  struct Seen {
    std::string path;
    std::string content;
    struct stat st;
  };
  std::string root_, base_, zip_;
  std::vector<Seen> seen_;
};

TEST_F(ScanZipTest, ExtractsEachFileIntoAPrivateFolderAndCleansUp) {
  MakeZip(zip_, {{"index.jsp", "<% out.print(1); %>", {}, false},
                 {"WEB-INF/", "", {}, false},
                 {"WEB-INF/classes/A.class", std::string(5000, 'x'), {}, false}});
  ASSERT_FALSE(Scan());
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].content, "<% out.print(1); %>");
  EXPECT_EQ(seen_[1].content, std::string(5000, 'x'));

  const std::string folder = seen_[0].path.substr(0, seen_[0].path.size() - std::string("/index.jsp").size());
  EXPECT_EQ(folder.rfind(base_ + "/szipproc_", 0), 0u) << folder;
  EXPECT_EQ(seen_[1].path, folder + "/WEB-INF/classes/A.class");
  // Each file is removed right after its callback.
  EXPECT_FALSE(PathExists(seen_[0].path));
  ExpectBaseEmpty();
}

TEST_F(ScanZipTest, EmptyBaseUsesTheSystemTemporaryFolder) {
  MakeZip(zip_, {{"a.txt", "a", {}, false}});
  const char* old = getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", base_.c_str(), 1);
  std::vector<std::string> paths;
  Error err = ScanZip(zip_, "", 0, [&](const std::string& p) -> Error {
    paths.push_back(p);
    return {};
  });
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].rfind(base_ + "/szipproc_", 0), 0u) << paths[0];
  ExpectBaseEmpty();
}

TEST_F(ScanZipTest, EntryNamesNeverLeaveTheFolder) {
  struct Case {
    const char* name;
    const char* want_suffix;  // nullptr: a fresh "clean_" name in the folder
  };
  const Case cases[] = {
      {"../x", nullptr},
      {"../../../../../../../../etc/kx_escape", nullptr},
      {"a/../../y", nullptr},
      {"/abs/z.jsp", "/abs/z.jsp"},
      {"//abs2//./w.jsp", "/abs2/w.jsp"},
      {"ok/../fine.jsp", "/fine.jsp"},
      {".", nullptr},
  };
  std::vector<Entry> entries;
  for (const auto& c : cases) entries.push_back({c.name, c.name, {}, false});
  MakeZip(zip_, entries);

  ASSERT_FALSE(Scan());
  ASSERT_EQ(seen_.size(), std::size(cases));
  const std::string folder = base_ + "/szipproc_";
  for (size_t i = 0; i < seen_.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string& p = seen_[i].path;
    EXPECT_EQ(seen_[i].content, cases[i].name) << "the callback must see the entry's data";
    ASSERT_EQ(p.rfind(folder, 0), 0u) << p;
    const std::string tmp = p.substr(0, p.find('/', folder.size()));
    EXPECT_TRUE(IsPathWithin(p, tmp) && p != tmp) << p;
    if (cases[i].want_suffix) {
      EXPECT_EQ(p, tmp + cases[i].want_suffix);
    } else {
      EXPECT_EQ(p.substr(tmp.size()).rfind("/clean_", 0), 0u) << p;
    }
  }
  // Nothing was written beside or above the extraction folder.
  EXPECT_FALSE(PathExists(base_ + "/x"));
  EXPECT_FALSE(PathExists(root_ + "/base/y"));
  EXPECT_FALSE(PathExists("/etc/kx_escape"));
  ExpectBaseEmpty();
}

TEST_F(ScanZipTest, EntryModesAreMasked) {
  MakeZip(zip_, {{"d/", "", S_IFDIR | 02777, false},
                 {"d/setuid.sh", "#!/bin/sh\n", S_IFREG | 04755, false},
                 {"sticky", "s", S_IFREG | 01777, false},
                 {"unreadable", "u", S_IFREG | 0000, false}});
  ASSERT_FALSE(Scan());
  ASSERT_EQ(seen_.size(), 3u);
  for (const auto& s : seen_) {
    SCOPED_TRACE(s.path);
    EXPECT_TRUE(S_ISREG(s.st.st_mode));
    EXPECT_EQ(s.st.st_mode & 07000, 0u) << std::oct << s.st.st_mode;
    EXPECT_EQ(s.st.st_mode & 0600, 0600u) << std::oct << s.st.st_mode;
  }
  EXPECT_EQ(seen_[0].st.st_mode & 0777, 0755u);  // plain permission bits kept
  EXPECT_EQ(seen_[2].content, "u");
  ExpectBaseEmpty();
}

TEST_F(ScanZipTest, DirectoryEntryModeIsMasked) {
  MakeZip(zip_, {{"d/", "", S_IFDIR | 01000, false}, {"d/f", "f", {}, false}});
  std::vector<mode_t> dir_modes;
  Error err = ScanZip(zip_, base_, 0, [&](const std::string& p) -> Error {
    struct stat st;
    EXPECT_EQ(stat(p.substr(0, p.find_last_of('/')).c_str(), &st), 0);
    dir_modes.push_back(st.st_mode);
    return {};
  });
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(dir_modes.size(), 1u);
  EXPECT_EQ(dir_modes[0] & 07000, 0u) << std::oct << dir_modes[0];
  EXPECT_EQ(dir_modes[0] & 0700, 0700u) << std::oct << dir_modes[0];
}

TEST_F(ScanZipTest, LimitOnDeclaredTotal) {
  MakeZip(zip_, {{"a", "12345", {}, false}, {"b", "67890", {}, false}});
  ASSERT_FALSE(Scan(10)) << "a total equal to the limit passes";
  EXPECT_EQ(seen_.size(), 2u);

  Error err = Scan(9);
  EXPECT_TRUE(err == ErrZipOverLimit()) << err.Text();
  EXPECT_EQ(err.Text(), "ZIP UNCOMPRESS OVERLIMIT");
  EXPECT_TRUE(seen_.empty()) << "nothing may be extracted over the limit";
  ExpectBaseEmpty();
}

TEST_F(ScanZipTest, DefaultLimitIs64GiB) {
  // Declared sizes only; there is no data behind them.
  MakeRawZip(zip_, {{"huge", "", kZipDefaultLimit + 1}});
  Error err = Scan(0);
  EXPECT_TRUE(err == ErrZipOverLimit()) << err.Text();
  EXPECT_TRUE(seen_.empty());

  MakeRawZip(zip_, {{"huge", "", kZipDefaultLimit}});
  err = Scan(0);
  EXPECT_TRUE(err) << "the entry has no data, so its extraction must fail";
  EXPECT_FALSE(err == ErrZipOverLimit()) << "exactly 64 GiB is within the limit";
  EXPECT_TRUE(seen_.empty());
  ExpectBaseEmpty();
}

TEST_F(ScanZipTest, DeclaredSizesSaturateInsteadOfWrapping) {
  const uint64_t half = uint64_t(1) << 63;
  MakeRawZip(zip_, {{"a", "", half}, {"b", "", half}});  // sums to 2^64, i.e. 0 when wrapped
  int zerr = 0;
  zip_t* za = zip_open(zip_.c_str(), ZIP_RDONLY, &zerr);
  ASSERT_NE(za, nullptr) << zerr;
  EXPECT_EQ(ZipSize(za), std::numeric_limits<uint64_t>::max());
  zip_discard(za);

  Error err = Scan(std::numeric_limits<uint64_t>::max() - 1);
  EXPECT_TRUE(err == ErrZipOverLimit()) << err.Text();
  EXPECT_TRUE(seen_.empty());
}

TEST_F(ScanZipTest, DataLongerThanDeclaredIsRejected) {
  MakeRawZip(zip_, {{"liar.jsp", "0123456789", 5}});
  Error err = Scan();
  EXPECT_TRUE(err);
  EXPECT_FALSE(err == ErrZipOverLimit());
  EXPECT_TRUE(seen_.empty());
  ExpectBaseEmpty();
}

TEST_F(ScanZipTest, ChecksumMismatchRemovesThePartialFile) {
  const std::string payload = "PAYLOAD-" + std::string(100, 'p');
  MakeZip(zip_, {{"ok", "fine", {}, true}, {"bad", payload, {}, true}});
  std::string bytes = ReadAll(zip_);
  size_t at = bytes.find(payload);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 3] ^= 0x20;
  std::ofstream(zip_, std::ios::binary | std::ios::trunc) << bytes;

  Error err = Scan();
  EXPECT_TRUE(err);
  ASSERT_EQ(seen_.size(), 1u) << "entries before the damaged one are still scanned";
  EXPECT_EQ(seen_[0].content, "fine");
  ExpectBaseEmpty();
}

TEST_F(ScanZipTest, CallbackErrorStopsTheWalkAndIsReturnedAsIs) {
  MakeZip(zip_, {{"a", "1", {}, false}, {"b", "2", {}, false}});
  const Error black = Error::New("black entry");
  Error err = Scan(0, black);
  EXPECT_TRUE(err == black);
  EXPECT_EQ(seen_.size(), 1u);
  ExpectBaseEmpty();
}

TEST_F(ScanZipTest, UnopenableInputs) {
  {
    std::ofstream(zip_, std::ios::binary) << "<?php echo 'not a zip'; ?>\n" << std::string(200, 'z');
    Error err = Scan();
    EXPECT_TRUE(err);
    EXPECT_FALSE(err == ErrZipOverLimit());
    EXPECT_NE(err.Text().find(zip_), std::string::npos) << err.Text();
  }
  {
    zip_ = root_ + "/missing.war";
    EXPECT_TRUE(Scan());
  }
  {
    // A FIFO (no writer) must be refused at once, not block the scan.
    zip_ = root_ + "/fifo.war";
    ASSERT_EQ(::mkfifo(zip_.c_str(), 0600), 0);
    EXPECT_TRUE(Scan());
    std::string link = root_ + "/link.war";
    ASSERT_EQ(::symlink(zip_.c_str(), link.c_str()), 0);
    zip_ = link;
    EXPECT_TRUE(Scan());
  }
  EXPECT_TRUE(seen_.empty());
  ExpectBaseEmpty();

  MakeZip(zip_ = root_ + "/ok.war", {{"a", "1", {}, false}});
  EXPECT_TRUE(ScanZip(zip_, root_ + "/no/such/base", 0, [](const std::string&) { return Error(); }));
}

TEST(CleanFileName, KeepsPathsInsideTheFolder) {
  char tmpl[] = "/tmp/kx_clean_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Case {
    std::string path;
    std::string want;  // empty: a fresh "clean_" name directly in dir
  };
  const Case cases[] = {
      {dir + "/a/b", dir + "/a/b"},
      {dir + "//a/./b/", dir + "/a/b"},
      {dir + "/a/../b", dir + "/b"},
      {dir + "/../x", ""},
      {dir + "/a/../../x", ""},
      {dir, ""},
      {dir + "/.", ""},
      {dir + "2/sibling", ""},  // shares the folder's text but not its path
      {"/etc/passwd", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string got = CleanFileName(dir, c.path);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(got.rfind(dir + "/clean_", 0), 0u) << got;
      EXPECT_EQ(got.find('/', dir.size() + 1), std::string::npos) << got;
      EXPECT_FALSE(PathExists(got)) << "the fresh name is not left as a file";
    }
  }
  // Without a usable folder the last element is kept, still inside it.
  EXPECT_EQ(CleanFileName("/no/such/dir", "/no/such/x/../../evil"), "/no/such/dir/evil");
  EXPECT_EQ(CleanFileName("/no/such/dir", "/no/such/dir/.."), "/no/such/dir/such");
  EXPECT_EQ(CleanFileName("/no/such/dir", "/"), "/no/such/dir/clean_entry");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kx
