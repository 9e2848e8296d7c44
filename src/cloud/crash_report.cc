/*
 * Builds crash documents and posts them to the service. The settings live in one function-local
 * CrashConfig: SetCrashConfig overwrites it, and GetCrashConfig and PostCrash read it without a
 * lock. PostCrash wraps the document from CrashDocument in a "crash" event and signs it with the
 * event key, mid, Unix time and uid. It then sends it to the configured domain's heartbeat path
 * over a fresh HTTPS-only client, whose connect and total timeouts both equal the given bound.
 * Every exception raised along the way is swallowed.
 */
#include "cloud/crash_report.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sched.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/cloud_client.h"
#include "cloud/cloud_json.h"
#include "cloud/device_id.h"
#include "kx/build_settings.h"
#include "model/records_json.h"
#include "util/http/http_client.h"
#include "util/paths.h"

namespace kx {
namespace {

using Json = nlohmann::ordered_json;

CrashConfig& Config() {
  // A function-local static is initialized on first use, which keeps it out of the cross-file
  // static initialization order.
  static CrashConfig config;
  return config;
}

std::string Demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns malloc'ed memory, hence free as the deleter. A nonzero status (for
  // example a plain C symbol) falls back to the raw name.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The stack of the calling task, innermost first, without this routine and
// its caller.
std::vector<StackFrame> CurrentStack() {
  // At most 64 frames are captured. backtrace keeps the innermost ones, so a deeper stack loses
  // its outer end.
  void* addrs[64];
  int n = ::backtrace(addrs, 64);
  std::vector<StackFrame> frames;
  for (int i = 2; i < n; ++i) {
    StackFrame f;
    Dl_info info{};
    // dladdr gives the module path and the nearest exported symbol. Functions without a dynamic
    // symbol fall back to their address below. LineNumber stays -1 because no line information is
    // read.
    if (::dladdr(addrs[i], &info) != 0) {
      if (info.dli_fname) {
        f.PackageName = info.dli_fname;
        f.FileName = BaseName(info.dli_fname);
      }
      if (info.dli_sname) f.MethodName = Demangle(info.dli_sname);
    }
    if (f.MethodName.empty()) f.MethodName = fmt::format("{}", addrs[i]);
    frames.push_back(std::move(f));
  }
  return frames;
}

// A nested record is written as {} when all its fields are empty; other
// fields are left out when empty.
void PutText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

Json ErrorPart(std::exception_ptr fault) {
  Json j = Json::object();
  try {
    // Rethrowing recovers the fault's type. A null pointer throws nothing and leaves the part as
    // {}.
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    // typeid on the caught reference gives the dynamic type, so a derived exception reports its
    // own class.
    PutText(j, "className", Demangle(typeid(e).name()));
    PutText(j, "message", e.what());
    Json stack = Json::array();
    for (const StackFrame& f : CurrentStack()) {
      Json frame = Json::object();
      // lineNumber is always written (-1 as things stand), while empty frame texts are left out.
      frame["lineNumber"] = f.LineNumber;
      PutText(frame, "className", f.PackageName);
      PutText(frame, "fileName", f.FileName);
      PutText(frame, "methodName", f.MethodName);
      stack.push_back(std::move(frame));
    }
    if (!stack.empty()) j["stackTrace"] = std::move(stack);
  } catch (...) {
    // A plain value (a text, a number) carries no error.
  }
  return j;
}

std::string LocalTimeZ() {
  // Local time followed by "Z", as the service has always received it.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &local);
  return buf;
}

std::string MachineName() {
  char name[256];
  if (::gethostname(name, sizeof name) != 0) return "not available";
  // gethostname need not terminate a truncated name, so the last byte is forced to zero.
  name[sizeof name - 1] = '\0';
  return name;
}

int64_t ProcessorCount() {
  cpu_set_t set;
  // Counts the CPUs this process may run on, which can be fewer than the machine has. The
  // fallback, hardware_concurrency, may be 0.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return std::thread::hardware_concurrency();
}

}  // namespace

void SetCrashConfig(CrashConfig config) { Config() = std::move(config); }
const CrashConfig& GetCrashConfig() { return Config(); }

std::string CrashDocument(const CrashConfig& config, const std::string& mid, const std::string& label,
                          std::exception_ptr fault, const std::vector<std::string>& tags) {
  Json client = Json::object();
  // With no program name configured, the device identifier names the client instead.
  PutText(client, "identifier", config.Name.empty() ? mid : config.Name);
  PutText(client, "version", config.Version);

  Json environment = Json::object();
  environment["processorCount"] = ProcessorCount();
  // osVersion and architecture are fixed texts, not read from the machine.
  environment["osVersion"] = "linux";
  environment["architecture"] = "amd64";

  Json details = Json::object();
  details["machineName"] = MachineName();
  details["client"] = std::move(client);
  details["error"] = ErrorPart(fault);
  details["environment"] = std::move(environment);
  if (!tags.empty()) details["tags"] = tags;
  if (!label.empty()) details["userCustomData"] = label;
  // These four keys are always present as empty objects.
  for (const char* empty : {"request", "response", "user", "context"}) details[empty] = Json::object();

  Json post = Json::object();
  post["occurredOn"] = LocalTimeZ();
  post["details"] = std::move(details);
  return DumpJson(post);
}

void PostCrash(const std::string& label, std::exception_ptr fault, std::chrono::milliseconds timeout) {
  const CrashConfig& config = GetCrashConfig();
  // An empty domain disables reporting before anything is computed.
  if (config.Domain.empty()) return;
  try {
    // The first call in a process computes the identifier, which may wait for DNS before the
    // post's timeout starts.
    const std::string& mid = GetDeviceMID();
    // The crash document becomes the event's data text, so it travels as a JSON string inside the
    // event JSON.
    const std::string body = EventJson(Event{config.Version, CrashDocument(config, mid, label, fault), "crash"});
    // The same t text goes into both the signature and the query, so the service can recompute the
    // hash.
    const std::string t = std::to_string(static_cast<int64_t>(std::time(nullptr)));
    const std::string hash = GenSignature(settings::kCloudEventKey, mid, t, kCloudUID, body);
    http::ClientOptions options;
    options.timeout = timeout;
    options.connect_timeout = timeout;
    options.https_only = true;
    http::Client client(options);
    http::Request req;
    req.method = "POST";
    // Plain concatenation with no escaping: mid and hash are hex, t and the uid are digits.
    req.url = fmt::format("{}/v2/heartbeat?mid={}&uid={}&t={}&hash={}", config.Domain, mid, kCloudUID, t, hash);
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
    (void)client.Do(req);  // the answer changes nothing
  } catch (...) {
    // Reporting must never replace the fault being reported.
  }
}

}  // namespace kx
