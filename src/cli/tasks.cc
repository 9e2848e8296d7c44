#include "cli/tasks.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "base/log.h"
#include "cloud/crash_report.h"

namespace kx::cli {
namespace {

thread_local std::vector<std::string> t_labels;

[[noreturn]] void EndOnFault(const std::string& label, const char* what) {
  LogError("fault in task [{}]: {}", label.empty() ? "unnamed" : label, what);
  std::fflush(nullptr);
  std::_Exit(2);
}

}  // namespace

CrashScope::CrashScope(std::string label) { t_labels.push_back(std::move(label)); }
CrashScope::~CrashScope() { t_labels.pop_back(); }

std::vector<std::string> CrashLabels() { return t_labels; }

void DoneSignal::Give() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    given_ = true;
  }
  cv_.notify_all();
}

void DoneSignal::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return given_; });
}

bool DoneSignal::Given() {
  std::lock_guard<std::mutex> lock(mu_);
  return given_;
}

Task::Task(std::string label, std::function<void()> body)
    : thread_([label = std::move(label), body = std::move(body)] {
        try {
          std::optional<CrashScope> scope;
          if (!label.empty()) scope.emplace(label);
          body();
        } catch (const std::exception& e) {
          if (!label.empty()) PostCrash(label, std::current_exception());
          EndOnFault(label, e.what());
        } catch (...) {
          if (!label.empty()) PostCrash(label, std::current_exception());
          EndOnFault(label, "unknown exception");
        }
      }) {}

Task::~Task() {
  if (thread_.joinable()) thread_.detach();
}

void Task::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace kx::cli
