#include "cli/scan_command.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>

#include "base/log.h"
#include "cli/config.h"
#include "cli/console.h"
#include "cli/i18n.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "cli/rule_source.h"
#include "cli/scan_settings.h"
#include "cli/scan_targets.h"
#include "cli/service_address.h"
#include "cli/startup.h"
#include "cli/tasks.h"
#include "cli/version_check.h"
#include "cloud/cloud_client.h"
#include "cloud/crash_report.h"
#include "cloud/ncloud.h"
#include "engine/nscanner.h"
#include "model/records_json.h"
#include "rules/container.h"
#include "rules/resources.h"
#include "store/sqlite_db.h"
#include "util/folder_lock.h"
#include "util/paths.h"

namespace kx::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kRenderInterval{1};
// How often a progress line goes to standard output that is not a terminal.
constexpr std::chrono::seconds kPlainProgressInterval{30};
// How long a scan waits for another one to leave the result folder.
constexpr std::chrono::milliseconds kResultFolderWait{2000};

// What the tasks of one scan share. The tasks hold it by shared ownership,
// so that a task outliving Execute (a fault unwinding the main task) never
// reaches into a finished stack frame. Members are destroyed bottom-up: the
// run before the options it refers to.
struct ScanTasks {
  ScanOption opt;
  std::unique_ptr<NScanner> scanner;
  std::unique_ptr<Scan> run;
  // Made and begun by the main task, used only by the result consumer until
  // outputDone is given, then by the main task again.
  std::unique_ptr<DBWriter> db;
  // The first result the result consumer could not store; read by the main
  // task after outputDone.
  Error storeError;
  Clock::time_point scanStart;

  // Raised once by the percent consumer; the render task reads it.
  std::atomic<bool> finished{false};
  std::mutex finishedMu;
  std::condition_variable finishedCv;

  DoneSignal renderDone;
  DoneSignal percentDone;
  DoneSignal outputDone;

  void RaiseFinished() {
    {
      std::lock_guard<std::mutex> lock(finishedMu);
      finished.store(true);
    }
    finishedCv.notify_all();
  }

  // Sleeps for one render interval, or less when the flag goes up meanwhile
  // so that the last line shows the final counts before the summary.
  void SleepUnlessFinished() {
    std::unique_lock<std::mutex> lock(finishedMu);
    finishedCv.wait_for(lock, kRenderInterval, [&] { return finished.load(); });
  }
};

void RenderTask(ScanTasks& s) {
  LogDebug("[main:scan.render] start");
  // Only a terminal gets the line redrawn in place; a pipe or file gets a
  // plain line now and then, and the final one.
  const bool in_place = OutputIsTerminal();
  LineRenderer render = in_place ? MakeRendererFunc() : LineRenderer();
  Clock::time_point lastPlain = Clock::now();
  for (;;) {
    // The flag is read before drawing, so the line drawn after it went up
    // holds the final counts.
    const bool finished = s.finished.load();
    const int64_t planned = s.run->FileCount();
    const int64_t processed = s.run->ProcessCount();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - s.scanStart);
    // This line's tag has been "[main.scan.render]" (a dot, not the colon of
    // the start and stop lines) in every release; log filters match it as is.
    LogDebug("[main.scan.render] planned({}), processed({}), elapsed({}), finished({})", planned, processed,
             DurationText(elapsed), finished);
    if (planned != 0) {
      const std::string line = FormatProgressBar(static_cast<uint64_t>(planned),
                                                 static_cast<uint64_t>(std::max<int64_t>(processed, 0)), elapsed);
      if (in_place) {
        (void)render(line);  // its write errors are not looked at
      } else if (finished || Clock::now() - lastPlain >= kPlainProgressInterval) {
        PrintPlain(line + "\n");
        lastPlain = Clock::now();
      }
    }
    if (finished) break;
    s.SleepUnlessFinished();
  }
  // The last line stays on screen; what is printed next starts below it.
  if (in_place) EndStatusLine();
  s.renderDone.Give();
  LogDebug("[main:scan.render] stop");
}

void ScanTask(ScanTasks& s) {
  LogDebug("[main:scan.scan] start");
  s.run->Run();
  s.run->Close();
  LogDebug("[main:scan.scan] stop");
}

void PercentConsumer(ScanTasks& s) {
  LogDebug("[main:scan.percent] start");
  auto percent = s.run->Percent();
  for (;;) {
    std::optional<int> v = percent->Receive();
    LogDebug("recv percent {} {}", v.value_or(0), v.has_value());
    if (!v) break;
    if (*v >= 100 && !s.finished.load()) {
      LogDebug("recv percent, uniprogress before Stoped ");
      s.RaiseFinished();
      LogDebug("recv percent, uniprogressStoped ");
    }
  }
  // A closed queue is the end of the progress too, whether or not 100 came:
  // the render task must not draw forever.
  if (!s.finished.load()) s.RaiseFinished();
  s.percentDone.Give();
  LogDebug("[main:scan.percent] stop");
}

void OutputConsumer(ScanTasks& s) {
  LogDebug("[main:scan.output] start");
  auto output = s.run->Output();
  while (std::optional<ScanResultPtr> r = output->Receive()) {
    if (!*r) continue;
    if (Error e = OnReceiveScanResult(**r, *s.db); e && !s.storeError) s.storeError = e;
  }
  s.outputDone.Give();
  LogDebug("[main:scan.output] stop");
}

void PrintErrorLine(const Error& e) { PrintPlain(e.Text() + "\n"); }

// The start of a scan asks the cloud service twice, one query after the
// other: the version query and the judger's status query. A service that
// takes the connection and never answers holds the start for both bounds.
std::chrono::seconds CloudStartWait() {
  return std::chrono::duration_cast<std::chrono::seconds>(kVersionQueryTimeout + CloudOptions{}.timeout);
}

// Tells the operator when a newer version is published.
void AnnounceNewerVersion() {
  auto latest = CheckNewVersion();
  if (latest.err) {
    LogWarn("[!] scandir check new version failed");
  } else if (IsNewerVersion(latest.value, App().app_version)) {
    Green(T("[!] found new version, you can update to %v"), latest.value);
    White(T("\t update this program by 'update' commond, more details see usage 'kx help'"));
  }
}

// Makes the scanner from the rule container and the signature list (none:
// no fuzzy-hash matching), with the cloud judger as its service. False, with
// the error shown or logged, when it cannot be made.
bool MakeScanner(ScanTasks& tasks, std::istream& rule_reader, std::istream* srule_reader) {
  auto compiled = RuleDecrypt(rule_reader);
  if (compiled.err) {
    Red(T("[!] LoadRule, err=%v"), compiled.err);
    return false;
  }
  std::istringstream rules(std::move(compiled.value));
  auto scanner = NewScanner(rules, srule_reader);
  if (scanner.err) {
    LogError("[main.scancmd] NewScanner: {}", scanner.err);
    return false;
  }
  tasks.scanner = std::move(scanner.value);
  ScanServices services;
  services.NewCloudJudger = [](const NCloudOption& o, RunTallies& run) { return NewCloudJudger(o, run); };
  tasks.scanner->SetServices(std::move(services));
  return true;
}

// The options of the run: extensions from the configuration, the cloud
// service of start-up, the external PHP decoder and the deep-decode children
// named in the environment.
void FillScanOption(ScanOption& opt, const Config& cfg, bool deep) {
  opt.JUDGE_FLAG = 0;
  opt.ExcludeExts = cfg.ExcludeExt;
  opt.IncludeExts = cfg.IncludeExt;
  opt.ApiDomain = App().cloud_base_url;
  opt.CacheName = "cache.db";
  const char* php_bin = std::getenv("KXB_DECODER_PHP");
  opt.PHPBin = php_bin != nullptr ? php_bin : "";
  opt.PHPDeep = deep;
  opt.PHPDeepBatch = PhpDeepBatchFromEnv();
  opt.MinSsdeepThreshold = 0;
}

// A target that cannot be scanned at all is an error the operator must
// see; the others are scanned all the same. Returns how many there were.
int ReportUnscannableTargets(const std::vector<std::string>& dirs) {
  int unscannable = 0;
  for (const std::string& dir : dirs) {
    if (Error e = CheckTarget(dir)) {
      LogWarn("[main:scan] target {}: {}", dir, e);
      Red(T("[!] target %v could not be scanned: %v"), dir, e);
      ++unscannable;
    } else if (TellTargetLeftOut(dir)) {
      ++unscannable;
    }
  }
  return unscannable;
}

// Counts the files below the targets, with a spinner meanwhile.
void PreScanTargets(Scan& run, const std::vector<std::string>& dirs) {
  Green(T("[*] start prescanning at %v"), LocalTimeText());
  Spinner spinner;
  spinner.Start();
  run.PreScan(dirs);
  spinner.Stop();
}

// Begins the database write, consumes the run's percentages and results
// until both queues are closed, and commits. Returns the first error of
// storing, each printed as it happened.
Error StoreResults(const std::shared_ptr<ScanTasks>& tasks) {
  Error storeError = tasks->db->BeginWrite();
  if (storeError) PrintErrorLine(storeError);

  LogDebug("run wait percent");
  Task percent("", [tasks] { PercentConsumer(*tasks); });
  Task output("", [tasks] { OutputConsumer(*tasks); });
  tasks->percentDone.Wait();
  tasks->outputDone.Wait();
  percent.Join();
  output.Join();

  if (!storeError) storeError = tasks->storeError;
  if (Error e = tasks->db->CommitWrite()) {
    PrintErrorLine(e);
    if (!storeError) storeError = e;
  }
  return storeError;
}

}  // namespace

std::string LocalTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

Error OnReceiveScanResult(const ScanResult& result, DBWriter& writer) {
  Result<uint64_t> written;
  switch (result.Type) {
    case RTYPE::RTYPE_BLACK: written = writer.WriteBlack(result); break;
    case RTYPE::RTYPE_SUSP: written = writer.WriteSusp(result); break;
    default: return Error();
  }
  if (written.err) PrintErrorLine(written.err);
  return written.err;
}

void ScanCmd::SetFlags(FlagSet& flags) {
  flags.String("cache", &cacheDB, "", T("set cache DB"));
  flags.Bool("deep", &deep, false, T("set enable/disable deep"));
  flags.String("output", &outDir, "", T("set output dir, default current dir"));
}

std::string ScanCmd::Synopsis() const { return T("scan webshell on you specific dir"); }

std::string ScanCmd::Usage() const { return T("scan [-option] <target dir>:  scan WEBSHELL under <target dir>.\n"); }

int ScanCmd::Execute(const Context& ctx, FlagSet& flags) {
  CrashScope crash("ScanCmd::Excute");
  return CrashReport("ScanCmd::Excute", [&] { return ExecuteScan(ctx, flags); });
}

int ScanCmd::ExecuteScan(const Context&, FlagSet& flags) {
  Config cfg;
  Error conf_err = LoadConf(cfg);
  LogDebug("loadConf Err: {}", conf_err);
  if (!cacheDB.empty()) cfg.CacheDB = cacheDB;
  if (outDir.empty()) outDir = App().exe_folder;
  const std::vector<std::string> dirs = flags.Args();
  LogDebug("target dirs: {}", ToText(dirs));

  ruleReader = OpenInternalRule();
  if (!ruleReader) return kExitFailure;
  // Without the signature list the scan runs without fuzzy-hash matching.
  if (auto srule = resources::Open("ssdeep.rule"); !srule.err) {
    sruleReader = std::make_unique<std::istringstream>(std::move(srule.value));
  }

  ShowBanner();
  // A silent service must not look like a hung scan: the wait is announced
  // before it starts.
  if (CheckServiceAddress(App().cloud_base_url)) {
    Green(T("[*] asking the cloud service at %v; one that does not answer holds the start for up to %v seconds"),
          App().cloud_base_url, CloudStartWait().count());
  }
  AnnounceNewerVersion();

  // One scan at a time per result folder: a second one would delete the
  // database under the first and lose its rows.
  const std::string resultFolder = DirName(App().result_db_path);
  auto folderLock = FolderLock::Acquire(resultFolder, kResultFolderWait);
  if (folderLock.err == ErrFolderBusy()) {
    Red(T("[!] another scan is using the result folder %v, try again when it has finished"), resultFolder);
    return kExitFailure;
  }
  // Any other failure shows again, and stops the scan, when the database
  // is made there.
  if (folderLock.err) LogWarn("[main:scan] lock result folder: {}", folderLock.err);

  auto tasks = std::make_shared<ScanTasks>();
  if (!MakeScanner(*tasks, *ruleReader, sruleReader.get())) return kExitFailure;

  // The cost counts from here: the pre-scan count and the commit included.
  const Clock::time_point costStart = Clock::now();
  // NewScanner refuses rules whose version cannot be read.
  ruleVersion = tasks->scanner->RuleVersion().ValueOr("");

  FillScanOption(tasks->opt, cfg, deep);
  tasks->opt.OwnFiles = FilesOfTheScan(JoinPath(outDir, "result.csv"));
  auto run = tasks->scanner->NewScan(tasks->opt);
  if (run.err) {
    LogError("[main.scancmd] NewScan: {}", run.err);
    return kExitFailure;
  }
  tasks->run = std::move(run.value);
  cloudValid = tasks->run->Summary().CloudValid;
  fromscan = true;

  if (deep) Yellow(T("[*] deep scan mode is activated, the scanning speed is slow, please be patient"));

  const int unscannedTargets = ReportUnscannableTargets(dirs);

  // The first SIGINT or SIGTERM stops the walk; what was scanned is stored
  // and summed up as usual, and the status tells that it was cut short.
  InterruptWatch interrupts([run = tasks->run.get()](int signal) {
    // Only a keyboard's SIGINT can be "pressed" again.
    if (signal == SIGINT) {
      Yellow(T("[!] interrupted: the scan stops after the files in hand, press again to quit at once"));
    } else {
      Yellow(T("[!] terminated: the scan stops after the files in hand"));
    }
    run->Cancel();
  });

  PreScanTargets(*tasks->run, dirs);
  // A signal by now may have cut the count short: its total is no plan.
  const bool countCut = interrupts.Signal() != 0;
  tasks->scanStart = Clock::now();
  Green(T("[*] start scanning at %v"), LocalTimeText());

  // The result database is made before any task starts: when it cannot be
  // made, the command ends without leaving a scan running into the
  // process's exit.
  const std::string& dbPath = App().result_db_path;
  auto db = NewSQLiteWriter(dbPath);
  if (db.err) {
    LogError("[main:scan] NewSQLiteWrite {} error: {}", dbPath, db.err);
    return kExitFailure;
  }
  tasks->db = std::move(db.value);

  Task render("scan render", [tasks] { RenderTask(*tasks); });
  Task scan("scan", [tasks] { ScanTask(*tasks); });

  Error storeError = StoreResults(tasks);
  const auto cost = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - costStart);

  // Counters, file total and end time are final once the scan task ended.
  scan.Join();
  deepUnavailable = tasks->run->DeepUnavailable();
  undecodedPhp = tasks->run->UndecodedCount();
  rpt = tasks->run->Summary();
  unreadable = tasks->run->UnreadableCount();
  notZip = tasks->run->NotZipCount();
  partlyRead = tasks->run->PartlyReadCount();
  rpt.Seconds = cost.count();
  rpt.AppVersion = App().full_version;
  // Its error is logged by the database.
  if (Error e = tasks->db->WriteReport(rpt); e && !storeError) storeError = e;

  if (Error e = tasks->run->Report("scan_result", DumpJson(ToJson(rpt)), App().full_version)) {
    LogError("cloud invalid error: {}\n", e);
  }

  // The progress line is finished before the summary is printed, so that
  // its last redraw cannot land below the table.
  tasks->renderDone.Wait();
  render.Join();

  const int status = Finish(storeError, unscannedTargets, interrupts, tasks->run->FileCount(), countCut);
  tasks->db->Close();
  return status;
}

int ScanCmd::Finish(const Error& storeError, int unscannedTargets, const InterruptWatch& interrupts, int64_t planned,
                    bool countCut) {
  int status = kExitSuccess;
  const int signal = interrupts.Signal();
  interrupted = signal != 0;
  const std::string reportPath = JoinPath(outDir, "result.csv");
  if (Error e = Dump(reportPath)) {
    LogError("{}", e);
    Red(T("[!] the report could not be written to %v: %v"), reportPath, e);
    status = kExitFailure;
  } else {
    Green("");
  }
  if (storeError) {
    Red(T("[!] the result database could not be written, the stored results are incomplete: %v"), storeError);
    status = kExitFailure;
  }
  if (unscannedTargets > 0) {
    Red(T("[!] %v target(s) could not be scanned"), unscannedTargets);
    status = kExitFailure;
  }
  if (deepUnavailable) {
    Red(T("[!] deep decoding failed to start, %v PHP file(s) were not decoded, see the log"), undecodedPhp);
    status = kExitFailure;
  }
  if (interrupted) {
    if (countCut) {
      Yellow(T("[!] the scan was interrupted while the files were counted, before any was scanned"));
    } else {
      Yellow(T("[!] the scan was interrupted: %v of %v files scanned"), rpt.FileTotal, planned);
    }
    status = InterruptedStatus(signal);
  }
  PrintPlain("\n");
  return status;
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
