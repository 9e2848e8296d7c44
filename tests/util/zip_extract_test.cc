#include "util/zip_extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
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
  uint16_t flags = 0;     // general purpose bits (0x800: the name is UTF-8)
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
    Put16(out, e.flags);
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
    Put16(central, e.flags);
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

// Puts a launcher script in front of the archive at `path`, as self-running
// jars have; the archive's own offsets are left as they were.
void PrependLauncher(const std::string& path) {
  const std::string bytes = ReadAll(path);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\nexec java -jar \"$0\" \"$@\"\n" << bytes;
}

// Whether libzip opens the archive at `path` (the second reader is for those
// it does not).
bool LibzipOpens(const std::string& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (za) zip_discard(za);
  return za != nullptr;
}

// The bytes behind a descriptor, read with pread.
std::string ReadFd(int fd) {
  std::string out;
  char buf[8192];
  for (off_t off = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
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
    SetLogCapture(&log_);
  }
  void TearDown() override {
    SetLogCapture(nullptr);
    fs::remove_all(root_);
  }

  // Runs ScanZip over base_, recording every entry handed on.
  Error Scan(uint64_t limit = 0, Error fail_with = {}) {
    ZipLimits limits;
    if (limit) limits.total = limit;
    return ScanWith(limits, fail_with);
  }
  Error ScanWith(const ZipLimits& limits, Error fail_with = {}) {
    seen_.clear();
    log_.clear();
    int fd = ::open(zip_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::New("test: cannot open the archive");
    Error err = ScanZip(fd, zip_, base_, limits, [&](int efd, const std::string& name) -> Error {
      struct stat st {};
      EXPECT_EQ(fstat(efd, &st), 0);
      EXPECT_EQ(st.st_nlink, 0u) << name << ": an extracted entry must have no name on disk";
      EXPECT_TRUE(fs::is_empty(base_)) << name;
      seen_.push_back({name, ReadFd(efd)});
      return fail_with;
    });
    ::close(fd);
    return err;
  }

  // Nothing extracted is ever left in the base folder.
  void ExpectBaseEmpty() { EXPECT_TRUE(fs::is_empty(base_)) << "something left behind in " << base_; }

  struct Seen {
    std::string name;
    std::string content;
  };
  std::string root_, base_, zip_, log_;
  std::vector<Seen> seen_;
};

TEST_F(ScanZipTest, HandsEachFileEntryOnAsAnUnlinkedFile) {
  MakeZip(zip_, {{"index.jsp", "<% out.print(1); %>", {}, false},
                 {"WEB-INF/", "", {}, false},
                 {"WEB-INF/classes/A.class", std::string(5000, 'x'), {}, false},
                 {"../../escape.jsp", "e", {}, false}});
  ASSERT_FALSE(Scan());
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[0].name, "index.jsp");
  EXPECT_EQ(seen_[0].content, "<% out.print(1); %>");
  EXPECT_EQ(seen_[1].name, "WEB-INF/classes/A.class");
  EXPECT_EQ(seen_[1].content, std::string(5000, 'x'));
  // A name is only a name: nothing is ever written by it.
  EXPECT_EQ(seen_[2].name, "../../escape.jsp");
  EXPECT_FALSE(PathExists(root_ + "/escape.jsp"));
  ExpectBaseEmpty();
}

TEST_F(ScanZipTest, EmptyBaseUsesTheSystemTemporaryFolder) {
  MakeZip(zip_, {{"a.txt", "a", {}, false}});
  const char* old = getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", base_.c_str(), 1);
  bool in_base = false;
  Error err = ScanZip(zip_, "", 0, [&](int fd, const std::string&) -> Error {
    struct stat tmp {
    }, base{};
    in_base = fstat(fd, &tmp) == 0 && stat(base_.c_str(), &base) == 0 && tmp.st_dev == base.st_dev;
    return {};
  });
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(in_base);
  ExpectBaseEmpty();
}

TEST_F(ScanZipTest, BadEntriesAreSkippedAndLoggedTheRestIsScanned) {
  // Each case: one bad entry between two good ones. The good ones must both
  // be scanned, the bad one must not, and the log must name it.
  const std::string good1 = "first", good2 = "<% shell %>";
  struct Case {
    const char* name;
    std::function<void()> make;
    ZipLimits limits;
  };
  ZipLimits small;
  small.entry = 1000;
  ZipLimits ratio;
  ratio.ratio_floor = 0;
  const Case cases[] = {
      {"checksum mismatch",
       [&] {
         const std::string payload = "PAYLOAD-" + std::string(100, 'p');
         MakeZip(zip_, {{"a", good1, {}, true}, {"bad", payload, {}, true}, {"z", good2, {}, true}});
         std::string bytes = ReadAll(zip_);
         bytes[bytes.find(payload) + 3] ^= 0x20;
         std::ofstream(zip_, std::ios::binary | std::ios::trunc) << bytes;
       },
       {}},
      {"more data than declared",
       [&] {
         MakeRawZip(zip_, {{"a", good1, good1.size()}, {"bad", "0123456789", 5}, {"z", good2, good2.size()}});
       },
       {}},
      {"less data than declared",
       [&] {
         MakeRawZip(zip_, {{"a", good1, good1.size()}, {"bad", "01234", 10}, {"z", good2, good2.size()}});
       },
       {}},
      {"declared size far over every bound",
       [&] {
         MakeRawZip(zip_, {{"a", good1, good1.size()}, {"bad", "", uint64_t(1) << 62}, {"z", good2, good2.size()}});
       },
       {}},
      {"entry over the per-entry bound",
       [&] {
         MakeZip(zip_, {{"a", good1, {}, false}, {"bad", std::string(5000, 'b'), {}, false}, {"z", good2, {}, false}});
       },
       small},
      {"compression ratio bomb",
       [&] {
         MakeZip(zip_, {{"a", good1, {}, true}, {"bad", std::string(200000, '\0'), {}, false}, {"z", good2, {}, true}});
       },
       ratio},
  };
  // With a launcher in front, libzip refuses the archive and the second
  // reader must hold it to the same checks and bounds.
  for (const bool launcher : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (launcher ? ", second reader" : ""));
      c.make();
      if (launcher) {
        PrependLauncher(zip_);
        ASSERT_FALSE(LibzipOpens(zip_));
      }
      Error err = ScanWith(c.limits);
      EXPECT_FALSE(err) << err.Text();
      ASSERT_EQ(seen_.size(), 2u) << log_;
      EXPECT_EQ(seen_[0].content, good1);
      EXPECT_EQ(seen_[1].content, good2);
      EXPECT_NE(log_.find("skipped entry bad"), std::string::npos) << log_;
      EXPECT_EQ(log_.find("second reader") != std::string::npos, launcher) << log_;
      ExpectBaseEmpty();
    }
  }
}

TEST_F(ScanZipTest, ZipBombNeverWritesPastTheBounds) {
  for (const bool launcher : {false, true}) {
    SCOPED_TRACE(launcher ? "second reader" : "libzip");
    // 64 MiB of zeros deflate to about 64 KiB: past the ratio bound long
    // before the per-entry bound. It is not handed on, and the entry after
    // it is.
    MakeZip(zip_, {{"bomb", std::string(64 << 20, '\0'), {}, false}, {"shell.jsp", "<% x %>", {}, false}});
    if (launcher) PrependLauncher(zip_);
    ASSERT_FALSE(Scan());
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].name, "shell.jsp");
    EXPECT_NE(log_.find("skipped entry bomb"), std::string::npos) << log_;

    // The total bound: what fits is scanned, the rest skipped with one line.
    MakeZip(zip_, {{"a", "12345", {}, false}, {"b", "67890", {}, false}, {"c", "x", {}, false}});
    if (launcher) PrependLauncher(zip_);
    Error err = Scan(10);
    EXPECT_TRUE(err == ErrZipOverLimit()) << err.Text();
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_NE(log_.find("extraction limit of 10 bytes reached, 1 entries not scanned"), std::string::npos) << log_;
    EXPECT_EQ(log_.find("second reader") != std::string::npos, launcher) << log_;
    ExpectBaseEmpty();
  }
}

TEST_F(ScanZipTest, ArchivesJavaRunsButLibzipRefusesAreRead) {
  const std::string shell = "<% Runtime.getRuntime().exec(request.getParameter(\"c\")); %>";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string first;  // the first entry's name as handed on
  };
  const Case cases[] = {
      {"control character in a name marked UTF-8",
       [&] {
         MakeRawZip(zip_, {{"a\x01.txt", "x", 1, 0x800}, {"shell.jsp", shell, shell.size(), 0x800}});
       },
       "a\x01.txt"},
      {"launcher script in front",
       [&] {
         MakeZip(zip_,
                 {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n", {}, false}, {"shell.jsp", shell, {}, false}});
         PrependLauncher(zip_);
       },
       "META-INF/MANIFEST.MF"},
      {"both",
       [&] {
         MakeRawZip(zip_, {{"a\x1f.txt", "x", 1, 0x800}, {"shell.jsp", shell, shell.size(), 0x800}});
         PrependLauncher(zip_);
       },
       "a\x1f.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    ASSERT_FALSE(LibzipOpens(zip_)) << "the fixture no longer shows a refused archive";
    Error err = Scan();
    EXPECT_FALSE(err) << err.Text();
    ASSERT_EQ(seen_.size(), 2u) << log_;
    EXPECT_EQ(seen_[0].name, c.first);
    EXPECT_EQ(seen_[1].name, "shell.jsp");
    EXPECT_EQ(seen_[1].content, shell);
    EXPECT_NE(log_.find(zip_ + ": read with the second reader"), std::string::npos) << log_;
    ExpectBaseEmpty();
  }

  // Entries past the ratio floor that compress as text does are within the
  // ratio bound the second reader keeps as it goes.
  std::mt19937 rng(7);
  std::string text(3 << 20, ' ');
  for (char& ch : text) ch = "abcdefghij <>;=()\n"[rng() % 18];
  MakeZip(zip_, {{"lib/big.txt", text, {}, false}, {"shell.jsp", shell, {}, false}});
  PrependLauncher(zip_);
  ASSERT_FALSE(Scan());
  ASSERT_EQ(seen_.size(), 2u) << log_;
  EXPECT_EQ(seen_[0].content, text);
}

TEST_F(ScanZipTest, FilesNeitherReaderOpensAreToldApart) {
  MakeZip(zip_, {{"x.jsp", std::string(3000, 'j'), {}, false}});
  const std::string real = ReadAll(zip_);
  struct Case {
    const char* name;
    std::string bytes;
    bool no_zip;  // ErrNotZipArchive(), else another error naming both readers
  };
  const Case cases[] = {
      {"text", "<% out.println(1); %>\n", true},
      {"launcher and text", "#!/bin/sh\necho hello\n", true},
      {"zip cut in half", real.substr(0, real.size() / 2), false},
      {"zip without its last bytes", real.substr(0, real.size() - 10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(zip_, std::ios::binary | std::ios::trunc) << c.bytes;
    Error err = Scan();
    ASSERT_TRUE(err);
    EXPECT_EQ(err == ErrNotZipArchive(), c.no_zip) << err.Text();
    if (!c.no_zip) {
      EXPECT_NE(err.Text().find(zip_), std::string::npos) << err.Text();
      EXPECT_NE(err.Text().find("second reader"), std::string::npos) << err.Text();
    }
    EXPECT_TRUE(seen_.empty());
    ExpectBaseEmpty();
  }
  // An empty file is an empty archive, not a failure.
  std::ofstream(zip_, std::ios::binary | std::ios::trunc).flush();
  EXPECT_FALSE(Scan());
  EXPECT_TRUE(seen_.empty());
}

TEST_F(ScanZipTest, DeclaredSizesSaturateInsteadOfWrapping) {
  const uint64_t half = uint64_t(1) << 63;
  MakeRawZip(zip_, {{"a", "", half}, {"b", "", half}});  // sums to 2^64, i.e. 0 when wrapped
  int zerr = 0;
  zip_t* za = zip_open(zip_.c_str(), ZIP_RDONLY, &zerr);
  ASSERT_NE(za, nullptr) << zerr;
  EXPECT_EQ(ZipSize(za), std::numeric_limits<uint64_t>::max());
  zip_discard(za);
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
  auto by_path = [&] {
    return ScanZip(zip_, base_, 0, [&](int, const std::string& name) -> Error {
      seen_.push_back({name, ""});
      return {};
    });
  };
  {
    std::ofstream(zip_, std::ios::binary) << "<?php echo 'not a zip'; ?>\n" << std::string(200, 'z');
    Error err = by_path();
    EXPECT_TRUE(err == ErrNotZipArchive()) << err.Text();
  }
  {
    zip_ = root_ + "/missing.war";
    EXPECT_TRUE(by_path());
  }
  {
    // A FIFO (no writer) must be refused at once, not block the scan.
    zip_ = root_ + "/fifo.war";
    ASSERT_EQ(::mkfifo(zip_.c_str(), 0600), 0);
    EXPECT_TRUE(by_path());
    std::string link = root_ + "/link.war";
    ASSERT_EQ(::symlink(zip_.c_str(), link.c_str()), 0);
    zip_ = link;
    EXPECT_TRUE(by_path());
  }
  EXPECT_TRUE(seen_.empty());
  ExpectBaseEmpty();

  MakeZip(zip_ = root_ + "/ok.war", {{"a", "1", {}, false}});
  EXPECT_TRUE(ScanZip(zip_, root_ + "/no/such/base", 0, [](int, const std::string&) { return Error(); }));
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
