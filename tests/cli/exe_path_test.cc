#include "cli/exe_path.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace kx::cli {
namespace {

namespace fs = std::filesystem;

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/opt/app/bin/../bin//tool", "/opt/app/bin/tool"},
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/..", "/"},
      {"/a/b/../../..", "/"},
      {"a/./b/", "a/b"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../x/./y", "../x/y"},
      {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "'" << c.in << "'";
}

TEST(CleanPath, DirAndBaseName) {
  EXPECT_EQ(DirName("/opt/app/bin/tool"), "/opt/app/bin");
  EXPECT_EQ(DirName("/kx"), "/");
  EXPECT_EQ(DirName("kx"), ".");
  EXPECT_EQ(DirName("/opt//bin//kx"), "/opt/bin");
  EXPECT_EQ(BaseName("/opt/bin/scanner"), "scanner");
  EXPECT_EQ(BaseName("kx"), "kx");
  EXPECT_EQ(BaseName("/opt/bin/"), "bin");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(BaseName(""), ".");
}

// Writes ELF files shaped like packed or plain executables.
class ElfFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kx-exe-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Shape {
    int elf_class = 2;  // 1: 32-bit, 2: 64-bit
    bool big_endian = false;
    uint64_t phoff = 64;
    uint16_t phentsize = 56;
    uint16_t phnum = 2;
    std::string tail = std::string("\0\0\0\0UPX!", 8);  // written after the program headers
    int class_byte = -1;                                // overrides the class byte when >= 0
  };

  static void Put(std::vector<unsigned char>& b, size_t at, uint64_t v, size_t size, bool be) {
    if (b.size() < at + size) b.resize(at + size);
    for (size_t i = 0; i < size; ++i) {
      unsigned char byte = static_cast<unsigned char>(v >> (8 * i));
      b[be ? at + size - 1 - i : at + i] = byte;
    }
  }

  std::string WriteElf(const std::string& name, const Shape& s) {
    std::vector<unsigned char> b(s.elf_class == 2 ? 64 : 52, 0);
    b[0] = 0x7f;
    b[1] = 'E';
    b[2] = 'L';
    b[3] = 'F';
    b[4] = static_cast<unsigned char>(s.class_byte >= 0 ? s.class_byte : s.elf_class);
    b[5] = s.big_endian ? 2 : 1;
    b[6] = 1;
    Put(b, 16, 2, 2, s.big_endian);  // ET_EXEC
    Put(b, 18, 62, 2, s.big_endian);
    if (s.elf_class == 2) {
      Put(b, 32, s.phoff, 8, s.big_endian);
      Put(b, 54, s.phentsize, 2, s.big_endian);
      Put(b, 56, s.phnum, 2, s.big_endian);
    } else {
      Put(b, 28, s.phoff, 4, s.big_endian);
      Put(b, 42, s.phentsize, 2, s.big_endian);
      Put(b, 44, s.phnum, 2, s.big_endian);
    }
    size_t end = s.phoff + static_cast<size_t>(s.phentsize) * s.phnum;
    if (b.size() < end) b.resize(end, 0xAA);
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(end), s.tail.begin(), s.tail.end());
    return WriteFile(name, std::string(b.begin(), b.end()));
  }

  std::string WriteFile(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  fs::path dir_;
};

TEST_F(ElfFixture, MarkerAfterTheProgramHeadersIsFound) {
  struct Case {
    const char* name;
    Shape shape;
    bool want;
  };
  std::vector<Case> cases;
  cases.push_back({"64-bit packed", Shape{}, true});
  Shape other_first_bytes;
  other_first_bytes.tail = "abcdUPX!";  // bytes 0-3 are not looked at
  cases.push_back({"first four bytes ignored", other_first_bytes, true});
  Shape plain;
  plain.tail = std::string("\0\0\0\0\0\0\0\0", 8);
  cases.push_back({"64-bit plain", plain, false});
  Shape lower_case;
  lower_case.tail = std::string("\0\0\0\0upx!", 8);
  cases.push_back({"marker is case-sensitive", lower_case, false});
  Shape s32;
  s32.elf_class = 1;
  s32.phoff = 52;
  s32.phentsize = 32;
  s32.phnum = 3;
  cases.push_back({"32-bit packed", s32, true});
  Shape be;
  be.big_endian = true;
  be.phoff = 80;
  cases.push_back({"big-endian packed", be, true});
  Shape no_headers;
  no_headers.phnum = 0;  // tested at e_phoff itself
  cases.push_back({"no program headers", no_headers, true});

  for (const auto& c : cases) {
    auto got = IsElfUpxed(WriteElf("f", c.shape));
    ASSERT_TRUE(got.err.ok()) << c.name << ": " << got.err.Text();
    EXPECT_EQ(got.value, c.want) << c.name;
  }
}

TEST_F(ElfFixture, FilesThatCannotBeTestedFail) {
  auto script = IsElfUpxed(WriteFile("script.sh", "#!/bin/sh\necho packed or not\n"));
  ASSERT_FALSE(script.err.ok());
  EXPECT_EQ(script.err.Text(), "Bad magic number at [35 33 47 98]\n");

  Shape truncated;
  truncated.tail = "UPX";  // the file ends inside the 8 bytes
  auto short_tail = IsElfUpxed(WriteElf("short", truncated));
  ASSERT_FALSE(short_tail.err.ok());
  EXPECT_EQ(short_tail.err.Text(), "unexpected EOF");

  Shape far;
  far.tail = "";
  auto at_end = IsElfUpxed(WriteElf("end", far));
  ASSERT_FALSE(at_end.err.ok());
  EXPECT_EQ(at_end.err.Text(), "EOF");

  Shape bad_class;
  bad_class.class_byte = 3;
  auto cls = IsElfUpxed(WriteElf("class", bad_class));
  ASSERT_FALSE(cls.err.ok());
  EXPECT_NE(cls.err.Text().find("unknown ELF class 3"), std::string::npos) << cls.err.Text();

  auto tiny = IsElfUpxed(WriteFile("tiny",
                                   "\x7f"
                                   "ELF"));
  EXPECT_FALSE(tiny.err.ok());

  EXPECT_FALSE(IsElfUpxed((dir_ / "missing").string()).err.ok());
}

TEST_F(ElfFixture, RealExecutableIsNotPacked) {
  char self[PATH_MAX];
  ASSERT_NE(::realpath("/proc/self/exe", self), nullptr);
  auto got = IsElfUpxed(self);
  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  EXPECT_FALSE(got.value);
}

TEST_F(ElfFixture, FindExecutablePrefersTheSystemsAnswer) {
  auto none = [](const char*) -> const char* { return "/must/not/be/used"; };
  char self[PATH_MAX];
  ASSERT_NE(::realpath("/proc/self/exe", self), nullptr);
  auto got = FindExecutable("/proc/self/exe", "whatever", none);
  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  EXPECT_EQ(got.value, self);

  // The mark of a replaced executable is not part of its path.
  fs::create_symlink("/opt/kx/bin/kx (deleted)", dir_ / "link");
  got = FindExecutable((dir_ / "link").string(), "whatever", none);
  ASSERT_TRUE(got.err.ok());
  EXPECT_EQ(got.value, "/opt/kx/bin/kx");
}

TEST_F(ElfFixture, FindExecutableFallsBackToThePackersVariable) {
  const std::string missing_link = (dir_ / "no-such-link").string();
  const std::string packed = WriteElf("packed", Shape{});
  std::map<std::string, std::string> env = {{kUpxPathVariable, "/opt/app/bin/../bin//tool"}};
  auto getenv = [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };

  auto got = FindExecutable(missing_link, packed, getenv);
  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  EXPECT_EQ(got.value, "/opt/app/bin/tool");
  EXPECT_EQ(DirName(got.value), "/opt/app/bin");

  env.clear();  // an unset variable gives the empty path, cleaned to "."
  got = FindExecutable(missing_link, packed, getenv);
  ASSERT_TRUE(got.err.ok());
  EXPECT_EQ(got.value, ".");

  got = FindExecutable(missing_link, WriteFile("script", "#!/bin/sh\nexit 0\n"), getenv);
  ASSERT_FALSE(got.err.ok());
  EXPECT_EQ(got.err.Text(), "Bad magic number at [35 33 47 98]\n");

  // A plain ELF file names no path: that is an error, not the current folder.
  Shape plain;
  plain.tail = std::string(8, '\0');
  got = FindExecutable(missing_link, WriteElf("plain", plain), getenv);
  EXPECT_FALSE(got.err.ok());
}

TEST(ExecutablePath, StoredOnceAtStart) {
  InitExecutable("ignored-when-proc-works");
  char self[PATH_MAX];
  ASSERT_NE(::realpath("/proc/self/exe", self), nullptr);
  auto exe = Executable();
  ASSERT_TRUE(exe.err.ok()) << exe.err.Text();
  EXPECT_EQ(exe.value, self);
  auto folder = ExecutableFolder();
  ASSERT_TRUE(folder.err.ok());
  EXPECT_EQ(folder.value, DirName(self));

  // A second call, and a change of working folder, do not move it.
  const fs::path cwd = fs::current_path();
  fs::current_path("/");
  InitExecutable("/elsewhere/kx");
  EXPECT_EQ(Executable().value, self);
  fs::current_path(cwd);
}

}  // namespace
}  // namespace kx::cli
