// Classifies files with a given rule set and signature list the way a scan
// does (the same scan per extension, the ASP decoder installed, no PHP
// decoder, the default excluded extensions skipped), in-process and on
// several threads, and prints one line per file:
//
//   <black|suspicious|white>\t<rule>\t<path>[\t<every matching rule>]
//
// It is the quick loop for writing rules; the detection figures themselves
// come from bench/detection_bench.sh, which runs the real executable.
//
//   kx_rule_eval --rules <compiled rules or container> [--ssdeep <list>]
//                [--jobs N] [--all] [--show] [--no-exclude] <file or folder>...
//
// --all adds every rule that matches the raw file, in rule order (decoded
// text is not considered there); --show adds the matched bytes of the rule
// that gave the verdict (at most 80 bytes of each of its first three matches).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/decoders.h"
#include "engine/filters.h"
#include "engine/script_scans.h"
#include "engine/yara_scanner.h"
#include "rules/compiled_rules.h"
#include "rules/container.h"

// After the project headers: libyara's macros clash with nlohmann/json.
#include <yara.h>

namespace {

// The extensions a scan skips when no configuration says otherwise.
const std::set<std::string> kDefaultExcluded = {".css", ".js",   ".woff", ".woff2", ".ttf",  ".eot", ".doc", ".docx",
                                                ".ppt", ".pptx", ".csv",  ".xls",   ".xlsx", ".rpm", ".xml", ".map"};

std::string ReadAll(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  *ok = static_cast<bool>(in) || in.eof();
  return s.str();
}

void Collect(const std::string& root, std::vector<std::string>* out) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    out->push_back(root);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) out->push_back(it->path().string());
  }
}

std::string AllMatches(const kx::CompiledRules& rules, const std::string& path) {
  bool ok = false;
  std::string data = ReadAll(path, &ok);
  std::string names;
  auto callback = [](YR_SCAN_CONTEXT*, int message, void* msg_data, void* user) -> int {
    if (message == CALLBACK_MSG_RULE_MATCHING) {
      auto* s = static_cast<std::string*>(user);
      if (!s->empty()) s->push_back(',');
      s->append(static_cast<YR_RULE*>(msg_data)->identifier);
    }
    return CALLBACK_CONTINUE;
  };
  yr_rules_scan_mem(rules.get(), reinterpret_cast<const uint8_t*>(data.data()), data.size(), SCAN_FLAGS_FAST_MODE,
                    callback, &names, 0);
  return names;
}

int Usage() {
  std::fprintf(stderr,
               "usage: kx_rule_eval --rules FILE [--ssdeep FILE] [--jobs N] [--all] [--show] [--no-exclude] PATH...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string rules_path, ssdeep_path;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  bool all = false, show = false, exclude = true;
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rules" && i + 1 < argc) {
      rules_path = argv[++i];
    } else if (a == "--ssdeep" && i + 1 < argc) {
      ssdeep_path = argv[++i];
    } else if (a == "--jobs" && i + 1 < argc) {
      jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--all") {
      all = true;
    } else if (a == "--show") {
      show = true;
    } else if (a == "--no-exclude") {
      exclude = false;
    } else if (a.starts_with("--")) {
      return Usage();
    } else {
      roots.push_back(a);
    }
  }
  if (rules_path.empty() || roots.empty()) return Usage();

  bool ok = false;
  std::string container = ReadAll(rules_path, &ok);
  if (!ok) {
    std::fprintf(stderr, "cannot read %s\n", rules_path.c_str());
    return 1;
  }
  auto plain = kx::RuleDecrypt(std::move(container));
  if (plain.err) {
    std::fprintf(stderr, "%s: %s\n", rules_path.c_str(), plain.err.Text().c_str());
    return 1;
  }
  auto loaded = kx::CompiledRules::Load(plain.value);
  if (loaded.err) {
    std::fprintf(stderr, "%s: %s\n", rules_path.c_str(), loaded.err.Text().c_str());
    return 1;
  }
  kx::CompiledRules all_rules;
  // The same bytes loaded once already.
  if (all) all_rules = kx::CompiledRules::Load(plain.value).ValueOr({});
  auto made = kx::NewYaraScanner(std::move(loaded.value));
  if (made.err) {
    std::fprintf(stderr, "%s\n", made.err.Text().c_str());
    return 1;
  }
  std::shared_ptr<kx::YaraScanner> scanner = made.value;
  if (!ssdeep_path.empty()) {
    std::ifstream in(ssdeep_path, std::ios::binary);
    if (kx::Error e = scanner->LoadSsdeepRules(in)) {
      std::fprintf(stderr, "%s: %s\n", ssdeep_path.c_str(), e.Text().c_str());
      return 1;
    }
  }
  scanner->SetAspDecoder(std::make_shared<kx::ASPDecode>());

  std::vector<std::string> files;
  for (const auto& r : roots) Collect(r, &files);
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines(files.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      const std::string& path = files[i];
      const std::string ext = kx::FileExtension(path);
      if (exclude && kDefaultExcluded.count(ext) != 0) continue;
      kx::Result<kx::ScanResult> r;
      if (ext == ".jar" || ext == ".war" || ext == ".ear") {
        r = kx::ScanWAR(*scanner, path);
      } else if (ext == ".php") {
        r = kx::ScanPHP(*scanner, path);
      } else if (ext == ".asp") {
        r = kx::ScanASP(*scanner, path);
      } else {
        r = scanner->ScanFile(path);
      }
      // As in a scan run, the error is not looked at: the result is reported as it is.
      const char* type = r.value.Type == kx::RTYPE::RTYPE_BLACK  ? "black"
                         : r.value.Type == kx::RTYPE::RTYPE_SUSP ? "suspicious"
                                                                 : "white";
      std::string line = std::string(type) + "\t" + r.value.Rule + "\t" + path;
      if (all) line += "\t" + AllMatches(all_rules, path);
      if (show) {
        for (size_t m = 0; m < r.value.Matched.size() && m < 3; ++m) {
          std::string data = r.value.Matched[m].Data.substr(0, 80);
          for (char& c : data) {
            if (c == '\n' || c == '\r' || c == '\t') c = ' ';
          }
          line += "\t[" + data + "]";
        }
      }
      lines[i] = line + "\n";
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < jobs; ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  for (const auto& l : lines) std::fputs(l.c_str(), stdout);
  return 0;
}
