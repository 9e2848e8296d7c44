/*
 * Turns scan progress into console text. FormatProgressBar builds the bar line and uses
 * DurationText for the elapsed and remaining times, and FitToWidth shortens a line to a column
 * count. The renderer from MakeRendererFunc fits each line and writes it over the current one,
 * keeping the previous width in state shared by its copies. Spinner shares running_ under mu_ with
 * its drawing thread: Start creates the thread, and Stop clears the flag, wakes the thread through
 * cv_ and joins it.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>

#include "cli/console.h"
#include "cli/text_table.h"

namespace kx::cli {
namespace {

constexpr std::string_view kBarStart = "|";
constexpr std::string_view kBarEnd = "|";
constexpr char kFilledCell = '#';
constexpr char kEmptyCell = '-';
constexpr int kBarWidth = 10;

constexpr std::chrono::milliseconds kSpinnerStep{100};
constexpr const char* kSpinnerFrames[] = {"|", "/", "-", "\\"};

// "<v / 10^digits>[.<fraction without trailing zeros>]".
std::string WithFraction(uint64_t v, int digits) {
  // scale is 10^digits, so for v=1500000 and digits 6 the whole part is "1" and frac is 500000.
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string text = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return text;
  // Zero-padding keeps the fraction's leading zeros (v=1005, digits 3 gives "005", so "1.005"),
  // and trimming turns "500000" into "5", giving "1.5".
  std::string f = fmt::format("{:0{}d}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return text + "." + f;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Unsigned negation also covers the most negative value.
  const uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string text;
  if (u < 1000) {
    text = std::to_string(u) + "ns";
  } else if (u < 1000'000) {
    text = WithFraction(u, 3) + "µs";
  } else if (u < 1000'000'000) {
    text = WithFraction(u, 6) + "ms";
  } else {
    const uint64_t secs = u / 1000'000'000;
    // The seconds within the minute are rejoined with the sub-second rest and printed with 9
    // digits. For 3725.5 s, secs is 3725, s is "5.5s", mins is 62 and the text is "1h2m5.5s".
    const std::string s = WithFraction(secs % 60 * 1000'000'000 + u % 1000'000'000, 9) + "s";
    const uint64_t mins = secs / 60;
    if (mins == 0) {
      text = s;
    } else if (mins < 60) {
      text = std::to_string(mins) + "m" + s;
    } else {
      text = std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m" + s;
    }
  }
  return neg ? "-" + text : text;
}

std::string FormatProgressBar(uint64_t planned, uint64_t processed, std::chrono::nanoseconds elapsed) {
  // More processed than planned (files appeared during the walk) or nothing
  // planned: show a full bar and no time left rather than overrun.
  double ratio = 1.0;
  // For 300 of 1000 the ratio is 0.3, which gives three filled cells and " 30%".
  if (planned > 0 && processed <= planned) ratio = static_cast<double>(processed) / static_cast<double>(planned);
  if (planned == 0 && processed == 0) ratio = 0.0;

  const int filled = std::clamp(static_cast<int>(ratio * kBarWidth), 0, kBarWidth);
  std::string bar(kBarStart);
  bar.append(static_cast<size_t>(filled), kFilledCell);
  bar.append(static_cast<size_t>(kBarWidth - filled), kEmptyCell);
  bar += kBarEnd;

  const std::string percent = fmt::format("{:3d}%", static_cast<int>(ratio * 100));

  const int64_t ns = elapsed.count();
  const double seconds = static_cast<double>(ns / 1000'000'000) + static_cast<double>(ns % 1000'000'000) / 1e9;
  const double rate = seconds > 0 ? static_cast<double>(processed) / seconds : 0.0;

  std::chrono::seconds left{0};
  // Time left is the remaining count times the average time per file so far. For 300 files in 12.5
  // s with 700 to go, that is 29.17 s, truncated to 29s. It stays 0 when nothing has been
  // processed yet or every planned file is done.
  if (processed > 0 && processed < planned && seconds > 0) {
    const double per_file = seconds / static_cast<double>(processed);
    left = std::chrono::seconds(static_cast<int64_t>(static_cast<double>(planned - processed) * per_file));
  }

  return fmt::format("{} {}/{} {} [elapsed: {} left: {}, {:5.2f} iters/sec]", bar, processed, planned, percent,
                     DurationText(elapsed), DurationText(left), rate);
}

std::string FitToWidth(std::string_view line, size_t columns) {
  if (columns == 0 || DisplayWidth(line) <= columns) return std::string(line);
  auto trimmed = [](std::string_view cut) {
    while (!cut.empty() && (cut.back() == ' ' || cut.back() == ',')) cut.remove_suffix(1);
    return std::string(cut);
  };
  // Best: drop whole fields from the end, a field starting at " [", ", " or
  // a label ("left:"), so that no number is left without what it counts.
  for (size_t blank = line.rfind(' '); blank != std::string_view::npos && blank > 0;
       blank = line.rfind(' ', blank - 1)) {
    const std::string_view rest = line.substr(blank + 1);
    const std::string_view word = rest.substr(0, rest.find(' '));
    // A boundary is a blank after a comma, before "[", or before a word ending in ":".
    const bool field = line[blank - 1] == ',' || rest.starts_with("[") || word.ends_with(":");
    if (field && DisplayWidth(line.substr(0, blank)) <= columns) return trimmed(line.substr(0, blank));
  }
  // Else the longest prefix of whole UTF-8 sequences that fits, without the
  // word cut in half when a whole one can go instead.
  size_t fits = 0;
  size_t width = 0;
  for (size_t i = 0; i < line.size();) {
    size_t len = 1;
    const auto lead = static_cast<unsigned char>(line[i]);
    // The lead byte sets the sequence length; any other byte counts alone, and the length is
    // clipped at the line's end.
    if (lead >= 0xF0) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    len = std::min(len, line.size() - i);
    const size_t w = DisplayWidth(line.substr(i, len));
    if (width + w > columns) break;
    width += w;
    i += len;
    fits = i;
  }
  std::string_view cut = line.substr(0, fits);
  // When the cut ends inside a word, it falls back to the prefix's last blank past index 0.
  if (line[fits] != ' ') {
    const size_t blank = cut.rfind(' ');
    if (blank != std::string_view::npos && blank > 0) cut = cut.substr(0, blank);
  }
  return trimmed(cut);
}

LineRenderer MakeRendererFunc(std::function<Error(std::string_view)> write, std::function<void()> sync,
                              std::function<size_t()> columns) {
  auto last = std::make_shared<size_t>(0);
  return [write = std::move(write), sync = std::move(sync), columns = std::move(columns),
          last](std::string_view given) -> Error {
    const size_t cols = columns ? columns() : 0;
    // One column spare: a line that fills the last column leaves some
    // terminals waiting to wrap at the next character.
    const std::string line = cols > 1 ? FitToWidth(given, cols - 1) : std::string(given);
    const size_t width = DisplayWidth(line);
    std::string out;
    out.reserve(1 + std::max(line.size(), *last));
    out.push_back('\r');
    out.append(line);
    // A 52-wide line after a 60-wide one gets 8 blanks to cover the old tail.
    if (*last > width) out.append(*last - width, ' ');
    Error err = write(out);
    if (sync) sync();
    *last = width;
    return err;
  };
}

LineRenderer MakeRendererFunc() {
  return MakeRendererFunc(
      [](std::string_view frame) {
        DrawStatusLine(frame);
        return Error();
      },
      {}, TerminalColumns);
}

// ---- Spinner ----

Spinner::Spinner() : Spinner(OutputIsTerminal()) {}
Spinner::Spinner(bool animate) : animate_(animate) {}

Spinner::~Spinner() { Stop(); }

void Spinner::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return;
  running_ = true;
  // A second Start while running returns early, so at most one thread exists.
  if (animate_) task_ = std::thread([this] { Spin(); });
}

void Spinner::Spin() {
  std::unique_lock<std::mutex> lock(mu_);
  for (size_t i = 0; running_; i = (i + 1) % std::size(kSpinnerFrames)) {
    DrawStatusLine(std::string("\r") + kSpinnerFrames[i]);
    // wait_for releases mu_ while waiting and returns as soon as Stop clears running_.
    cv_.wait_for(lock, kSpinnerStep, [&] { return !running_; });
  }
}

void Spinner::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return;
    running_ = false;
  }
  cv_.notify_all();
  // task_ is joinable only when Start created a thread, so only an animated spinner erases its
  // line.
  if (task_.joinable()) {
    task_.join();
    EraseStatusLine();
    PrintPlain("\b\b\n");
  } else {
    PrintPlain("\n");
  }
}

}  // namespace kx::cli
