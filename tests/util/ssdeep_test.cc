#include "util/ssdeep.h"

#include <fcntl.h>
#include <fuzzy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kx::ssdeep {
namespace {

// ---------------------------------------------------------------------------
// A plain model of the hash: one full pass per block size, 32-bit state, as
// the algorithm is written down. The library computes every block size in one
// pass with reduced piece hashes; this model is what it must agree with.

struct Model {
  std::string hash;        // empty on failure
  std::string error;       // the failure's text
  bool zero_tail = false;  // rolling sum 0 after the last byte
};

Model ModelHash(std::string_view data, int64_t size) {
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (size < 4096) return {"", "Too small data size"};
  int64_t bs = 3;
  while (bs * 64 < size) bs *= 2;
  for (;;) {
    uint32_t block1 = 0x28021967, block2 = 0x28021967;
    std::string s1, s2;
    unsigned char window[7] = {};
    uint32_t h1 = 0, h2 = 0, h3 = 0, pos = 0;
    for (unsigned char b : data) {
      block1 = (block1 * 0x01000193u) ^ b;
      block2 = (block2 * 0x01000193u) ^ b;
      h2 = h2 - h1 + 7u * b;
      h1 = h1 + b - window[pos];
      window[pos] = b;
      pos = (pos + 1) % 7;
      h3 = (h3 << 5) ^ b;
      const int64_t r = static_cast<uint32_t>(h1 + h2 + h3);
      if (r % bs == bs - 1) {
        if (s1.size() < 63) {
          s1 += kB64[block1 % 64];
          block1 = 0x28021967;
        }
        if (r % (2 * bs) == 2 * bs - 1 && s2.size() < 31) {
          s2 += kB64[block2 % 64];
          block2 = 0x28021967;
        }
      }
    }
    if (bs < 3) return {"", "Too small block size"};
    if (s1.size() > 31) {
      const uint32_t r = h1 + h2 + h3;
      if (r != 0) {
        s1 += kB64[block1 % 64];
        s2 += kB64[block2 % 64];
      }
      return {std::to_string(bs) + ":" + s1 + ":" + s2, "", r == 0};
    }
    bs /= 2;
  }
}

std::string LibFuzzy(std::string_view data) {
  char out[FUZZY_MAX_RESULT] = {};
  EXPECT_EQ(fuzzy_hash_buf(reinterpret_cast<const unsigned char*>(data.data()), static_cast<uint32_t>(data.size()),
                           out),
            0);
  return out;
}

struct Parts {
  int64_t block_size;
  std::string p1, p2;
};

Parts Split(const std::string& h) {
  const size_t c1 = h.find(':'), c2 = h.find(':', c1 + 1);
  return {std::stoll(h.substr(0, c1)), h.substr(c1 + 1, c2 - c1 - 1), h.substr(c2 + 1)};
}

// ---------------------------------------------------------------------------
// Inputs.

std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() >> 56);
  return s;
}

// Words and punctuation: a skewed byte distribution, like the scripts scanned.
std::string TextLike(size_t n, uint64_t seed) {
  static const char* const kWords[] = {"<?php ",   "echo ",  "$_POST['x'] ", "eval(",          ");\n",  "function ",
                                       "return ",  "the ",   "of ",          "base64_decode(", "\t",    "<div>",
                                       "</div>\n", "array(", "=> ",          "if (",           ") {\n", "}\n"};
  std::mt19937_64 rng(seed);
  std::string s;
  while (s.size() < n) s += kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
  s.resize(n);
  return s;
}

// A short pattern over and over with rare changes: long runs of equal hash
// characters, and sizes where few pieces end.
std::string Repetitive(size_t n, uint64_t seed, std::string_view pattern) {
  std::mt19937_64 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += pattern;
    if (rng() % 97 == 0) s += static_cast<char>(rng());
  }
  s.resize(n);
  return s;
}

// Seven bytes which, after at least seven zero bytes, make the rolling sum
// r satisfy (r + 1) % divisor == 0: a piece ends there at every block size
// dividing `divisor`. When `clean`, no other piece ends at any block size
// from the first of the seven bytes to the seventh zero byte after them.
std::string PieceEnd(uint64_t divisor, uint64_t seed, bool clean = false) {
  std::mt19937_64 rng(seed);
  for (;;) {
    unsigned char w[14] = {};
    uint32_t h1 = 0, h2 = 0, h3 = 0;
    bool ok = true;
    for (int i = 0; i < 14 && ok; ++i) {
      if (i < 7) w[i] = static_cast<unsigned char>(1 + rng() % 255);
      h2 = h2 - h1 + 7u * w[i];
      h1 = h1 + w[i] - (i >= 7 ? w[i - 7] : 0);
      h3 = (h3 << 5) ^ w[i];
      const uint64_t r1 = uint64_t{h1 + h2 + h3} + 1;
      if (i == 6)
        ok = r1 % divisor == 0;
      else if (clean)
        ok = r1 % 3 != 0;
      if (!clean && i == 6) break;
    }
    if (ok) return std::string(reinterpret_cast<char*>(w), 7);
  }
}

// `count` times `gap` zero bytes and a PieceEnd(divisor).
std::string PieceEnds(int count, uint64_t divisor, size_t gap, uint64_t seed, bool clean = false) {
  std::string s;
  for (int i = 0; i < count; ++i) s += std::string(gap, '\0') + PieceEnd(divisor, seed + i, clean);
  return s;
}

struct Input {
  std::string name;
  std::string data;
};

std::vector<Input> OracleInputs() {
  std::vector<Input> in;
  const size_t sizes[] = {4096,  4097,   5000,   6144,    6145,          8191,   12289,
                          65536, 100003, 262147, 1 << 20, (2 << 20) - 1, 3 << 20};
  uint64_t seed = 1;
  for (size_t n : sizes) {
    in.push_back({"random/" + std::to_string(n), RandomBytes(n, seed++)});
    in.push_back({"text/" + std::to_string(n), TextLike(n, seed++)});
  }
  for (size_t n : {size_t{4096}, size_t{20000}, size_t{300000}, size_t{2 << 20}}) {
    in.push_back({"pattern-ab/" + std::to_string(n), Repetitive(n, seed++, "ab")});
    in.push_back({"pattern-line/" + std::to_string(n), Repetitive(n, seed++, "$a = $b . \"xyz\";\n")});
    in.push_back({"pattern-bin/" + std::to_string(n), Repetitive(n, seed++, RandomBytes(1000, seed))});
  }
  in.push_back({"zeros/4096", std::string(4096, '\0')});
  in.push_back({"zeros/1M", std::string(1 << 20, '\0')});
  in.push_back({"zero-tail/50000", RandomBytes(50000, seed++) + std::string(8, '\0')});
  in.push_back({"zero-tail/3M", RandomBytes(3 << 20, seed++) + std::string(100, '\0')});
  in.push_back({"zero-tail/text", TextLike(40000, seed++) + std::string(7, '\0')});
  // Too few pieces even at block size 3.
  in.push_back({"sparse", std::string(4000, '\0') + RandomBytes(60, seed++) + std::string(100, '\0')});
  // Pieces ending at every block size up to 3 << 12 before any small block
  // size has many characters: more block sizes are live at once than the
  // fast path holds; then random data takes over.
  in.push_back({"many-levels", PieceEnds(20, 3 << 12, 100, seed++) + RandomBytes(200000, seed++)});
  // 80 pieces at every block size up to 384, for 4560 bytes (starting block
  // size 96): both hashes fill up, with and without a zero tail.
  const std::string full = PieceEnds(80, 384, 50, seed++);
  in.push_back({"full", full});
  in.push_back({"zero-tail/full", full + std::string(7, '\0')});
  return in;
}

// ---------------------------------------------------------------------------

TEST(SsdeepHash, AgreesWithModelAndPublishedAlgorithm) {
  int compared_exactly = 0;
  for (const Input& in : OracleInputs()) {
    SCOPED_TRACE(in.name);
    const Model want = ModelHash(in.data, static_cast<int64_t>(in.data.size()));
    const Result<std::string> got = FuzzyBytes(in.data);
    if (!want.error.empty()) {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err.Text(), want.error);
      EXPECT_EQ(got.err, ErrTooSmallBlockSize());
      // The published algorithm falls back to block size 3 with a short hash.
      const Parts lib = Split(LibFuzzy(in.data));
      EXPECT_EQ(lib.block_size, 3);
      EXPECT_LE(lib.p1.size(), 32u);
      continue;
    }
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value, want.hash);
    const std::string lib = LibFuzzy(in.data);
    if (!want.zero_tail) {
      EXPECT_EQ(got.value, lib);
      ++compared_exactly;
    } else {
      // A zero rolling sum at the end adds no final characters here, where
      // the published code repeats the last one of a full hash.
      const Parts ours = Split(got.value), theirs = Split(lib);
      EXPECT_EQ(ours.block_size, theirs.block_size);
      EXPECT_EQ(ours.p1, theirs.p1.substr(0, 63));
      EXPECT_EQ(ours.p2, theirs.p2.substr(0, 31));
    }
  }
  EXPECT_GE(compared_exactly, 30);
}

// A rolling sum of 0 after the last byte (seven zero bytes) adds no final
// characters, even when both hashes are full.
TEST(SsdeepHash, ZeroRollingSumAtEndAddsNoFinalCharacters) {
  const std::string full = PieceEnds(80, 384, 50, 5);
  const auto plain = FuzzyBytes(full), zero = FuzzyBytes(full + std::string(7, '\0'));
  ASSERT_FALSE(plain.err);
  ASSERT_FALSE(zero.err);
  const Parts p = Split(plain.value), z = Split(zero.value);
  EXPECT_EQ(p.block_size, 96);
  EXPECT_EQ(p.p1.size(), 64u);
  EXPECT_EQ(p.p2.size(), 32u);
  EXPECT_EQ(z.block_size, 96);
  EXPECT_EQ(z.p1, p.p1.substr(0, 63));
  EXPECT_EQ(z.p2, p.p2.substr(0, 31));
  EXPECT_NE(zero.value, LibFuzzy(full + std::string(7, '\0')));
}

TEST(SsdeepHash, SizeChoosesStartingBlockSize) {
  EXPECT_EQ(FuzzyBytes(RandomBytes(4095, 7)).err, ErrTooSmallDataSize());
  EXPECT_EQ(FuzzyBytes("").err, ErrTooSmallDataSize());
  EXPECT_EQ(FuzzyBytes(std::string(4096, '\0')).err, ErrTooSmallBlockSize());
  EXPECT_EQ(ErrTooSmallDataSize().Text(), "Too small data size");
  EXPECT_EQ(ErrTooSmallBlockSize().Text(), "Too small block size");

  // 4096 and 6144 bytes start at 96 and can never show 192; 6145 starts at
  // 192, which random data of that size reaches about half the time.
  bool seen192 = false;
  for (uint64_t seed = 0; seed < 24; ++seed) {
    for (size_t n : {size_t{4096}, size_t{6144}}) {
      const auto r = FuzzyBytes(RandomBytes(n, seed));
      if (!r.err) {
        EXPECT_LE(Split(r.value).block_size, 96) << n;
      }
    }
    const auto r = FuzzyBytes(RandomBytes(6145, seed));
    if (!r.err && Split(r.value).block_size == 192) seen192 = true;
  }
  EXPECT_TRUE(seen192);
  const auto r = FuzzyBytes(RandomBytes(4096, 3));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Split(r.value).block_size, 96);
}

// Every block size from 3 to 192 ends the same pieces: 31 of them are not
// enough at any block size, 32 are at the starting one (96).
TEST(SsdeepHash, HashOneNeedsMoreThan31Characters) {
  const std::string pieces32 = PieceEnds(32, 3 << 6, 130, 17, true);
  const std::string pieces31 = pieces32.substr(0, 31 * 137);
  ASSERT_GE(pieces31.size(), 4096u);
  EXPECT_EQ(FuzzyBytes(pieces31).err, ErrTooSmallBlockSize());

  const auto r = FuzzyBytes(pieces32);
  ASSERT_FALSE(r.err);
  const Parts p = Split(r.value);
  EXPECT_EQ(p.block_size, 96);
  EXPECT_EQ(p.p1.size(), 33u);  // 32 and the final one
  EXPECT_EQ(p.p2.size(), 32u);  // 31 and the final one
}

TEST(SsdeepHash, ResultShape) {
  for (uint64_t seed : {11, 12, 13}) {
    const auto r = FuzzyBytes(RandomBytes(1 << 20, seed));
    ASSERT_FALSE(r.err);
    const Parts p = Split(r.value);
    EXPECT_GT(p.p1.size(), 32u);
    EXPECT_LE(p.p1.size(), 64u);
    EXPECT_LE(p.p2.size(), 32u);
    EXPECT_EQ(p.block_size % 3, 0);
    for (char c : p.p1 + p.p2) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/');
  }
}

// A stream over a string that refuses to seek.
class NoSeekBuf : public std::stringbuf {
 public:
  using std::stringbuf::stringbuf;

 protected:
  pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override { return pos_type(-1); }
  pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(-1); }
};

TEST(SsdeepReader, StreamSizeAndRewind) {
  const std::string data = TextLike(70000, 21);
  const auto bytes = FuzzyBytes(data);
  ASSERT_FALSE(bytes.err);

  std::istringstream in(data);
  in.seekg(12345);  // rewound before hashing
  auto r = FuzzyReader(in, static_cast<int64_t>(data.size()));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, bytes.value);

  // Hashing again from the end of the stream.
  r = FuzzyReader(in, static_cast<int64_t>(data.size()));
  EXPECT_EQ(r.value, bytes.value);

  // The size only picks the starting block size; everything is read.
  std::istringstream more(data);
  r = FuzzyReader(more, 5000);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, ModelHash(data, 5000).hash);

  // Fewer bytes than the size: no hash of padding.
  std::istringstream shorter(data);
  r = FuzzyReader(shorter, static_cast<int64_t>(data.size()) + 1);
  EXPECT_EQ(r.err, ErrShortRead());
  EXPECT_TRUE(r.value.empty());

  std::istringstream small(data);
  EXPECT_EQ(FuzzyReader(small, 4095).err, ErrTooSmallDataSize());

  NoSeekBuf buf(data);
  std::istream noseek(&buf);
  r = FuzzyReader(noseek, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(r.value.empty());
}

class SsdeepFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx_ssdeep_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Write(const std::string& name, const std::string& data) {
    const std::string path = dir_ + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
    return path;
  }

  std::string dir_;
};

TEST_F(SsdeepFileTest, FileMatchesBytesAndKeepsOffset) {
  const std::string data = RandomBytes(300000, 31);
  const std::string path = Write("a.bin", data);
  const auto want = FuzzyBytes(data);
  ASSERT_FALSE(want.err);

  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 777, SEEK_SET), 777);
  auto r = FuzzyFile(fd);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value, want.value);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 777);
  ::close(fd);

  r = FuzzyFilename(path);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, want.value);
}

TEST_F(SsdeepFileTest, Failures) {
  // Too small: the file was rewound and stays where hashing stopped.
  const std::string small = Write("small", RandomBytes(4095, 1));
  int fd = ::open(small.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::lseek(fd, 100, SEEK_SET);
  EXPECT_EQ(FuzzyFile(fd).err, ErrTooSmallDataSize());
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  ::close(fd);

  const std::string zeros = Write("zeros", std::string(8192, '\0'));
  EXPECT_EQ(FuzzyFilename(zeros).err, ErrTooSmallBlockSize());

  auto r = FuzzyFilename(dir_ + "/missing");
  EXPECT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("missing"), std::string::npos);
  EXPECT_TRUE(r.value.empty());

  r = FuzzyFilename(dir_);  // a directory: no data to read
  EXPECT_TRUE(r.err);

  // Unseekable: the platform's error, and a FIFO must not block the open.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  r = FuzzyFilename(fifo);
  EXPECT_TRUE(r.err);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  r = FuzzyFile(pipefd[0]);
  EXPECT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("Illegal seek"), std::string::npos) << r.err.Text();
  ::close(pipefd[0]);
  ::close(pipefd[1]);

  EXPECT_TRUE(FuzzyFile(-1).err);
}

TEST(SsdeepHash, ConcurrentCallsAgree) {
  const std::string data = TextLike(500000, 41);
  const std::string want = FuzzyBytes(data).value;
  ASSERT_FALSE(want.empty());
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = FuzzyBytes(data).value; });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

// ---------------------------------------------------------------------------

TEST(SsdeepDistance, Cases) {
  struct Case {
    const char* a;
    const char* b;
    int score;
  };
  const Case cases[] = {
      {"96:abc:de", "96:abc:de", 100},
      {"96:abc:de", "96:abc:xy", 100},     // equal first parts decide
      {"96::abc", "96::xyz", 100},         // even when both are empty
      {"96:ABCD:XY", "96:ABCE:ZW", 75},    // e=2, L=8, s=16
      {"96:XY:ABCD", "96:ZW:ABCE", 75},    // the better of the two parts
      {"96:BB:AAAA", "192:AAAA:CC", 100},  // second part of a, first of b
      {"192:AAAA:CC", "96:BB:AAAA", 100},  // first part of a, second of b
      {"96:AAAA:BB", "192:CC:AAAA", 0},    // BB against CC
      {"96:x:y", "384:x:y", 0},            // four times apart
      {"96::", "192::", 0},                // both compared parts empty
      {"96::", "96::", 100},
      {"96:AAAAAAAA:x", "96:AAAAAAAB:y", 88},  // runs are kept: e=2, L=16, s=8
      {"3:abc:d", "3:abd:d", 100},             // second parts equal, no cap
      {"3:abc:de", "3:xyz:fg", 0},
      {"6:abcdef:", "3::abcxef", 85},  // e=2, L=12, s=10
      {"096:ab:c", "+96:ab:d", 100},   // decimal integers
      {"-6:ab:", "-3::ab", 100},
  };
  for (const Case& c : cases) {
    const Result<int> r = Distance(c.a, c.b);
    EXPECT_FALSE(r.err) << c.a << " / " << c.b;
    EXPECT_EQ(r.value, c.score) << c.a << " / " << c.b;
  }
}

TEST(SsdeepDistance, RefusedTexts) {
  struct Case {
    const char* a;
    const char* b;
    const Error& err;
  };
  const Case cases[] = {
      {"", "96:a:b", ErrEmptyString()},
      {"96:a:b", "", ErrEmptyString()},
      {"96:ab", "96:a:b", ErrInvalidFormat()},
      {"96:a:b", "96:a:b:c", ErrInvalidFormat()},
      {"x:a:b", "96:a:b", ErrInvalidFormat()},
      {"9x:a:b", "96:a:b", ErrInvalidFormat()},
      {":a:b", "96:a:b", ErrInvalidFormat()},
      {" 96:a:b", "96:a:b", ErrInvalidFormat()},
      {"+-96:a:b", "96:a:b", ErrInvalidFormat()},
      {"99999999999999999999:a:b", "96:a:b", ErrInvalidFormat()},
      {"96", "96:a:b", ErrInvalidFormat()},
      {"x:a:b", "", ErrInvalidFormat()},  // the first text's fault is reported
      {"", "x", ErrEmptyString()},
  };
  for (const Case& c : cases) {
    const Result<int> r = Distance(c.a, c.b);
    EXPECT_EQ(r.err, c.err) << "'" << c.a << "' / '" << c.b << "'";
    EXPECT_EQ(r.value, 0);
  }
  EXPECT_EQ(ErrEmptyString().Text(), "empty string");
  EXPECT_EQ(ErrInvalidFormat().Text(), "invalid ssdeep format");
}

bool HasRunOver3(const std::string& s) {
  for (size_t i = 3; i < s.size(); ++i) {
    if (s[i] == s[i - 1] && s[i] == s[i - 2] && s[i] == s[i - 3]) return true;
  }
  return false;
}

bool HasCommon7(const std::string& a, const std::string& b) {
  for (size_t i = 0; i + 7 <= a.size(); ++i) {
    if (b.find(a.substr(i, 7)) != std::string::npos) return true;
  }
  return false;
}

// Where the classic comparison's extra rules cannot apply (no runs to
// shorten, a common 7-character substring in every compared pair, block
// sizes too large for its cap), both scores must agree.
TEST(SsdeepDistance, AgreesWithClassicComparison) {
  std::mt19937_64 rng(99);
  int compared = 0;
  for (int round = 0; round < 60; ++round) {
    const size_t n = 20000 + rng() % 400000;
    std::string a = round % 2 ? TextLike(n, rng()) : RandomBytes(n, rng());
    std::string b = a;
    // Edit a few spans; now and then also change the length enough to move
    // the block size by a factor of two.
    const int edits = 1 + static_cast<int>(rng() % 12);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % b.size(), len = 1 + rng() % (b.size() / 20);
      b.replace(at, std::min(len, b.size() - at), RandomBytes(rng() % (2 * len), rng()));
    }
    if (round % 5 == 0) b += b.substr(0, b.size() / 2);
    const auto ha = FuzzyBytes(a), hb = FuzzyBytes(b);
    if (ha.err || hb.err) continue;
    const Parts pa = Split(ha.value), pb = Split(hb.value);
    if (HasRunOver3(pa.p1) || HasRunOver3(pa.p2) || HasRunOver3(pb.p1) || HasRunOver3(pb.p2)) continue;
    if (std::min(pa.block_size, pb.block_size) < 48) continue;
    bool common = true;
    if (pa.block_size == pb.block_size) {
      common = HasCommon7(pa.p1, pb.p1) && HasCommon7(pa.p2, pb.p2);
    } else if (pa.block_size == 2 * pb.block_size) {
      common = HasCommon7(pa.p1, pb.p2);
    } else if (pb.block_size == 2 * pa.block_size) {
      common = HasCommon7(pa.p2, pb.p1);
    }
    if (!common) continue;
    const Result<int> ours = Distance(ha.value, hb.value);
    ASSERT_FALSE(ours.err);
    EXPECT_EQ(ours.value, fuzzy_compare(ha.value.c_str(), hb.value.c_str())) << ha.value << "\n" << hb.value;
    EXPECT_EQ(Distance(hb.value, ha.value).value, ours.value);  // symmetric
    ++compared;
  }
  EXPECT_GE(compared, 20);
}

// The scoring of parsed hashes against the plain row-table scoring it
// replaced.
int RowTablePartScore(std::string_view x, std::string_view y) {
  const int64_t total = static_cast<int64_t>(x.size() + y.size());
  if (total == 0) return 0;
  const int64_t s = static_cast<int64_t>(total - 2 * LongestCommonSubsequenceTable(x, y)) * 64 / total;
  return static_cast<int>(100 - s * 100 / 64);
}

int RowTableScore(const Parts& a, const Parts& b) {
  if (a.block_size == b.block_size) {
    if (a.p1 == b.p1) return 100;
    return std::max(RowTablePartScore(a.p1, b.p1), RowTablePartScore(a.p2, b.p2));
  }
  if (a.block_size == 2 * b.block_size) return RowTablePartScore(a.p1, b.p2);
  if (b.block_size == 2 * a.block_size) return RowTablePartScore(a.p2, b.p1);
  return 0;
}

std::string RandomPart(std::mt19937_64& rng, size_t max_len, int alphabet) {
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(rng() % (max_len + 1), 'A');
  for (char& c : s) c = kB64[rng() % alphabet];
  return s;
}

TEST(SsdeepScore, LongestCommonSubsequenceMatchesRowTable) {
  std::mt19937_64 rng(7);
  // Lengths on both sides of the one-word limit, small and full alphabets.
  for (int i = 0; i < 20000; ++i) {
    const size_t max_len = (i % 4 == 0) ? 130 : 64;
    const int alphabet = (i % 3 == 0) ? 4 : 64;
    const std::string x = RandomPart(rng, max_len, alphabet), y = RandomPart(rng, max_len, alphabet);
    ASSERT_EQ(LongestCommonSubsequence(x, y), LongestCommonSubsequenceTable(x, y)) << x << " / " << y;
  }
}

// 10,000 pairs of real hashes (of edited text and random data) and of
// hashes made up with related parts: the parsed scoring, its bound and
// Distance agree with the row-table scoring.
TEST(SsdeepScore, EqualsRowTableScoring) {
  std::mt19937_64 rng(2024);
  std::vector<std::string> real;
  for (int i = 0; i < 60; ++i) {
    const size_t n = 4096 + rng() % 200000;
    std::string a = i % 2 ? TextLike(n, rng()) : RandomBytes(n, rng());
    for (int e = 0; e < 3; ++e) {
      auto h = FuzzyBytes(a);
      if (!h.err) real.push_back(h.value);
      const size_t at = rng() % a.size();
      a.replace(at, std::min<size_t>(a.size() - at, 1 + rng() % 3000), RandomBytes(rng() % 3000, rng()));
      if (e == 1) a += a.substr(0, a.size() / 2);
    }
  }
  ASSERT_GE(real.size(), 100u);
  auto made_up = [&] {
    const int64_t bs = 3LL << (rng() % 6);
    std::string p1 = RandomPart(rng, 64, 8), p2 = RandomPart(rng, 32, 8);
    return std::to_string(bs) + ":" + p1 + ":" + p2;
  };
  int pairs = 0, nonzero = 0;
  while (pairs < 10000) {
    const bool use_real = pairs % 2 == 0;
    const std::string a = use_real ? real[rng() % real.size()] : made_up();
    const std::string b = use_real ? real[rng() % real.size()] : made_up();
    auto pa = ParsedHash::Parse(a), pb = ParsedHash::Parse(b);
    ASSERT_FALSE(pa.err);
    ASSERT_FALSE(pb.err);
    const int want = RowTableScore(Split(a), Split(b));
    ASSERT_EQ(Score(pa.value, pb.value), want) << a << "\n" << b;
    ASSERT_EQ(Distance(a, b).value, want);
    ASSERT_GE(ScoreBound(pa.value, pb.value), want);
    if (want > 0) ++nonzero;
    ++pairs;
  }
  EXPECT_GT(nonzero, 1000);  // the pairs exercise the scoring, not only unrelated block sizes
}

TEST(SsdeepScore, ParsedHashKeepsItsPartsWhenMoved) {
  auto h = ParsedHash::Parse("3:abc:de");  // short enough for the small-string buffer
  ASSERT_FALSE(h.err);
  std::vector<ParsedHash> v;
  v.push_back(std::move(h.value));
  v.resize(10);  // reallocation moves the element again
  EXPECT_EQ(v[0].BlockSize(), 3);
  EXPECT_EQ(v[0].Part1(), "abc");
  EXPECT_EQ(v[0].Part2(), "de");
  EXPECT_EQ(ParsedHash::Parse("").err, ErrEmptyString());
  EXPECT_EQ(ParsedHash::Parse("x:a:b").err, ErrInvalidFormat());
}

}  // namespace
}  // namespace kx::ssdeep
