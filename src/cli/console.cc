#include "cli/console.h"
#include "base/fd_io.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kx::cli {
namespace {

std::mutex g_mu;
std::string* g_capture = nullptr;
// -1: decide from the terminal; 0/1: forced by a test.
std::atomic<int> g_color_override{-1};

const char* ColorCode(Color c) {
  switch (c) {
    case Color::kRed: return "\x1b[31m";
    case Color::kGreen: return "\x1b[32m";
    case Color::kYellow: return "\x1b[33m";
    case Color::kWhite: return "\x1b[37m";
    case Color::kNone: return "";
  }
  return "";
}

void WriteOut(std::string_view text) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_capture != nullptr) {
    g_capture->append(text);
    return;
  }
  WriteAll(STDOUT_FILENO, text);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string ToText(double d) {
  std::string s = fmt::format("{}", d);
  return s;
}

std::string ToText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += list[i];
  }
  out.push_back(']');
  return out;
}

std::string FormatMessage(std::string_view format, const std::vector<std::string>& values) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    switch (verb) {
      case '%':
        out.push_back('%');
        break;
      case 'v':
      case 's':
      case 'd':
      case 'q':
        if (next < values.size()) {
          out += verb == 'q' ? Quote(values[next]) : values[next];
          ++next;
        } else {
          out += "%!";
          out.push_back(verb);
          out += "(MISSING)";
        }
        break;
      default:
        // Not a verb of ours: keep it as written.
        out.push_back('%');
        out.push_back(verb);
    }
  }
  for (; next < values.size(); ++next) out += "%!(EXTRA " + values[next] + ")";
  return out;
}

bool ColorEnabled() {
  int forced = g_color_override.load();
  if (forced >= 0) return forced == 1;
  if (::isatty(STDOUT_FILENO) == 0) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

void PrintColored(Color color, std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (color != Color::kNone && ColorEnabled()) {
    line = ColorCode(color) + line + "\x1b[0m";
  }
  WriteOut(line);
}

void PrintPlain(std::string_view text) { WriteOut(text); }

void SetConsoleCapture(std::string* sink) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_capture = sink;
}

void OverrideColor(bool enabled) { g_color_override.store(enabled ? 1 : 0); }
void ResetColorOverride() { g_color_override.store(-1); }

}  // namespace kx::cli
