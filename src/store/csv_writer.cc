/*
 * Turns each record into one CSV line on the wrapped stream. Every field first gets an apostrophe
 * if a spreadsheet would run it, and is then quoted only if the neutralised text needs it. The
 * whole line is written in one call. Write and Flush both return the stream's state, so a failure
 * stays visible on later calls.
 */
#include "store/csv_writer.h"

#include <cstdint>

namespace kx {
namespace {

// Decodes the first UTF-8 sequence; U+FFFD for a malformed one.
uint32_t FirstRune(const std::string& s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  // ASCII bytes come back as they are; a lead byte whose sequence would run past the string's end
  // yields U+FFFD.
  if (c < 0x80) return c;
  if ((c & 0xE0) == 0xC0 && s.size() >= 2) return ((c & 0x1F) << 6) | (b(1) & 0x3F);
  if ((c & 0xF0) == 0xE0 && s.size() >= 3) return ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  if ((c & 0xF8) == 0xF0 && s.size() >= 4)
    return ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  return 0xFFFD;
}

// Unicode white space (the White_Space property).
bool IsSpace(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

}  // namespace

bool CsvWriter::FieldNeedsQuotes(const std::string& field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string::npos) return true;
  return IsSpace(FirstRune(field));
}

std::string CsvWriter::Neutralised(const std::string& field) {
  if (field.empty()) return field;
  switch (field[0]) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r': return "'" + field;
  }
  return field;
}

bool CsvWriter::Write(const std::vector<std::string>& record) {
  std::string line;
  for (size_t i = 0; i < record.size(); ++i) {
    if (i > 0) line.push_back(',');
    // Neutralising comes first so that quoting sees the apostrophe: "\tx" becomes "'\tx", which no
    // longer starts with white space and is written bare.
    const std::string f = Neutralised(record[i]);
    if (!FieldNeedsQuotes(f)) {
      line += f;
      continue;
    }
    line.push_back('"');
    for (char c : f) {
      // Embedded quotes are doubled, so a"b is written as "a""b".
      if (c == '"') line.push_back('"');
      line.push_back(c);
    }
    line.push_back('"');
  }
  line.push_back('\n');
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  return static_cast<bool>(out_);
}

bool CsvWriter::Flush() {
  out_.flush();
  return static_cast<bool>(out_);
}

}  // namespace kx
