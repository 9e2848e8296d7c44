#include "base/log.h"
#include "base/fd_io.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

namespace kx {
namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::kInfo)};
std::mutex g_capture_mu;
std::string* g_capture = nullptr;
std::atomic<LogLineWriter> g_writer{nullptr};

std::string TimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Emit(std::string line) {
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  {
    std::lock_guard<std::mutex> lock(g_capture_mu);
    if (g_capture) {
      g_capture->append(line);
      return;
    }
  }
  if (LogLineWriter writer = g_writer.load()) {
    writer(line);
    return;
  }
  WriteAll(STDERR_FILENO, line);
}

const char* LevelTag(LogLevel level) {
  switch (level) {
    case LogLevel::kError: return "[ERROR] ";
    case LogLevel::kWarn: return "[WARN] ";
    case LogLevel::kInfo: return "[INFO] ";
    case LogLevel::kDebug: return "[DEBUG] ";
  }
  return "";
}

}  // namespace

void SetLogLevel(LogLevel level) { g_level.store(static_cast<int>(level)); }
LogLevel GetLogLevel() { return static_cast<LogLevel>(g_level.load()); }
bool LogEnabled(LogLevel level) { return static_cast<int>(level) <= g_level.load(); }

void PlainLogLine(std::string_view text) { Emit(TimePrefix() + std::string(text)); }

void LevelLogLine(LogLevel level, std::string_view text) {
  if (!LogEnabled(level)) return;
  Emit(TimePrefix() + LevelTag(level) + std::string(text));
}

void SetLogLineWriter(LogLineWriter writer) { g_writer.store(writer); }

void SetLogCapture(std::string* sink) {
  std::lock_guard<std::mutex> lock(g_capture_mu);
  g_capture = sink;
}

}  // namespace kx
