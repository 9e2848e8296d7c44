#include "cli/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/fd_io.h"
#include "base/log.h"
#include "cli/text_table.h"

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

// The status line drawn last, empty when none is drawn; under g_mu.
std::string g_status;
// A status line was ended and the cursor still stands at its end: the next
// console message ends the line itself (the summary starts with a line
// feed), a log line must not be written there. Under g_mu.
bool g_line_open = false;

// Under g_mu.
void WriteLocked(std::string_view text) {
  if (g_capture != nullptr) {
    g_capture->append(text);
    return;
  }
  WriteAll(STDOUT_FILENO, text);
}

// Under g_mu: blanks out the drawn status line and leaves the cursor at the
// start of the line.
void EraseLocked() {
  if (g_status.empty()) return;
  WriteLocked("\r" + std::string(DisplayWidth(g_status), ' ') + "\r");
}

// An ordinary message: it must not land on the end of a drawn status line,
// which is drawn again below it once the message has ended its own line.
void WriteOut(std::string_view text) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!text.empty()) g_line_open = false;
  if (g_status.empty() || text.empty()) {
    WriteLocked(text);
    return;
  }
  EraseLocked();
  WriteLocked(text);
  if (text.back() == '\n') {
    WriteLocked(g_status);
  } else {
    g_status.clear();  // the message goes on where the line was
  }
}

// The log's writer while a status line may be drawn.
void WriteLogLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(g_mu);
  const bool shared_screen = (!g_status.empty() || g_line_open) && g_capture == nullptr && ::isatty(STDERR_FILENO) == 1;
  if (shared_screen && g_line_open) {
    WriteLocked("\n");
    g_line_open = false;
  }
  if (shared_screen) EraseLocked();
  WriteAll(STDERR_FILENO, line);
  if (shared_screen) WriteLocked(g_status);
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
      case '%': out.push_back('%'); break;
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
  // The common convention: any non-empty value turns colour off.
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

bool OutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

size_t TerminalColumns() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

void DrawStatusLine(std::string_view frame) {
  static std::once_flag log_hooked;
  std::call_once(log_hooked, [] { SetLogLineWriter(WriteLogLine); });
  std::lock_guard<std::mutex> lock(g_mu);
  WriteLocked(frame);
  g_status.assign(frame);
  g_line_open = false;
}

void EndStatusLine() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_line_open = !g_status.empty();
  g_status.clear();
}

void EraseStatusLine() {
  std::lock_guard<std::mutex> lock(g_mu);
  EraseLocked();
  g_status.clear();
  g_line_open = false;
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
