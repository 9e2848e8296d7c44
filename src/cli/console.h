// Operator messages on standard output, in four colours.
//
// Red marks failures, green progress and results, yellow notices, white
// hints. Each printer takes a text that is already translated (see T in
// i18n.h) and optional values:
//  - without values the text is printed as it is, "%" signs included;
//  - with values the text is a format whose "%v", "%s" and "%d" take the
//    values in order ("%%" is a percent sign, "%q" a quoted text);
//  - a line break is appended when the text does not end with one;
//  - colour codes wrap the whole text only when standard output is a
//    terminal, TERM is not "dumb" and NO_COLOR is unset or empty.
// Each message is written with one write, so lines from several threads do
// not interleave within a message.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace kx::cli {

enum class Color { kNone, kRed, kGreen, kYellow, kWhite };

// A value as "%v" shows it: texts unchanged, numbers in decimal, an error
// by its text ("<nil>" for none), booleans as true/false, lists in brackets.
inline std::string ToText(std::string_view s) { return std::string(s); }
inline std::string ToText(const std::string& s) { return s; }
inline std::string ToText(const char* s) { return s != nullptr ? s : ""; }
inline std::string ToText(const Error& e) { return e ? e.Text() : "<nil>"; }
inline std::string ToText(bool b) { return b ? "true" : "false"; }
template <typename N>
requires(std::integral<N> && !std::same_as<N, bool> && !std::same_as<N, char>) std::string ToText(N n) {
  return std::to_string(n);
}
std::string ToText(double d);
std::string ToText(const std::vector<std::string>& list);

// Fills a format's placeholders with already converted values. A missing
// value shows as "%!v(MISSING)"; values left over are appended as
// "%!(EXTRA <value>)". Both make a wrong catalogue entry visible instead of
// crashing.
std::string FormatMessage(std::string_view format, const std::vector<std::string>& values);

// Prints `text` in `color` following the rules above (no formatting).
void PrintColored(Color color, std::string_view text);

template <typename... Args>
void PrintMessage(Color color, std::string_view text, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    PrintColored(color, text);
  } else {
    PrintColored(color, FormatMessage(text, {ToText(args)...}));
  }
}

template <typename... Args>
void Red(std::string_view text, const Args&... args) {
  PrintMessage(Color::kRed, text, args...);
}
template <typename... Args>
void Green(std::string_view text, const Args&... args) {
  PrintMessage(Color::kGreen, text, args...);
}
template <typename... Args>
void Yellow(std::string_view text, const Args&... args) {
  PrintMessage(Color::kYellow, text, args...);
}
template <typename... Args>
void White(std::string_view text, const Args&... args) {
  PrintMessage(Color::kWhite, text, args...);
}

// Writes text to standard output as it is: no colour, no line break added.
void PrintPlain(std::string_view text);

// True when colour codes are written (terminal, TERM not "dumb", NO_COLOR
// unset or empty).
bool ColorEnabled();

// True when standard output is a terminal: only then is a line redrawn in
// place (progress line, spinner).
bool OutputIsTerminal();
// Columns of the terminal on standard output; 0 when unknown.
size_t TerminalColumns();

// The status line: one line redrawn in place at the bottom of the terminal
// (the progress line or the spinner). DrawStatusLine writes `frame` (a
// carriage return and the line) and keeps it as the drawn line. While one is
// drawn, any other console message, and any log line while standard error is
// a terminal too, first erases it and draws it again below what was written,
// so nothing lands on its end. EndStatusLine leaves the line on screen as
// it is and forgets it: the next console message ends the line (a log line
// on the terminal first gets a line feed); EraseStatusLine blanks it out
// first. Each call is one write under the console's lock.
void DrawStatusLine(std::string_view frame);
void EndStatusLine();
void EraseStatusLine();

// Tests: capture standard output in a string (nullptr restores it) and
// force colour on or off (reset with ResetColorOverride).
void SetConsoleCapture(std::string* sink);
void OverrideColor(bool enabled);
void ResetColorOverride();

}  // namespace kx::cli
