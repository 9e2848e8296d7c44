#include "util/ssdeep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

namespace kx::ssdeep {

const Error& ErrTooSmallDataSize() {
  static const Error e = Error::New("Too small data size");
  return e;
}
const Error& ErrTooSmallBlockSize() {
  static const Error e = Error::New("Too small block size");
  return e;
}
const Error& ErrShortRead() {
  static const Error e = Error::New("Short read");
  return e;
}
const Error& ErrEmptyString() {
  static const Error e = Error::New("empty string");
  return e;
}
const Error& ErrInvalidFormat() {
  static const Error e = Error::New("invalid ssdeep format");
  return e;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint32_t kPieceHashInit = 0x28021967;
constexpr uint32_t kPieceHashPrime = 0x01000193;
constexpr uint32_t kWindowSize = 7;
constexpr int64_t kMinBlockSize = 3;
constexpr int64_t kCharsPerBlock = 64;  // aim of the starting block size
constexpr uint32_t kMaxHash1 = 63;      // characters of hash 1 before its final one
constexpr uint32_t kMaxHash2 = 31;      // characters of hash 2 before its final one
constexpr size_t kReadBufferSize = 4096;

// Piece hashes. A hash character only shows the piece hash modulo 64, and
// neither the multiply nor the xor carries anything from higher bits into the
// low six, so 16 bits are kept and the prime is applied modulo 64 (19): the
// low six bits always equal those of the full 32-bit piece hash.
constexpr uint16_t kPieceInit = kPieceHashInit & 0xffff;
constexpr uint16_t kPrimeMod64 = kPieceHashPrime % 64;
static_assert(kPrimeMod64 == 19);

using Lanes = uint16_t __attribute__((vector_size(16)));  // one piece hash per level
constexpr int kLanes = 8;

inline uint16_t PieceStep(uint16_t h, uint16_t b) { return static_cast<uint16_t>((h * kPrimeMod64) ^ b); }
inline Lanes PieceStep(Lanes h, Lanes b) {
  return ((h << 4) + (h << 1) + h) ^ b;  // h * 19, in shifts
}

// The rolling hash's sums.
struct RollState {
  uint32_t h1 = 0, h2 = 0, h3 = 0;
};

// Block sizes are kMinBlockSize << level. The rolling sum has 32 bits, so a
// block size above 2^32 never ends a piece: level 31 and above stay empty.
constexpr int kMaxLevel = 31;

// The state of one hash computation.
//
// Retrying with half the block size only ever needs the same bytes hashed at a
// smaller block size, so one pass keeps the piece hashes of every block size
// that may still be chosen: from `lo_` (the largest candidate that already has
// more than 31 characters; nothing below it can be chosen any more) up to
// `hi_` - 1. A level is only started when the level below ends its first piece:
// until then both have seen the same bytes without a reset, so it starts as a
// copy. Because r ≡ -1 (mod 2b) implies r ≡ -1 (mod b), the levels that end a
// piece at a byte are always a run starting at `lo_`.
class Hasher {
 public:
  explicit Hasher(int64_t size) {
    int64_t block_size = kMinBlockSize;
    const int64_t wanted = size / kCharsPerBlock + (size % kCharsPerBlock != 0 ? 1 : 0);
    int start = 0;
    while (block_size < wanted) {  // block_size * 64 < size, without overflow
      block_size *= 2;
      ++start;
    }
    candidate_top_ = std::min(start, kMaxLevel - 1);
    level_top_ = std::min(start + 1, kMaxLevel);
    h_[0] = kPieceInit;
    half_[0] = kPieceInit;
  }

  void Update(const unsigned char* data, size_t n) {
    // The byte leaving the rolling window is the one fed seven bytes earlier:
    // from the saved window for the first seven bytes, then from the data.
    const size_t head = std::min<size_t>(n, kWindowSize);
    size_t k = 0;
    while (k < head) k = Run<0>(data, window_, k, head);
    while (k < n) k = Run<kWindowSize>(data, data, k, n);
    if (n >= kWindowSize) {
      std::memcpy(window_, data + n - kWindowSize, kWindowSize);
    } else {
      std::memmove(window_, window_ + n, kWindowSize - n);
      std::memcpy(window_ + kWindowSize - n, data, n);
    }
  }

  Result<std::string> Finish() const {
    if (len_[lo_] <= kMaxHash2) return {{}, ErrTooSmallBlockSize()};
    const int64_t block_size = kMinBlockSize << lo_;
    const uint32_t len2 = std::min(len_[lo_ + 1], kMaxHash2);
    std::string out = std::to_string(block_size);
    out.reserve(out.size() + 2 + len_[lo_] + 1 + len2 + 1);
    const bool tail = roll_.h1 + roll_.h2 + roll_.h3 != 0;
    out += ':';
    out.append(digest_[lo_], len_[lo_]);
    if (tail) out += kAlphabet[h_[lo_] % 64];
    out += ':';
    out.append(digest_[lo_ + 1], len2);
    if (tail) out += kAlphabet[half_[lo_ + 1] % 64];
    return {std::move(out), {}};
  }

 private:
  // Byte `b` into the rolling hash, `out` leaving its window; returns the
  // rolling sum.
  static inline uint32_t Roll(RollState& s, uint32_t b, uint32_t out) {
    s.h2 = s.h2 - s.h1 + kWindowSize * b;
    s.h1 = s.h1 + b - out;
    s.h3 = (s.h3 << 5) ^ b;
    return s.h1 + s.h2 + s.h3;
  }

  // Hashes data[k..n) on the fast or the general path, where old[i - kBack]
  // is the byte leaving the window as data[i] enters; stops early where the
  // live levels may change. Returns the next index.
  template <size_t kBack>
  size_t Run(const unsigned char* data, const unsigned char* old, size_t k, size_t n) {
    return hi_ - lo_ <= kLanes ? UpdateLanes<kBack>(data, old, k, n) : UpdateScalar<kBack>(data, old, k, n);
  }

  // The lowest level ends a piece at r: its block size (3 << lo_) divides
  // r + 1. The power-of-two test comes first as it rarely passes.
  bool EndsPiece(uint32_t r) const { return ((r + 1) & lo_mask_) == 0 && r % 3 == 2; }

  // At most kLanes live levels: their piece hashes are held in two vectors.
  // Stops after the first byte that ends a piece.
  template <size_t kBack>
  size_t UpdateLanes(const unsigned char* data, const unsigned char* old, size_t k, size_t n) {
    Lanes h, half;
    std::memcpy(&h, &h_[lo_], sizeof h);
    std::memcpy(&half, &half_[lo_], sizeof half);
    RollState s = roll_;
    bool ended = false;
    uint32_t r = 0;
    while (k < n && !ended) {
      const uint32_t b = data[k];
      r = Roll(s, b, old[k - kBack]);
      ++k;
      const Lanes bv = Lanes{} + static_cast<uint16_t>(b);
      h = PieceStep(h, bv);
      half = PieceStep(half, bv);
      ended = EndsPiece(r);
    }
    std::memcpy(&h_[lo_], &h, sizeof h);
    std::memcpy(&half_[lo_], &half, sizeof half);
    roll_ = s;
    if (ended) EndPieces(r);
    return k;
  }

  // The same, one level at a time, for inputs that keep many levels live.
  template <size_t kBack>
  size_t UpdateScalar(const unsigned char* data, const unsigned char* old, size_t k, size_t n) {
    RollState s = roll_;
    bool ended = false;
    uint32_t r = 0;
    while (k < n && !ended) {
      const uint32_t b = data[k];
      r = Roll(s, b, old[k - kBack]);
      ++k;
      for (int i = lo_; i < hi_; ++i) {
        h_[i] = PieceStep(h_[i], static_cast<uint16_t>(b));
        half_[i] = PieceStep(half_[i], static_cast<uint16_t>(b));
      }
      ended = EndsPiece(r);
    }
    roll_ = s;
    if (ended) EndPieces(r);
    return k;
  }

  // r ≡ -1 modulo the lowest level's block size: end the piece at every level
  // whose block size divides r + 1.
  void EndPieces(uint32_t r) {
    const uint64_t r1 = uint64_t{r} + 1;
    int lo = lo_;
    for (int i = lo_; i < hi_; ++i) {
      if (r1 % (uint64_t{kMinBlockSize} << i) != 0) break;
      if (len_[i] == 0 && i == hi_ - 1 && hi_ <= level_top_) {
        h_[hi_] = h_[i];
        half_[hi_] = half_[i];
        ++hi_;
      }
      // A full hash keeps its piece running, so the rest of the data ends up
      // in its final character.
      if (len_[i] < kMaxHash1) {
        digest_[i][len_[i]] = kAlphabet[h_[i] % 64];
        h_[i] = kPieceInit;
        if (len_[i] < kMaxHash2) half_[i] = kPieceInit;
        if (++len_[i] == kMaxHash2 + 1 && i <= candidate_top_) lo = i;
      }
    }
    if (lo != lo_) {
      lo_ = lo;
      lo_mask_ = (uint32_t{1} << lo) - 1;
    }
  }

  // Rolling hash over the last seven bytes; window_ holds them, oldest first.
  RollState roll_;
  unsigned char window_[kWindowSize] = {};

  int candidate_top_ = 0;  // highest level that may be chosen
  int level_top_ = 0;      // highest level kept (hash 2 of the highest candidate)
  int lo_ = 0;
  int hi_ = 1;
  uint32_t lo_mask_ = 0;

  // Per level: the running piece hash of hash 1, the one of the 31-character
  // hash 2 (stops resetting once that is full), and the characters so far.
  // Room for a full vector past the last level: lanes above hi_ carry junk
  // that is overwritten when their level starts.
  uint16_t h_[kMaxLevel + 1 + kLanes] = {};
  uint16_t half_[kMaxLevel + 1 + kLanes] = {};
  uint32_t len_[kMaxLevel + 1] = {};
  char digest_[kMaxLevel + 1][kMaxHash1] = {};
};

// Hashes what `read(buf, cap)` delivers (bytes read, 0 at the end, negative
// on error). A read error ends the data like its end; data shorter than
// `size` fails instead of being hashed.
template <typename ReadFn>
Result<std::string> HashSource(int64_t size, ReadFn read) {
  if (size < kMinDataSize) return {{}, ErrTooSmallDataSize()};
  Hasher hasher(size);
  unsigned char buf[kReadBufferSize];
  int64_t total = 0;
  for (;;) {
    const int64_t n = read(buf, sizeof buf);
    if (n <= 0) break;
    hasher.Update(buf, static_cast<size_t>(n));
    total += n;
  }
  if (total < size) return {{}, ErrShortRead()};
  return hasher.Finish();
}

Error PlatformError(const char* op) { return Errorf("{}: {}", op, std::strerror(errno)); }

struct Parsed {
  int64_t block_size = 0;
  std::string_view part1, part2;
};

Error Parse(std::string_view text, Parsed* out) {
  if (text.empty()) return ErrEmptyString();
  const size_t c1 = text.find(':');
  if (c1 == std::string_view::npos) return ErrInvalidFormat();
  const size_t c2 = text.find(':', c1 + 1);
  if (c2 == std::string_view::npos || text.find(':', c2 + 1) != std::string_view::npos) {
    return ErrInvalidFormat();
  }
  // An optional sign, then decimal digits only.
  std::string_view number = text.substr(0, c1);
  const bool plus = !number.empty() && number[0] == '+';
  if (plus) number.remove_prefix(1);
  if (number.empty() || (plus && number[0] == '-')) return ErrInvalidFormat();
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out->block_size);
  if (ec != std::errc() || end != number.data() + number.size()) return ErrInvalidFormat();
  out->part1 = text.substr(c1 + 1, c2 - c1 - 1);
  out->part2 = text.substr(c2 + 1);
  return {};
}

// Edit distance with insertion and deletion 1 and substitution 2, which is
// |x| + |y| - 2 * (longest common subsequence).
int64_t EditDistance(std::string_view x, std::string_view y) {
  return static_cast<int64_t>(x.size() + y.size() - 2 * LongestCommonSubsequence(x, y));
}

// The score of two parts whose edit distance is `distance`.
int ScoreOfDistance(int64_t distance, int64_t total) {
  if (total == 0) return 0;
  const int64_t s = distance * 64 / total;
  return static_cast<int>(100 - s * 100 / 64);
}

int PartScore(std::string_view x, std::string_view y) {
  return ScoreOfDistance(EditDistance(x, y), static_cast<int64_t>(x.size() + y.size()));
}

// No edit distance is below the difference of the lengths.
int PartScoreBound(std::string_view x, std::string_view y) {
  const int64_t lx = static_cast<int64_t>(x.size()), ly = static_cast<int64_t>(y.size());
  return ScoreOfDistance(lx > ly ? lx - ly : ly - lx, lx + ly);
}

}  // namespace

size_t LongestCommonSubsequenceTable(std::string_view x, std::string_view y) {
  if (x.size() < y.size()) std::swap(x, y);
  std::vector<size_t> row(y.size() + 1, 0);
  for (char cx : x) {
    size_t diag = 0;  // row[j - 1] of the previous line
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t up = row[j];
      row[j] = cx == y[j - 1] ? diag + 1 : std::max(up, row[j - 1]);
      diag = up;
    }
  }
  return row[y.size()];
}

namespace {

// Bit-parallel LCS length (one machine word holds a row of the table):
// `y` is at most 64 bytes; bit j of V is 0 where row j has grown.
size_t LcsBits(std::string_view x, std::string_view y) {
  uint64_t match[256] = {};
  for (size_t j = 0; j < y.size(); ++j) match[static_cast<unsigned char>(y[j])] |= uint64_t{1} << j;
  uint64_t v = ~uint64_t{0};
  for (char c : x) {
    const uint64_t u = v & match[static_cast<unsigned char>(c)];
    v = (v + u) | (v - u);
  }
  const uint64_t used = y.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << y.size()) - 1;
  return static_cast<size_t>(__builtin_popcountll(~v & used));
}

}  // namespace

Result<std::string> FuzzyReader(std::istream& source, int64_t size) {
  if (size < kMinDataSize) return {{}, ErrTooSmallDataSize()};
  source.clear();
  source.seekg(0, std::ios::beg);
  if (!source) return {{}, Error::New("cannot rewind the source")};
  return HashSource(size, [&source](unsigned char* buf, size_t cap) -> int64_t {
    source.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(cap));
    return source.gcount();
  });
}

Result<std::string> FuzzyBytes(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const int64_t size = static_cast<int64_t>(data.size());
  if (size < kMinDataSize) return {{}, ErrTooSmallDataSize()};
  Hasher hasher(size);
  hasher.Update(p, data.size());
  return hasher.Finish();
}

Result<std::string> FuzzyFile(int fd) {
  const off_t offset = ::lseek(fd, 0, SEEK_CUR);
  if (offset < 0) return {{}, PlatformError("seek")};
  if (::lseek(fd, 0, SEEK_SET) < 0) return {{}, PlatformError("seek")};
  struct stat st;
  if (::fstat(fd, &st) != 0) return {{}, PlatformError("stat")};
  Result<std::string> res = HashSource(st.st_size, [fd](unsigned char* buf, size_t cap) -> int64_t {
    for (;;) {
      const ssize_t n = ::read(fd, buf, cap);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  });
  if (res.err) return res;
  if (::lseek(fd, offset, SEEK_SET) < 0) return {{}, PlatformError("seek")};
  return res;
}

Result<std::string> FuzzyFilename(const std::string& path) {
  // Non-blocking so that a FIFO cannot stall the open; regular files are
  // unaffected and anything unseekable fails in FuzzyFile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {{}, Errorf("open {}: {}", path, std::strerror(errno))};
  Result<std::string> res = FuzzyFile(fd);
  ::close(fd);
  return res;
}

size_t LongestCommonSubsequence(std::string_view x, std::string_view y) {
  if (y.size() <= 64) return LcsBits(x, y);
  if (x.size() <= 64) return LcsBits(y, x);
  return LongestCommonSubsequenceTable(x, y);
}

namespace {

// Which parts of two hashes face each other, by their block sizes.
enum class Pairing { kNone, kSame, kFirstDouble, kSecondDouble };

Pairing PairOf(int64_t a, int64_t b) {
  if (a == b) return Pairing::kSame;
  // Compare as 128-bit so that doubling a huge block size cannot overflow.
  const __int128 ba = a, bb = b;
  if (ba == 2 * bb) return Pairing::kFirstDouble;
  if (bb == 2 * ba) return Pairing::kSecondDouble;
  return Pairing::kNone;
}

template <typename PartFn>
int ScoreWith(const Parsed& x, const Parsed& y, PartFn part) {
  switch (PairOf(x.block_size, y.block_size)) {
    case Pairing::kSame:
      if (x.part1 == y.part1) return 100;
      return std::max(part(x.part1, y.part1), part(x.part2, y.part2));
    case Pairing::kFirstDouble: return part(x.part1, y.part2);
    case Pairing::kSecondDouble: return part(x.part2, y.part1);
    case Pairing::kNone: break;
  }
  return 0;
}

Parsed View(const ParsedHash& h) { return Parsed{h.BlockSize(), h.Part1(), h.Part2()}; }

}  // namespace

Result<int> Distance(const std::string& a, const std::string& b) {
  Parsed x, y;
  if (Error err = Parse(a, &x)) return {0, err};
  if (Error err = Parse(b, &y)) return {0, err};
  return {ScoreWith(x, y, PartScore), {}};
}

Result<ParsedHash> ParsedHash::Parse(std::string text) {
  Result<ParsedHash> out;
  Parsed p;
  if (Error err = ::kx::ssdeep::Parse(text, &p)) {
    out.err = err;
    return out;
  }
  ParsedHash& h = out.value;
  h.block_size_ = p.block_size;
  h.p1_ = static_cast<size_t>(p.part1.data() - text.data());
  h.n1_ = p.part1.size();
  h.p2_ = static_cast<size_t>(p.part2.data() - text.data());
  h.n2_ = p.part2.size();
  h.text_ = std::move(text);  // offsets, not views: a move may relocate the bytes
  return out;
}

int Score(const ParsedHash& a, const ParsedHash& b) { return ScoreWith(View(a), View(b), PartScore); }

int ScoreBound(const ParsedHash& a, const ParsedHash& b) { return ScoreWith(View(a), View(b), PartScoreBound); }

}  // namespace kx::ssdeep
