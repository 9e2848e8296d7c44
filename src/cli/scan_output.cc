// What the scan command shows around the scan itself: the banner before it,
// the summary table and the closing messages after it, and the choice of the
// CSV report.
#include <string>

#include "base/log.h"
#include "cli/console.h"
#include "cli/i18n.h"
#include "cli/scan_command.h"
#include "cli/startup.h"
#include "cli/text_table.h"
#include "engine/partial_scan.h"
#include "store/sqlite_db.h"
#include "store/stale_report.h"

namespace kx::cli {
namespace {

// The product's name in four lines of 28 characters.
constexpr const char* kLogo[] = {
    "       _  __ __  __         \n",
    "      | |/ / \\ \\/ /         \n",
    "      | ' <   >  <          \n",
    "      |_|\\_\\ /_/\\_\\         \n",
};

// A scan that writes no report must not leave the last scan's report beside
// its own result database; only kx's own report is removed (see
// RemoveStaleReport), anything else at the name is logged and kept.
void DropEarlierReport(const std::string& reportPath) {
  auto removed = RemoveStaleReport(reportPath);
  if (removed.err) {
    LogWarn("[main:scan] earlier report: {}", removed.err);
  } else if (removed.value) {
    LogInfo("[main:scan] removed the report of an earlier scan: {}", reportPath);
  }
}

}  // namespace

void ScanCmd::ShowBanner() const {
  const std::string indent(33, ' ');
  PrintPlain("\n" + indent + "{" + App().full_version + "}");
  std::string logo = std::string(19, ' ') + "\n";
  for (const char* line : kLogo) logo += line;
  Yellow(logo);
  White(indent + App().web_address);
  PrintPlain("\n\n");
}

void ScanCmd::DumpSummaryToConsole(const std::string&) const {
  PrintPlain("\n");  // also ends the progress line
  TextTable table;
  table.SetHeader({T("TYPE"), T("DEEPSCAN"), T("AMOUNT")});
  table.Append({T("BLACK"), std::to_string(rpt.JbCount), std::to_string(rpt.BlackCount)});
  table.Append({T("SUSPIOUS"), "0", std::to_string(rpt.SuspCount)});
  table.SetFooter({"", T("Total"), std::to_string(rpt.BlackCount + rpt.SuspCount)});
  PrintPlain(table.Render());
  // Each of them was logged as the walk met it; the summary must not read
  // as if everything had been scanned.
  if (unreadable > 0) Yellow(T("[!] %v files or folders could not be read, see the log for each one"), unreadable);
  if (notZip > 0)
    Yellow(T("[!] %v .jar/.war/.ear files are not zip archives and were not scanned, see the log"), notZip);
  if (partlyRead > 0) {
    Yellow(
        T("[!] %v files over %v MiB were scanned in part (first and last %v MiB, data of sparse files), see the log"),
        partlyRead, kReadWholeLimit >> 20, kPartEdge >> 20);
  }
}

Error ScanCmd::Dump(const std::string& reportPath) const { return Dump(reportPath, App().result_db_path); }

Error ScanCmd::Dump(const std::string& reportPath, const std::string& dbPath) const {
  DumpSummaryToConsole(reportPath);
  if (rpt.BlackCount + rpt.SuspCount == 0) {
    if (!interrupted) Green(T("[*] none webshell was found, congratulations! keep going!"));
    DropEarlierReport(reportPath);
    return Error();
  }
  // The same words whatever the output folder is.
  Green(T("[*] detail result save to result.csv in current directory"));

  auto reader = NewSQLiteReader(dbPath);
  if (reader.err) {
    DropEarlierReport(reportPath);
    return reader.err;
  }
  if (!cloudValid) {
    Red(T("[*] cloud service is not valid, check you network, result will show confirmed webshell only!"));
  }
  // The operator was just told where the report is: a report that cannot
  // be written must at least leave a line in the log, in both cases.
  Error written = cloudValid ? reader.value->GenerateReport(reportPath)
                             : reader.value->GenerateReportByType(reportPath, RTYPE::RTYPE_BLACK);
  if (written) {
    LogError("{}", written);
    DropEarlierReport(reportPath);
  }
  reader.value->Close();
  return written;
}

}  // namespace kx::cli
