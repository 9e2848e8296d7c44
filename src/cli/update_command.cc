#include "cli/update_command.h"

#include <memory>
#include <optional>

#include "base/queue.h"
#include "cli/console.h"
#include "cli/exe_path.h"
#include "cli/i18n.h"
#include "cli/progress.h"
#include "cli/service_address.h"
#include "cli/startup.h"
#include "cli/tasks.h"
#include "cli/updater.h"
#include "cli/version_check.h"
#include "cloud/crash_report.h"
#include "kx/build_settings.h"

namespace kx::cli {

UpdateSource::UpdateSource() : base_url(settings::kUpdateBaseURL), ca_file(settings::kUpdateCAFile) {}

std::string UpdateCmd::Synopsis() const { return T("update this app"); }

std::string UpdateCmd::Usage() const { return T("update :\n  update this app\n"); }

int UpdateCmd::Execute(const Context&, FlagSet&) {
  CrashScope crash("UpdateCmd::Excute");
  return CrashReport("UpdateCmd::Excute", [&] { return ExecuteUpdate(); });
}

int UpdateCmd::ExecuteUpdate() {
  const StartupValues& app = App();

  // Plain addresses are refused by the queries themselves, as unreachable
  // ones; the operator is told why.
  CheckServiceAddress(app.version_url);
  CheckServiceAddress(source_.base_url);
  auto latest = CheckNewVersion();
  if (latest.err) {
    Red("[!] %v", latest.err);
    return kExitFailure;
  }
  if (!IsNewerVersion(latest.value, app.app_version)) {
    Green(T("[*] your version is newest"));
    return kExitSuccess;
  }

  // The updater is shared with its task, which may outlive this call only
  // if the process is ending anyway.
  auto updater = std::make_shared<Updater>();
  std::string base = source_.base_url;
  if (base.empty() || base.back() != '/') base += '/';
  updater->CurrentVersion = app.app_version;
  updater->ApiURL = base;
  updater->CmdName = app.short_name;
  updater->BinURL = base;
  updater->DiffURL = base;
  updater->Dir = "update/";
  updater->ForceCheck = true;
  http::ClientOptions client;
  client.ca_file = source_.ca_file;
  updater->requester = std::make_shared<HTTPRequester>(client);
  updater->Executable = source_.target.empty() ? Executable() : Result<std::string>{source_.target, {}};
  // A path that could not be found is refused by the run before the
  // installer is used.
  updater->Installer.Target(updater->Executable.value);

  auto done = std::make_shared<BoundedQueue<Error>>(1);
  Spinner spinner;
  spinner.Start();
  Task task("updater", [updater, done] { done->Send(updater->BackgroundRun()); });
  std::optional<Error> err = done->Receive();
  task.Join();
  spinner.Stop();

  if (err && *err) {
    Red(T("[*] update failed ERROR: %v"), *err);
    return kExitFailure;
  }
  if (!updater->Installed()) {
    Green(T("[*] your version is newest"));
    return kExitSuccess;
  }
  Green(T("[*] new version %v update successfully"), updater->Info.Version);
  return kExitSuccess;
}

}  // namespace kx::cli
