// Context-triggered piecewise ("fuzzy") hashes in the spamsum text form
// "<block size>:<hash 1>:<hash 2>", and a 0..100 similarity score of two such
// texts.
//
// Hashing follows the published spamsum algorithm (rolling window of 7 bytes,
// piece hashes starting at 0x28021967 with multiplier 0x01000193, block sizes
// 3 * 2^n, hash 1 of at most 64 characters, hash 2 of at most 32), except that
// inputs under 4096 bytes are refused and no hash is returned when no block
// size of at least 3 yields more than 31 characters.
//
// Every call owns its own state: all functions are safe on any thread.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kx::ssdeep {

// Fixed errors, made once and recognised by identity.
const Error& ErrTooSmallDataSize();   // "Too small data size": fewer than 4096 bytes
const Error& ErrTooSmallBlockSize();  // "Too small block size": no usable block size
const Error& ErrShortRead();          // "Short read": the source held fewer bytes than its size
const Error& ErrEmptyString();        // "empty string": Distance of an empty text
const Error& ErrInvalidFormat();      // "invalid ssdeep format": Distance of a malformed text

// Smallest input that gets a hash.
inline constexpr int64_t kMinDataSize = 4096;

// Hash of `source`, whose size is `size` bytes. The stream is rewound to its
// start and read to its end; `size` alone chooses the starting block size.
// Fails with ErrTooSmallDataSize when size < 4096, ErrShortRead when the
// stream ends (or fails) before `size` bytes, ErrTooSmallBlockSize when the
// data has too few trigger points. The stream's position afterwards is
// unspecified (at its end or failed).
Result<std::string> FuzzyReader(std::istream& source, int64_t size);

// Hash of a byte buffer; the same as FuzzyReader over it with its length.
Result<std::string> FuzzyBytes(std::string_view data);

// Hash of the open file `fd`, sized by fstat. The file is rewound, hashed and,
// on success, put back at the offset it had; after a hashing failure it is
// left where reading stopped. Seek and status failures return the platform's
// error text. The descriptor stays open and owned by the caller.
Result<std::string> FuzzyFile(int fd);

// Opens `path` read-only, runs FuzzyFile and closes it.
Result<std::string> FuzzyFilename(const std::string& path);

// Similarity of two hash texts, 0 (unrelated) to 100. A text that is empty
// gives 0 with ErrEmptyString; one without exactly two colons or whose block
// size is not a decimal integer gives 0 with ErrInvalidFormat (the first text
// is checked first). Texts whose block sizes are neither equal nor a factor of
// two apart score 0. Unlike the classic comparison, runs of equal characters
// are kept, no common 7-character substring is required, small block sizes are
// not capped, and equal block sizes with equal first parts score 100.
Result<int> Distance(const std::string& a, const std::string& b);

// A hash text parsed once, for comparing it with many others. Copyable; it
// owns its text.
class ParsedHash {
 public:
  // Parses like Distance: ErrEmptyString or ErrInvalidFormat on a bad text.
  static Result<ParsedHash> Parse(std::string text);

  int64_t BlockSize() const { return block_size_; }
  std::string_view Part1() const { return std::string_view(text_).substr(p1_, n1_); }
  std::string_view Part2() const { return std::string_view(text_).substr(p2_, n2_); }

 private:
  std::string text_;
  int64_t block_size_ = 0;
  size_t p1_ = 0, n1_ = 0, p2_ = 0, n2_ = 0;
};

// Distance of the two texts `a` and `b` were parsed from.
int Score(const ParsedHash& a, const ParsedHash& b);

// The largest score `a` and `b` could reach, from their block sizes and part
// lengths alone; Score(a, b) never exceeds it. Cheap: no part is compared.
int ScoreBound(const ParsedHash& a, const ParsedHash& b);

// Length of the longest common subsequence of `x` and `y`: bit-parallel when
// either is at most 64 bytes long, else the classic row table.
size_t LongestCommonSubsequence(std::string_view x, std::string_view y);
// The same by the row table alone, for any lengths (the reference for tests
// and benchmarks of the bit-parallel path).
size_t LongestCommonSubsequenceTable(std::string_view x, std::string_view y);

}  // namespace kx::ssdeep
