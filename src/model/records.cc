#include "model/records.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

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
  std::stable_sort(m.begin(), m.end(),
                   [](const YrMatch& a, const YrMatch& b) { return a.Offset < b.Offset; });
}

std::string ToString(const ScanResult& r) {
  const char* word = "";
  switch (r.Type) {
    case RTYPE::RTYPE_BLACK: word = "black"; break;
    case RTYPE::RTYPE_WHITE: word = "white"; break;
    case RTYPE::RTYPE_SUSP: word = "suspicious"; break;
    default: break;
  }
  return r.FileName + " " + word + " " + r.Description + "\n";
}

// ---- Timestamp ----

Timestamp Timestamp::Now() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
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
  std::time_t local = static_cast<std::time_t>(unix_seconds + utc_offset_seconds);
  std::tm tm{};
  gmtime_r(&local, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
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
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

std::optional<Timestamp> Timestamp::ParseRFC3339(const std::string& text) {
  int y, mo, d, h, mi, s;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6)
    return std::nullopt;
  size_t pos = static_cast<size_t>(consumed);
  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (std::sscanf(text.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && s == 0 && nanos == 0 && offset == 0)
    return Timestamp{};
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  int64_t local = static_cast<int64_t>(timegm(&tm));
  return FromUnix(local - offset, nanos, offset);
}

double Timestamp::SecondsSince(const Timestamp& earlier) const {
  return static_cast<double>(unix_seconds - earlier.unix_seconds) +
         static_cast<double>(nanos - earlier.nanos) / 1e9;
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
