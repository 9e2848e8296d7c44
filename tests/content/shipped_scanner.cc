/*
 * Builds the scanner the content tests share and chooses the scan each file gets. ShippedScanner
 * opens the embedded rule container, decrypts and loads it, wraps it in a scanner, then adds the
 * fuzzy-hash list and the ASP decoder, and stops at the first step that fails. ClassifyAsScanned
 * then routes one path by its extension to the archive, PHP, ASP or plain file scan.
 */
#include "shipped_scanner.h"

#include <sstream>
#include <utility>

#include "engine/decoders.h"
#include "engine/filters.h"
#include "engine/script_scans.h"
#include "rules/compiled_rules.h"
#include "rules/container.h"
#include "rules/resources.h"

namespace kx {

Result<std::shared_ptr<YaraScanner>> ShippedScanner() {
  auto container = resources::Open("shell.rule");
  if (container.err) return {nullptr, Errorf("shell.rule: {}", container.err.Text())};
  auto plain = RuleDecrypt(container.value);
  if (plain.err) return {nullptr, Errorf("rule container: {}", plain.err.Text())};
  auto loaded = CompiledRules::Load(plain.value);
  if (loaded.err) return {nullptr, Errorf("compiled rules: {}", loaded.err.Text())};
  auto made = NewYaraScanner(std::move(loaded.value));
  if (made.err) return {nullptr, Errorf("scanner: {}", made.err.Text())};
  // The fuzzy-hash list is read only once the scanner exists, because the list is loaded into that
  // scanner.
  auto list = resources::Open("ssdeep.rule");
  if (list.err) return {nullptr, Errorf("ssdeep.rule: {}", list.err.Text())};
  std::istringstream in(list.value);
  if (Error e = made.value->LoadSsdeepRules(in)) return {nullptr, Errorf("signatures: {}", e.Text())};
  made.value->SetAspDecoder(std::make_shared<ASPDecode>());
  return {made.value, Error()};
}

ScanResult ClassifyAsScanned(const YaraScanner& s, const std::string& path) {
  const std::string ext = FileExtension(path);
  if (ext == ".jar" || ext == ".war" || ext == ".ear") return ScanWAR(s, path).value;
  if (ext == ".php") return ScanPHP(s, path).value;
  if (ext == ".asp") return ScanASP(s, path).value;
  // Any other extension, and a path without one, gets the plain file scan; each scan's error is
  // dropped and only its result is returned.
  return s.ScanFile(path).value;
}

}  // namespace kx
