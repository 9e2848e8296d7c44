#include "cli/text_table.h"

#include <algorithm>

namespace kx::cli {
namespace {

// Decodes one UTF-8 sequence at `s[i]`; returns its code point and advances
// `i`, or returns -1 (and advances one byte) for a malformed sequence.
int32_t NextCodePoint(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return -1;
  }
  int32_t cp = len == 1 ? b0 : b0 & (0x7f >> len);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xc0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  i += static_cast<size_t>(len);
  return cp;
}

// East Asian Wide and Fullwidth ranges (the blocks a console draws in two
// columns).
bool IsWide(int32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0x303e) || (cp >= 0x3041 && cp <= 0x33ff) ||
         (cp >= 0x3400 && cp <= 0x4dbf) || (cp >= 0x4e00 && cp <= 0x9fff) || (cp >= 0xa000 && cp <= 0xa4cf) ||
         (cp >= 0xac00 && cp <= 0xd7a3) || (cp >= 0xf900 && cp <= 0xfaff) || (cp >= 0xfe30 && cp <= 0xfe4f) ||
         (cp >= 0xff00 && cp <= 0xff60) || (cp >= 0xffe0 && cp <= 0xffe6) || (cp >= 0x1f300 && cp <= 0x1f64f) ||
         (cp >= 0x1f900 && cp <= 0x1f9ff) || (cp >= 0x20000 && cp <= 0x3fffd);
}

bool IsZeroWidth(int32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || (cp >= 0x300 && cp <= 0x36f) || cp == 0x200b ||
         (cp >= 0xfe00 && cp <= 0xfe0f);
}

bool IsNumber(std::string_view s) {
  if (s.empty()) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

enum class Align { kLeft, kRight, kCenter };

std::string Pad(const std::string& text, size_t width, Align align) {
  const size_t w = DisplayWidth(text);
  const size_t gap = width > w ? width - w : 0;
  size_t before = 0;
  if (align == Align::kRight) before = gap;
  if (align == Align::kCenter) before = gap / 2;
  return std::string(before, ' ') + text + std::string(gap - before, ' ');
}

}  // namespace

size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    const int32_t cp = NextCodePoint(text, i);
    if (cp < 0) {
      width += 1;
    } else if (IsZeroWidth(cp)) {
      continue;
    } else {
      width += IsWide(cp) ? 2 : 1;
    }
  }
  return width;
}

std::string TextTable::Render() const {
  size_t columns = std::max(header_.size(), footer_.size());
  for (const Row& r : rows_) columns = std::max(columns, r.size());
  if (columns == 0) return "";

  auto cell = [](const Row& r, size_t c) -> std::string { return c < r.size() ? r[c] : std::string(); };
  std::vector<size_t> widths(columns, 0);
  auto measure = [&](const Row& r, bool upper) {
    for (size_t c = 0; c < r.size(); ++c) {
      widths[c] = std::max(widths[c], DisplayWidth(upper ? Upper(r[c]) : r[c]));
    }
  };
  measure(header_, true);
  for (const Row& r : rows_) measure(r, false);
  measure(footer_, true);

  std::string rule = "+";
  for (size_t w : widths) rule += std::string(w + 2, '-') + "+";
  rule += "\n";

  auto line = [&](const Row& r, bool edge) {
    std::string out = "|";
    for (size_t c = 0; c < columns; ++c) {
      std::string text = cell(r, c);
      Align align = Align::kLeft;
      if (edge) {
        text = Upper(std::move(text));
        align = Align::kCenter;
      } else if (IsNumber(text)) {
        align = Align::kRight;
      }
      out += ' ';
      out += Pad(text, widths[c], align);
      out += " |";
    }
    return out + "\n";
  };

  std::string out = rule;
  if (!header_.empty()) out += line(header_, true) + rule;
  for (const Row& r : rows_) out += line(r, false);
  if (!rows_.empty()) out += rule;
  if (!footer_.empty()) out += line(footer_, true) + rule;
  return out;
}

}  // namespace kx::cli
