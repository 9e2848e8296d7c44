// The subcommands "scan" and "deepscan": one scan of the target folders
// named on the command line, from the rules to the summary table, the result
// database and the CSV report. "deepscan" is "scan" with deep PHP decoding on.
#pragma once

#include <istream>
#include <memory>
#include <string>

#include "cli/commander.h"
#include "cli/interrupt.h"
#include "model/records.h"
#include "store/db.h"

namespace kx::cli {

class ScanCmd : public Subcommand {
 public:
  explicit ScanCmd(bool deep_scan = false) : deep(deep_scan) {}

  // Runs the scan of flags.Args(): 0 when the scan ran and everything it
  // found was stored and reported; 1 when the rules, the scanner, the scan
  // run or the result database cannot be made, another scan holds the
  // result folder, a target could not be scanned (missing, unreadable, or
  // one the walk never enters, such as /proc or /media/...), a result could
  // not be stored or the CSV report could not be written; 128 plus the
  // signal's number when SIGINT or SIGTERM cut the scan short. Once per
  // process.
  int Execute(const Context& ctx, FlagSet& flags) override;
  std::string Name() const override { return "scan"; }
  // Options "cache", "deep" and "output".
  void SetFlags(FlagSet& flags) override;
  std::string Synopsis() const override;
  std::string Usage() const override;

  // Prints the banner: full version, logo, web address.
  void ShowBanner() const;
  // Prints the summary table of `rpt`, then how many files and folders
  // could not be read, archives were no zip archive and files were scanned
  // in part, when there were any.
  void DumpSummaryToConsole(const std::string& reportPath) const;
  // Prints the summary table and the closing messages (after an interrupt
  // never the congratulation: what was not scanned is not known to be
  // clean), and writes the CSV
  // report at `reportPath` from the result database of start-up (or
  // `dbPath`) when something was found: the full report when the run judged
  // through the cloud, black rows only otherwise. When it writes none (also
  // when it fails), an earlier report of kx at `reportPath` is removed.
  // Returns an error when the result database cannot be opened for reading
  // or the report cannot be written (also logged).
  Error Dump(const std::string& reportPath) const;
  Error Dump(const std::string& reportPath, const std::string& dbPath) const;

  bool cloudValid = false;   // the run judges through the cloud service
  bool fromscan = false;     // the scan run has been created
  bool deep = false;         // deep PHP decoding (option "deep")
  bool interrupted = false;  // SIGINT or SIGTERM cut the scan short
  ScanRpt rpt;               // the run's summary, filled at the end
  int64_t unreadable = 0;    // files and folders the run could not read
  // Deep decoding was given up during the run; how many PHP files it left
  // undecoded.
  bool deepUnavailable = false;
  int64_t undecodedPhp = 0;
  int64_t notZip = 0;                         // .jar/.war/.ear files that are no zip archive
  int64_t partlyRead = 0;                     // files too large to read whole, scanned in part
  std::string ruleVersion;                    // version text of the compiled rule set
  std::string outDir;                         // folder of "result.csv" (option "output"); empty: the executable folder
  std::string cacheDB;                        // option "cache"
  std::unique_ptr<std::istream> ruleReader;   // the rule container
  std::unique_ptr<std::istream> sruleReader;  // the fuzzy-hash signature list; null when missing

 private:
  int ExecuteScan(const Context& ctx, FlagSet& flags);
  // Writes the report, prints the closing lines and returns the command's
  // status; `planned` is the file count of the pre-scan, cut short when
  // `countCut`.
  int Finish(const Error& storeError, int unscannedTargets, const InterruptWatch& interrupts, int64_t planned,
             bool countCut);
};

// "deepscan": the same options, with "deep" on unless set to false.
class DeepscanCmd : public Subcommand {
 public:
  explicit DeepscanCmd(std::shared_ptr<ScanCmd> scan) : scan_(std::move(scan)) {}

  int Execute(const Context& ctx, FlagSet& flags) override;
  std::string Name() const override { return "deepscan"; }
  void SetFlags(FlagSet& flags) override;
  std::string Synopsis() const override;
  std::string Usage() const override;

  ScanCmd& scan() { return *scan_; }

 private:
  std::shared_ptr<ScanCmd> scan_;
};

// Stores one result of the run's output by its type: black rows with
// WriteBlack, suspicious rows with WriteSusp; other types are dropped. A
// write error is printed as a plain line and returned; the caller goes on
// with the next result.
Error OnReceiveScanResult(const ScanResult& result, DBWriter& writer);

// "YYYY-MM-DD HH:MM:SS" of the local time now.
std::string LocalTimeText();

}  // namespace kx::cli
