#include "util/version.h"

#include <charconv>
#include <string_view>

namespace kx {

namespace {

// Blanks that separate words; a line feed is not one of them.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// A small reader for the fixed version format: integers, literal text, blank
// runs and one trailing word.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // Optional blanks, an optional sign and at least one decimal digit.
  bool Int(int64_t* out) {
    SkipBlanks();
    size_t start = pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    size_t digits = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    if (pos_ == digits) return false;
    std::string_view tok = in_.substr(start, pos_ - start);
    if (tok[0] == '+') tok.remove_prefix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    if (ec != std::errc() || end != tok.data() + tok.size()) return false;  // out of range
    *out = v;
    return true;
  }

  // Optional blanks, then the characters up to the next blank or line feed;
  // fails when that word is empty.
  bool Word(std::string* out) {
    SkipBlanks();
    size_t start = pos_;
    while (pos_ < in_.size() && !IsBlank(in_[pos_]) && in_[pos_] != '\n') ++pos_;
    if (pos_ == start) return false;
    *out = std::string(in_.substr(start, pos_ - start));
    return true;
  }

  // Matches literal format text. A run of blanks in the format matches one or
  // more blanks in the input, or the end of the input; any other character
  // must be present as it is.
  bool Literal(std::string_view lit) {
    size_t i = 0;
    while (i < lit.size()) {
      if (IsBlank(lit[i])) {
        while (i < lit.size() && IsBlank(lit[i])) ++i;
        if (pos_ == in_.size()) continue;
        if (!IsBlank(in_[pos_])) return false;
        SkipBlanks();
        continue;
      }
      if (pos_ >= in_.size() || in_[pos_] != lit[i]) return false;
      ++pos_;
      ++i;
    }
    return true;
  }

 private:
  void SkipBlanks() {
    while (pos_ < in_.size() && IsBlank(in_[pos_])) ++pos_;
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

VersionInt NewVersionInt(const std::string& text, const std::string& separator) {
  VersionInt v;
  Reader r(text);
  if (!r.Int(&v.Major)) return v;
  if (!r.Literal(".") || !r.Int(&v.Minor)) return v;
  if (!r.Literal(".") || !r.Int(&v.Revision)) return v;
  if (separator.empty()) return v;
  if (!r.Literal(separator)) return v;
  r.Word(&v.Build);
  return v;
}

bool VersionInt::GreatThan(const VersionInt& o) const {
  if (Major != o.Major) return Major > o.Major;
  if (Minor != o.Minor) return Minor > o.Minor;
  return Revision > o.Revision;
}

bool VersionInt::LessThan(const VersionInt& o) const { return o.GreatThan(*this); }

bool VersionInt::Equal(const VersionInt& o) const {
  return Major == o.Major && Minor == o.Minor && Revision == o.Revision && Build == o.Build;
}

bool VersionInt::Compatible(const VersionInt& o) const { return Major == o.Major && Minor == o.Minor; }

}  // namespace kx
