// A small program whose tasks fault on request, for the crash-report tests:
//   crash_child <mode> <cloud base URL>
// Modes: "scan" (a fault on a task of its own), "nested" (a fault in command
// code under two reporters on the main task), "text" (a fault that is not an
// error), "normal" (no fault).
#include <cstdio>
#include <stdexcept>
#include <string>

#include "cli/tasks.h"
#include "cloud/crash_report.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const std::string mode = argv[1];
  kx::SetCrashConfig(kx::CrashConfig{argv[2], "", "1.8.3 test", "kx"});
  using kx::cli::Task;
  if (mode == "scan") {
    Task t("scan", [] { throw std::runtime_error("forced fault"); });
    t.Join();
  } else if (mode == "text") {
    Task t("scan render", [] { throw std::string("plain text"); });
    t.Join();
  } else if (mode == "normal") {
    Task t("scan", [] {});
    t.Join();
  } else if (mode == "nested") {
    try {
      kx::CrashReport("main", [] {
        kx::CrashReport("ScanCmd::Excute", []() -> int { throw std::out_of_range("forced fault"); });
      });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 2;
    }
  }
  return 0;
}
