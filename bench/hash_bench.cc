// Throughput of the hashing done for every scanned file, on one generated
// buffer of text-like data (words, code punctuation, line breaks, some binary
// noise). Each measured thing is one Bench* function printing one line; add
// new figures the same way and call them from main. The rule-scan figures
// use a small built-in rule set and temporary files in /tmp.
//
//   kx_hash_bench [MiB]        (default 64)
#include <fcntl.h>
#include <fuzzy.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/digest_task.h"
#include "engine/ssdeep_index.h"
#include "engine/yara_scanner.h"
#include "rules/compiled_rules.h"
#include "util/md5.h"
#include "util/ssdeep.h"

// After the project headers: libyara's macros clash with nlohmann/json.
#include <yara.h>

namespace {

constexpr int kRuns = 3;  // best of

// Deterministic text-like bytes: mostly words from a small vocabulary with
// code punctuation and line breaks, now and then a run of random bytes.
std::string MakeTextLikeData(size_t size) {
  static const char* const kWords[] = {
      "<?php",        "echo",    "$_POST",  "function", "return",     "array",       "eval", "base64_decode",
      "if",           "else",    "foreach", "as",       "$value",     "$key",        "null", "true",
      "false",        "class",   "public",  "static",   "new",        "str_replace", "the",  "a",
      "of",           "and",     "to",      "in",       "is",         "that",        "for",  "it",
      "with",         "on",      "this",    "<div>",    "</div>",     "<br/>",       "0x1f", "include",
      "require_once", "$this->", "::",      "=>",       "\"config\"", "'utf-8'",     "1024"};
  constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
  static const char kPunct[] = " ;(){}[],.=+-*/\"'\t";
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {  // xorshift64*
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  };
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) {
    const uint64_t v = next();
    switch (v % 16) {
      case 0:
        out += '\n';
        out.append((v >> 8) % 4 * 2, ' ');
        break;
      case 1: out += kPunct[(v >> 8) % (sizeof(kPunct) - 1)]; break;
      case 2:
        if ((v >> 8) % 32 == 0) {
          for (int i = 0; i < 48; ++i) out += static_cast<char>(next() >> 56);
          break;
        }
        [[fallthrough]];
      default: out += kWords[(v >> 8) % kWordCount]; out += ' ';
    }
  }
  out.resize(size);
  return out;
}

// Best wall time of kRuns calls of `fn`, as MB/s (10^6 bytes per second).
double MeasureMBps(size_t bytes, const std::function<void()>& fn) {
  double best = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return static_cast<double>(bytes) / best / 1e6;
}

void PrintFigure(const char* name, double mbps, const std::string& note) {
  std::printf("%-28s %9.1f MB/s  %s\n", name, mbps, note.c_str());
}

void BenchFuzzyHash(const std::string& data) {
  std::string hash;
  const double mbps = MeasureMBps(data.size(), [&] {
    auto res = kx::ssdeep::FuzzyBytes(data);
    hash = res.err ? "error: " + res.err.Text() : res.value;
  });
  PrintFigure("fuzzy hash (kx)", mbps, hash);
}

void BenchLibFuzzy(const std::string& data) {
  char result[FUZZY_MAX_RESULT] = {};
  const double mbps = MeasureMBps(data.size(), [&] {
    if (fuzzy_hash_buf(reinterpret_cast<const unsigned char*>(data.data()), static_cast<uint32_t>(data.size()),
                       result) != 0) {
      std::snprintf(result, sizeof result, "error");
    }
  });
  PrintFigure("fuzzy hash (libfuzzy)", mbps, result);
}

void BenchMd5(const std::string& data) {
  std::string hex;
  const double mbps = MeasureMBps(data.size(), [&] { hex = kx::Md5Hex(data); });
  PrintFigure("md5 (kx, buffer)", mbps, hex);
}

void BenchOpenSslMd5(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const double mbps = MeasureMBps(data.size(), [&] {
    if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1) len = 0;
  });
  PrintFigure("md5 (OpenSSL, buffer)", mbps, len == 16 ? kx::MD5Hex(digest) : "error");
}

// The two file digests the scanner uses, over a file in the page cache.
void BenchMd5Files(const std::string& data) {
  char path[] = "/tmp/kx_hash_bench_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    std::printf("md5 files: cannot create a temporary file\n");
    return;
  }
  close(fd);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  std::string note;
  double mbps = MeasureMBps(data.size(), [&] {
    auto r = kx::MD5FileByNativeEx(path);
    note = r.err ? "error: " + r.err.Text() : r.value.MD5;
  });
  PrintFigure("md5 file (native, 1 KiB)", mbps, note);
  mbps = MeasureMBps(data.size(), [&] {
    auto r = kx::MD5FileByStreamEx(path);
    note = r.err ? "error: " + r.err.Text() : r.value.MD5;
  });
  PrintFigure("md5 file (stream)", mbps, note);
  unlink(path);
}

// ---- Rule scans ----

// A small webshell-like rule set: literal strings, hex strings and regular
// expressions, as the shipped rules use them.
constexpr const char* kBenchRules = R"yara(
rule eval_post { meta: handle = 1 strings: $a = /eval\s*\(\s*\$_(POST|GET|REQUEST)\[/ condition: $a }
rule assert_post { meta: handle = 1 strings: $a = /assert\s*\(\s*\$_(POST|GET)/ condition: $a }
rule b64_eval { meta: handle = 0 strings: $a = "eval(base64_decode(" nocase condition: $a }
rule gz_chain { meta: handle = 0 strings: $a = "gzinflate(base64_decode(" $b = "str_rot13(" condition: any of them }
rule create_func { meta: handle = 0 strings: $a = "create_function(" $b = "call_user_func_array(" condition: all of them }
rule shell_cmds { meta: handle = 1 strings: $a = "passthru(" $b = "shell_exec(" $c = "proc_open(" $d = "popen(" condition: 2 of them }
rule hex_marker { meta: handle = 1 strings: $a = { 3C 3F 70 68 70 20 40 65 76 61 6C } condition: $a }
rule asp_exec { meta: handle = 1 strings: $a = "Execute(Request(" nocase $b = "eval(Request.Item[" nocase condition: any of them }
rule jsp_exec { meta: handle = 1 strings: $a = "Runtime.getRuntime().exec(request.getParameter(" condition: $a }
rule long_b64 { meta: handle = 0 strings: $a = /base64_decode\s*\(\s*['"][A-Za-z0-9+\/]{200,}/ condition: $a }
rule post_word { meta: handle = -1 strings: $a = "$_POST" condition: #a > 3 }
)yara";

// Compiled rules in the saved form, with "rule_version" defined; empty on
// failure (the message is printed).
std::string CompileBenchRules() {
  auto library = kx::YaraLibrary::Acquire();
  YR_COMPILER* compiler = nullptr;
  if (!library || yr_compiler_create(&compiler) != ERROR_SUCCESS) return {};
  yr_compiler_define_string_variable(compiler, "rule_version", "bench");
  std::string saved;
  YR_RULES* rules = nullptr;
  if (yr_compiler_add_string(compiler, kBenchRules, nullptr) == 0 &&
      yr_compiler_get_rules(compiler, &rules) == ERROR_SUCCESS) {
    YR_STREAM stream{};
    stream.user_data = &saved;
    stream.write = [](const void* ptr, size_t size, size_t count, void* user) -> size_t {
      static_cast<std::string*>(user)->append(static_cast<const char*>(ptr), size * count);
      return count;
    };
    if (yr_rules_save_stream(rules, &stream) != ERROR_SUCCESS) saved.clear();
    yr_rules_destroy(rules);
  } else {
    std::printf("rule scan: bench rules do not compile\n");
  }
  yr_compiler_destroy(compiler);
  return saved;
}

std::string TempFileWith(const std::string& data) {
  char path[] = "/tmp/kx_scan_bench_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  return path;
}

int NoteRule(YR_SCAN_CONTEXT*, int message, void*, void* user) {
  if (message == CALLBACK_MSG_RULE_MATCHING) ++*static_cast<int*>(user);
  return CALLBACK_CONTINUE;
}

// libyara's rule scan over memory, and the scanner's two ways of scanning a
// file: read it into memory and scan that, or let libyara map it (scan_fd).
// Both file forms are measured on big files and on many small ones, where
// the per-file cost decides.
void BenchRuleScan(const std::string& data) {
  const std::string saved = CompileBenchRules();
  if (saved.empty()) return;
  std::istringstream in(saved);
  auto scanner = kx::NewYaraScanner(in);
  if (scanner.err) {
    std::printf("rule scan: %s\n", scanner.err.Text().c_str());
    return;
  }
  auto loaded = kx::CompiledRules::Load(saved);
  if (loaded.err) {
    std::printf("rule scan: %s\n", loaded.err.Text().c_str());
    return;
  }
  YR_RULES* rules = loaded.value.get();
  int matched = 0;

  double mbps = MeasureMBps(data.size(), [&] {
    matched = 0;
    yr_rules_scan_mem(rules, reinterpret_cast<const uint8_t*>(data.data()), data.size(), SCAN_FLAGS_FAST_MODE, NoteRule,
                      &matched, 0);
  });
  PrintFigure("rule scan (mem)", mbps, std::to_string(matched) + " rules matched");

  auto scan_read = [&](const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    fstat(fd, &st);
    std::string buf(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    yr_rules_scan_mem(rules, reinterpret_cast<const uint8_t*>(buf.data()), got, SCAN_FLAGS_FAST_MODE, NoteRule,
                      &matched, 0);
    close(fd);
  };
  auto scan_map = [&](const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    yr_rules_scan_fd(rules, fd, SCAN_FLAGS_FAST_MODE, NoteRule, &matched, 0);
    close(fd);
  };

  const std::string big = TempFileWith(data);
  if (!big.empty()) {
    mbps = MeasureMBps(data.size(), [&] { scan_read(big); });
    PrintFigure("rule scan file (read+mem)", mbps, "one big file");
    mbps = MeasureMBps(data.size(), [&] { scan_map(big); });
    PrintFigure("rule scan file (scan_fd)", mbps, "one big file");
    mbps = MeasureMBps(data.size(), [&] { (void)scanner.value->ScanFile(big); });
    PrintFigure("ScanFile (big file)", mbps, "digest + rules + fuzzy hash of 2 MiB");
    unlink(big.c_str());
  }

  // Many small files, as a web root holds them: below and above the size
  // from which the digests go to the scanner's helper thread.
  for (size_t small : {size_t{6} * 1024, size_t{16} * 1024}) {
    const size_t count = std::min<size_t>(512, data.size() / small);
    const std::string label = std::to_string(count) + " files of " + std::to_string(small / 1024) + " KiB";
    std::vector<std::string> files;
    for (size_t i = 0; i < count; ++i) files.push_back(TempFileWith(data.substr(i * small, small)));
    const size_t total = count * small;
    mbps = MeasureMBps(total, [&] {
      for (auto& f : files) scan_read(f);
    });
    PrintFigure("rule scan file (read+mem)", mbps, label);
    mbps = MeasureMBps(total, [&] {
      for (auto& f : files) scan_map(f);
    });
    PrintFigure("rule scan file (scan_fd)", mbps, label);
    mbps = MeasureMBps(total, [&] {
      for (auto& f : files) (void)scanner.value->ScanFile(f);
    });
    PrintFigure("ScanFile (small files)", mbps, label + ", digests and fuzzy hash included");
    for (auto& f : files) unlink(f.c_str());
  }
}

// What handing one file's digests to the helper thread costs the caller:
// Start and Finish of a one-byte job, back to back (the helper awake) and
// with a pause between jobs as long as the rules take over a small file,
// announced with Expect before the pause as the scanner does before reading
// a file, or not.
void BenchDigestHandOff() {
  kx::DigestTask task;
  struct Case {
    int pause_us;
    bool expect;
  };
  for (Case c : {Case{0, false}, Case{100, false}, Case{100, true}}) {
    const int pause_us = c.pause_us;
    constexpr int kJobs = 20000;
    double best = 1e9;
    for (int run = 0; run < kRuns; ++run) {
      double spent = 0;
      for (int i = 0; i < kJobs; ++i) {
        double expect_us = 0;
        if (c.expect) {
          const auto t0 = std::chrono::steady_clock::now();
          task.Expect();
          expect_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        }
        if (pause_us) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(pause_us);
          while (std::chrono::steady_clock::now() < until) {
          }
        }
        const auto t0 = std::chrono::steady_clock::now();
        if (task.Start("x", "x")) (void)task.Finish();
        spent += expect_us + std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      }
      best = std::min(best, spent / kJobs);
    }
    std::printf("%-28s %9.2f us/job    %d us of other work between jobs%s\n", "digest hand-off", best, pause_us,
                c.expect ? ", announced" : "");
  }
}

// Matching one file's fuzzy hash against a signature list, as every scanned
// file of 4 KiB or more does: the former way (parse both texts and fill the
// whole row table for every signature) against the parsed, block-size
// indexed list with bit-parallel scoring.
void BenchSsdeepMatch(const std::string& data) {
  std::vector<std::string> signatures, files;
  for (size_t i = 0; i < 400 && (i + 1) * 4096 < data.size(); ++i) {
    const size_t len = 4096 + (i * 7919) % (256 * 1024);
    auto h = kx::ssdeep::FuzzyBytes(data.substr((i * 104729) % (data.size() - len), len));
    if (h.err) continue;
    (i % 4 == 0 ? signatures : files).push_back(h.value);
  }
  std::vector<kx::SsdeepRecord> list;
  for (const auto& s : signatures) list.push_back(kx::SsdeepRecord{"php", "php webshell", "php webshell", s, 0});
  const kx::SsdeepIndex index(list);
  const double pairs = static_cast<double>(signatures.size() * files.size());
  size_t hits_old = 0, hits_new = 0;
  auto old_way = [&] {
    hits_old = 0;
    for (const auto& f : files) {
      for (const auto& s : signatures) {
        const size_t c1 = s.find(':'), c2 = s.find(':', c1 + 1);
        const size_t d1 = f.find(':'), d2 = f.find(':', d1 + 1);
        const int64_t bs = std::stoll(s.substr(0, c1)), bf = std::stoll(f.substr(0, d1));
        auto part = [](std::string_view x, std::string_view y) {
          const int64_t total = static_cast<int64_t>(x.size() + y.size());
          if (total == 0) return 0;
          const int64_t d = total - 2 * static_cast<int64_t>(kx::ssdeep::LongestCommonSubsequenceTable(x, y));
          return static_cast<int>(100 - d * 64 / total * 100 / 64);
        };
        const std::string_view sv(s), fv(f);
        const std::string_view s1 = sv.substr(c1 + 1, c2 - c1 - 1), s2 = sv.substr(c2 + 1);
        const std::string_view f1 = fv.substr(d1 + 1, d2 - d1 - 1), f2 = fv.substr(d2 + 1);
        int score = 0;
        if (bs == bf)
          score = s1 == f1 ? 100 : std::max(part(s1, f1), part(s2, f2));
        else if (bs == 2 * bf)
          score = part(s1, f2);
        else if (bf == 2 * bs)
          score = part(s2, f1);
        if (score >= 90) ++hits_old;
      }
    }
  };
  auto new_way = [&] {
    hits_new = 0;
    for (const auto& f : files) index.ForEachMatch(f, 90, [&](size_t) { ++hits_new; });
  };
  auto best_seconds = [](const std::function<void()>& fn) {
    double best = 1e300;
    for (int i = 0; i < kRuns; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      fn();
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
  };
  const double t_old = best_seconds(old_way), t_new = best_seconds(new_way);
  std::printf("%-28s %9.2f M pairs/s  row table, texts parsed per pair\n", "fuzzy-hash match (former)",
              pairs / t_old / 1e6);
  std::printf("%-28s %9.2f M pairs/s  %zu signatures x %zu hashes, speed-up %.1fx, hits %zu/%zu\n",
              "fuzzy-hash match (indexed)", pairs / t_new / 1e6, signatures.size(), files.size(), t_old / t_new,
              hits_new, hits_old);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 64;
  if (argc > 1) mib = std::strtoul(argv[1], nullptr, 10);
  if (mib == 0 || mib > 4000) {
    std::fprintf(stderr, "usage: %s [MiB, 1..4000]\n", argv[0]);
    return 2;
  }
  const std::string data = MakeTextLikeData(mib << 20);
  std::printf("%zu MiB of text-like data, best of %d runs\n", mib, kRuns);
  BenchFuzzyHash(data);
  BenchLibFuzzy(data);
  BenchMd5(data);
  BenchOpenSslMd5(data);
  BenchMd5Files(data);
  BenchRuleScan(data);
  BenchSsdeepMatch(data);
  BenchDigestHandOff();
  return 0;
}
