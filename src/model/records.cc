/*
 * Implements the text forms of the verdict enums and of a ScanResult, keeps matched strings in
 * offset order, and converts Timestamps. Now reads the wall clock together with the local zone
 * offset. RFC3339 prints the local wall time followed by that offset, and ParseRFC3339 turns such
 * text back into Unix seconds while keeping the offset. An unset Timestamp prints as year 1 UTC,
 * and parsing that exact text gives an unset value again. The two fixed errors are function-local
 * statics, so every caller gets the same object to compare by identity.
 */
#include "model/records.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>

#include <fmt/format.h>

namespace kx {

std::string ToString(RTYPE t) {
  switch (t) {
    case RTYPE::RTYPE_UNKNOWN: return "RTYPE_UKNOWN";
    case RTYPE::RTYPE_BLACK: return "RTYPE_BLACK";
    case RTYPE::RTYPE_WHITE: return "RTYPE_WHITE";
    case RTYPE::RTYPE_SUSP: return "RTYPE_SUSP";
    case RTYPE::RTYPE_GRAY: return "RTYPE_GRAY";
    case RTYPE::RTYPE_NOTEXIST: return "RTYPE_NOTEXIST";
  }
  // Reached only for values outside the named enumerators, e.g. a stored 6 gives "RTYPE(6)".
  return fmt::format("RTYPE({})", static_cast<int>(t));
}

std::string ToString(JTYPE t) {
  switch (t) {
    case JTYPE::JTYPE_YARA: return "JTYPE_YARA";
    case JTYPE::JTYPE_LOCALMD5: return "JTYPE_LOCALMD5";
    case JTYPE::JTYPE_CLOUDMD5: return "JTYPE_CLOUDMD5";
    case JTYPE::JTYPE_LOCALSSDEEP: return "JTYPE_LOCALSSDEEP";
    case JTYPE::JTYPE_CLOUDSSDEEP: return "JTYPE_CLOUDSSDEEP";
    case JTYPE::JTYPE_CUSTOM: return "JTYPE_CUSTOM";
  }
  return fmt::format("JTYPE({})", static_cast<int>(t));
}

void SortByOffset(YR_MATCHED& m) {
  // stable_sort keeps matches that share an offset in their existing relative order, e.g. two
  // strings both at offset 40 stay as listed.
  std::stable_sort(m.begin(), m.end(), [](const YrMatch& a, const YrMatch& b) { return a.Offset < b.Offset; });
}

std::string ToString(const ScanResult& r) {
  const char* word = "";
  switch (r.Type) {
    case RTYPE::RTYPE_BLACK: word = "black"; break;
    case RTYPE::RTYPE_WHITE: word = "white"; break;
    case RTYPE::RTYPE_SUSP: word = "suspicious"; break;
    // Unknown, gray and not-exist leave the word empty, so the line has two spaces between name
    // and description.
    default: break;
  }
  return r.FileName + " " + word + " " + r.Description + "\n";
}

// ---- Timestamp ----

Timestamp Timestamp::Now() {
  auto now = std::chrono::system_clock::now();
  // One nanosecond count is split into seconds and remainder, so both parts come from the same
  // clock reading.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // tm_gmtoff from localtime_r is the local zone's offset at that instant, e.g. 3600 for UTC+1.
  return FromUnix(secs, static_cast<int32_t>(ns % 1000000000), static_cast<int32_t>(tm.tm_gmtoff));
}

Timestamp Timestamp::FromUnix(int64_t seconds, int32_t nanos, int32_t utc_offset_seconds) {
  Timestamp t;
  t.set = true;
  t.unix_seconds = seconds;
  t.nanos = nanos;
  t.utc_offset_seconds = utc_offset_seconds;
  return t;
}

std::string Timestamp::RFC3339() const {
  if (!set) return "0001-01-01T00:00:00Z";
  // Adding the offset before gmtime_r gives the wall-clock fields of the original zone: unix 0
  // with offset 3600 prints 1970-01-01T01:00:00+01:00.
  std::time_t local = static_cast<std::time_t>(unix_seconds + utc_offset_seconds);
  std::tm tm{};
  gmtime_r(&local, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    // Padded to nine digits, then trailing zeros trimmed: 500000000 becomes ".5", 123000 becomes
    // ".000123".
    std::snprintf(frac, sizeof frac, "%09d", nanos);
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (utc_offset_seconds == 0) {
    out += "Z";
  } else {
    int off = utc_offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // The sign is printed apart and the absolute value split: -19800 gives "-05:30"; leftover
    // seconds of the offset are not printed.
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

namespace {

// Reads exactly `n` decimal digits of `s` at `pos`.
bool ReadDigits(std::string_view s, size_t pos, size_t n, int& out) {
  // Bounds are checked before reading, so a short string fails instead of reading past its end.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<Timestamp> Timestamp::ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // 20 characters is the shortest accepted form, "YYYY-MM-DDTHH:MM:SSZ".
  if (s.size() < 20 || !ReadDigits(s, 0, 4, y) || s[4] != '-' || !ReadDigits(s, 5, 2, mo) || s[7] != '-' ||
      !ReadDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !ReadDigits(s, 11, 2, h) || s[13] != ':' ||
      !ReadDigits(s, 14, 2, mi) || s[16] != ':' || !ReadDigits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  // Each field is checked against fixed bounds only; a second of 60 is let through for a leap
  // second.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    int digits = 0;
    // Digits past the ninth are consumed but ignored, and fewer than nine are scaled up: ".5"
    // gives 500000000 and ".1234567891" gives 123456789.
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else {
    int oh, om;
    // The offset must be exactly "+HH:MM" or "-HH:MM" and end the text; a missing zone fails here
    // because pos + 6 then differs from the size.
    if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || !ReadDigits(s, pos + 1, 2, oh) ||
        s[pos + 3] != ':' || !ReadDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The sign applies to the whole offset: "-05:30" gives -19800.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  }
  if (pos != s.size()) return std::nullopt;
  // The zero time maps back to an unset Timestamp, matching what RFC3339 prints for unset.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && sec == 0 && nanos == 0 && offset == 0) return Timestamp{};
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as if they were UTC; subtracting the offset gives the real instant,
  // e.g. 01:00+01:00 gives 3600 - 3600 = 0.
  const int64_t local = static_cast<int64_t>(timegm(&tm));
  return FromUnix(local - offset, nanos, offset);
}

double Timestamp::SecondsSince(const Timestamp& earlier) const {
  // Seconds and nanos are differenced separately and summed as doubles, so a negative nanos part
  // borrows: 2.1 s minus 1.9 s gives 1 + (-0.8) = 0.2.
  return static_cast<double>(unix_seconds - earlier.unix_seconds) + static_cast<double>(nanos - earlier.nanos) / 1e9;
}

const Error& ErrCloudInvalid() {
  static const Error e = Error::New("cloud invalid");
  return e;
}

const Error& ErrDone() {
  static const Error e = Error::New("DONE");
  return e;
}

}  // namespace kx
