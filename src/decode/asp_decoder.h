// Decoder for script-encoded ASP and HTML pages.
//
// The script encoder turns a script into a block
//   #@~^ <6 base64 chars: length> == <encoded text> <6 base64 chars: checksum> == ^#~@
// in which every character is substituted through one of three tables, the
// table changing with the position in the block. `AspDecode` copies its input
// to its output and replaces each such block by the plain script text. On the
// way it can also undo URL escapes (%XY) and a small set of named HTML
// character references (&lt; and friends).
//
// Input is handled one line at a time; line ends (LF, CRLF) are dropped, so
// the output is the concatenation of the input's lines. Output never exceeds
// the input in size, and a run holds a fixed amount of memory besides the
// output it produces.
//
// All functions are safe to call from several threads at once: the tables are
// built at compile time and never change, and each run keeps its state to
// itself (the options record excepted, which belongs to the caller).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kx {

// Options of a run. The caller fills them in; the run changes `urlState` and
// `htmlState` as it goes (see below), so one record serves one run at a time.
struct AspOptions {
  // 0: % escapes are left alone; 1: they are decoded; 2: the run has just
  // decoded one (so the decoded character is not taken for the start of
  // another escape); it returns to 1 at the next step.
  int urlState = 0;
  // The same three values for named character references (&name;).
  int htmlState = 0;
  // Write progress messages to standard output.
  bool verbose = false;
  // After a block, copy everything up to the end of the current tag (">") and
  // the start of the next one ("<") before looking for markers again.
  bool smart = false;
  // 0 for none, else a Windows code page number (932, 936, 949, 950, 1361
  // know double-byte characters); governs bytes from 0x80 up inside blocks.
  int codePage = 0;
};

// Status of a run stopped by an over-long entity name.
inline constexpr int kAspStatusTooLongName = 10;

// Reads up to `n` bytes into `buf`. Returns the number read, 0 at the end of
// the input, or an error for any other failure (which ends the input).
using AspSource = std::function<Result<std::size_t>(char* buf, std::size_t n)>;
// Takes `n` bytes of output. Failures of the sink are not reported by a run.
using AspSink = std::function<void(const char* data, std::size_t n)>;

// Decodes the source's text into the sink. Returns status 0, or
// kAspStatusTooLongName after the too-long-name error, together with the
// run's error or none. An error does not mean the output is unusable: a run
// writes everything it decoded before it returns, and it keeps going after a
// checksum mismatch (the error then names one of the three tips below).
Result<int> AspDecode(AspOptions& opt, const AspSource& in, const AspSink& out);
// The same over standard streams; a stream that goes bad while reading is a
// read failure (ErrAspReadFailed).
Result<int> AspDecode(AspOptions& opt, std::istream& in, std::ostream& out);
// The same, appending the output to `*out`.
Result<int> AspDecode(AspOptions& opt, std::istream& in, std::string* out);
Result<int> AspDecode(AspOptions& opt, std::string_view in, std::string* out);

// The fixed errors of a run, recognised by identity. Their texts end in a
// line feed, as they are meant to be printed as they are.
const Error& ErrAspPrematureEnd();  // "Error: Premature end of file.\n"
const Error& ErrAspTryCodePage();   // "Tip: Maybe try another codepage.\n"
const Error& ErrAspSpecialChars();  // "Tip: The file seems to contain special characters, try the -cp option.\n"
const Error& ErrAspCorrupted();     // "Tip: the file may be corrupted.\n"
const Error& ErrAspReadFailed();    // a std::istream source went bad

// ---- The building blocks, exposed for tests and for tools ----

// The encoder's substitution table: 97 rows of three bytes, the encoded forms
// of tab and of each character from 32 to 127 in the three encodings, and a
// terminating zero byte (292 bytes).
std::span<const std::uint8_t, 292> AspRawTable();
// The encoder's pick sequence: which of the three tables encodes the
// character at each position of a block, modulo 64.
std::span<const std::uint8_t, 64> AspPickSequence();

// Three tables mapping an encoded character (0-127) to its plain character.
using AspTransTables = std::array<std::array<std::uint8_t, 128>, 3>;
const AspTransTables& maketrans();
// Base64 digit values of the characters 0-127 (0 for non-digits).
const std::array<std::uint8_t, 128>& makedigits();

// The character an "@x" escape inside a block stands for: "#" carriage
// return, "&" line feed, "!" "<", "*" ">", "$" "@"; bytes from 0x80 come back
// unchanged; anything else gives "?".
std::uint8_t unescape(std::uint8_t c);

// The little-endian 32-bit number whose four bytes are the base64 decoding of
// the first six characters of `six` (missing characters and characters that
// are no base64 digit count as 0).
std::uint32_t decodeBase64(std::string_view six);

// Whether `b` starts a two-byte character in the code page. 932: 0x81-0x9F
// and 0xE0-0xFC; 936 (GBK), 949 and 950: 0x81-0xFE; 1361: 0x84-0xD3 and
// 0xE0-0xF9; any other code page: none.
bool IsLeadByte(int codePage, std::uint8_t b);

// One named character reference.
struct entitymap {
  std::string_view name;
  char mapped;
};
// The character of an entity name (exact, case-sensitive match on one of the
// 27 names known), or "?".
char DecodeMnemonic(std::string_view name);

}  // namespace kx
