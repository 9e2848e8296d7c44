// Diagnostic logging to standard error.
//
// Two loggers, as the program uses them:
//  - the plain logger (PlainLog): every line gets a "YYYY/MM/DD HH:MM:SS "
//    prefix and is never filtered; the scan engine and the updater use it.
//  - the levelled logger (LogError/LogWarn/LogInfo/LogDebug): lines at or above
//    the level chosen with SetLogLevel; the front end uses it.
// Both are safe to call from any thread; a line is written with one write().
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kx {

enum class LogLevel { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3 };

void SetLogLevel(LogLevel level);
LogLevel GetLogLevel();
bool LogEnabled(LogLevel level);

// Writes one line (a line feed is added when missing).
void PlainLogLine(std::string_view text);
void LevelLogLine(LogLevel level, std::string_view text);

// Tests redirect both loggers into a string; nullptr restores stderr.
void SetLogCapture(std::string* sink);

// Replaces the write of a finished line (line feed included) to standard
// error; nullptr restores it. The console installs one so that a line it
// keeps redrawn in place on the terminal is cleared before a log line is
// written, instead of the log line landing on its end. The writer must be
// safe to call from any thread and must not log.
using LogLineWriter = void (*)(std::string_view line);
void SetLogLineWriter(LogLineWriter writer);

template <typename... Args>
void PlainLog(fmt::format_string<Args...> f, Args&&... args) {
  PlainLogLine(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void LogError(fmt::format_string<Args...> f, Args&&... args) {
  if (LogEnabled(LogLevel::kError)) LevelLogLine(LogLevel::kError, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void LogWarn(fmt::format_string<Args...> f, Args&&... args) {
  if (LogEnabled(LogLevel::kWarn)) LevelLogLine(LogLevel::kWarn, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void LogInfo(fmt::format_string<Args...> f, Args&&... args) {
  if (LogEnabled(LogLevel::kInfo)) LevelLogLine(LogLevel::kInfo, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void LogDebug(fmt::format_string<Args...> f, Args&&... args) {
  if (LogEnabled(LogLevel::kDebug)) LevelLogLine(LogLevel::kDebug, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kx
