#include "cli/scan_command.h"

#include <cstdio>

#include "base/log.h"
#include "cli/config.h"
#include "cli/console.h"
#include "cli/i18n.h"
#include "cli/startup.h"

namespace kx::cli {

void ScanCmd::SetFlags(FlagSet& flags) {
  flags.String("cache", &cacheDB, "", T("set cache DB"));
  flags.Bool("deep", &deep, false, T("set enable/disable deep"));
  flags.String("output", &outDir, "", T("set output dir, default current dir"));
}

std::string ScanCmd::Synopsis() const { return T("scan webshell on you specific dir"); }

std::string ScanCmd::Usage() const {
  return T("scan [-option] <target dir>:  scan WEBSHELL under <target dir>.\n");
}

int ScanCmd::Execute(const Context&, FlagSet& flags) {
  Config cfg;
  Error conf_err = LoadConf(cfg);
  LogDebug("loadConf Err: {}", conf_err);
  if (!cacheDB.empty()) cfg.CacheDB = cacheDB;
  if (outDir.empty()) outDir = App().exe_folder;
  const std::vector<std::string>& dirs = flags.Args();
  LogDebug("target dirs: {}", ToText(dirs));

  // The scan engine is wired in by a later change of this command.
  std::fprintf(stderr, "%s: the scan engine is not available in this build\n", Name().c_str());
  return kExitFailure;
}

void DeepscanCmd::SetFlags(FlagSet& flags) {
  scan_->SetFlags(flags);
  scan_->deep = true;
}

std::string DeepscanCmd::Synopsis() const { return T("deep scan webshell on you specific dir"); }

std::string DeepscanCmd::Usage() const {
  return T("deepscan [-option] <target dir>:  scan WEBSHELL under <target dir>.\n");
}

int DeepscanCmd::Execute(const Context& ctx, FlagSet& flags) { return scan_->Execute(ctx, flags); }

}  // namespace kx::cli
