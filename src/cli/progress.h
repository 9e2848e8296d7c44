// What the operator sees while a scan runs: the spinner shown while files are
// counted, and the progress line that is rewritten in place once a second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace kx::cli {

// A duration as the operator reads it: "1h0m5s", "12.503112s", "1m5s"; below
// one second in ms, µs or ns with decimals ("1.5ms"); zero is "0s".
std::string DurationText(std::chrono::nanoseconds d);

// The progress line for `processed` of `planned` files after `elapsed`:
//   |###-------| 300/1000  30% [elapsed: 12.5s left: 29s, 24.00 iters/sec]
// The bar has 10 cells; ratio, percentage and time left are clamped when the
// processed count passes the planned one or nothing is planned, so the bar
// never grows past its cells and the time left never goes negative.
std::string FormatProgressBar(uint64_t planned, uint64_t processed, std::chrono::nanoseconds elapsed);

// `line` cut to at most `columns` terminal columns: whole fields are dropped
// from the end (a field starts at " [", ", " or a label such as "left:"),
// else whole words, else the line is cut. A line that fits, or `columns` 0
// (width unknown), is returned unchanged.
std::string FitToWidth(std::string_view line, size_t columns);

// Writes a line over the current console line; returns the write's error.
using LineRenderer = std::function<Error(std::string_view line)>;

// A renderer over `write`: each line goes out as one write of a carriage
// return, the line, and as many blanks as the previous line was wider.
// `sync` (may be empty) runs after each write; its outcome is not looked at.
// `columns` (may be empty) gives the terminal's width at each call: a line
// is then fitted (FitToWidth) to one column less, so that it never wraps.
LineRenderer MakeRendererFunc(std::function<Error(std::string_view)> write, std::function<void()> sync = {},
                              std::function<size_t()> columns = {});
// A renderer drawing the console's status line (see console.h), fitted to
// the terminal's width. Only for a terminal on standard output.
LineRenderer MakeRendererFunc();

// The spinner: "|", "/", "-", "\" in turn, one step every 100 ms, on a task
// of its own between Start and Stop, drawn as the console's status line;
// frames are drawn only when standard output is a terminal. Stop erases the
// frame and writes "\b\b\n", or only "\n" when no frame was drawn, so a
// pipe gets neither frames nor backspaces. Not copyable; the destructor
// stops it.
class Spinner {
 public:
  // `animate`: draw frames (default: standard output is a terminal).
  Spinner();
  explicit Spinner(bool animate);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  void Start();
  // Safe to call more than once; only the first call after Start writes.
  void Stop();

 private:
  void Spin();

  const bool animate_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  std::thread task_;
};

}  // namespace kx::cli
