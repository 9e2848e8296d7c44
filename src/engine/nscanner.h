// NScanner: the engine object handed to the front end. It holds the one
// YaraScanner of the process (shared with every scan run it makes) and
// creates scan runs.
#pragma once

#include <istream>
#include <memory>
#include <string>

#include "base/error.h"
#include "engine/interfaces.h"
#include "engine/scan_services.h"
#include "engine/yara_scanner.h"

namespace kx {

class NScanner : public Scanner {
 public:
  explicit NScanner(std::shared_ptr<YaraScanner> yars) : yars_(std::move(yars)) {}
  NScanner(const NScanner&) = delete;
  NScanner& operator=(const NScanner&) = delete;

  // Creates one scan run over `opt` (kept by reference; it must outlive the
  // run). Sets the shared YaraScanner's decoder table for the run (see
  // ScanDecoders) and may replace its fuzzy-hash threshold; the run itself
  // changes neither. Defined with the scan run.
  Result<std::unique_ptr<Scan>> NewScan(ScanOption& opt) override;

  // The rule set's version (see YaraScanner::RuleVersion).
  Result<std::string> RuleVersion() override { return yars_->RuleVersion(); }

  // The services every run made from now on receives (cloud judger; a deep
  // decoder of the caller's own); set before NewScan.
  void SetServices(ScanServices services) { services_ = std::move(services); }

  // The scanner's own operations (ScanFile, ScanMemory, digests, ...).
  const std::shared_ptr<YaraScanner>& Yara() const { return yars_; }

 private:
  std::shared_ptr<YaraScanner> yars_;
  ScanServices services_;
};

// Loads the compiled rule set from `rules` (its error is returned: a rule set
// that libyara cannot load or without "rule_version") and, when `ssdeep` is
// given, the fuzzy-hash signature list from it; a list that cannot be read
// or parsed is ignored and the scanner then has no signatures.
Result<std::unique_ptr<NScanner>> NewScanner(std::istream& rules, std::istream* ssdeep);

}  // namespace kx
