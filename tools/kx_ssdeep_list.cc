// kx_ssdeep_list: makes the fuzzy-hash signature list "ssdeep.rule" from
// webshell samples, with the same fuzzy hash the scanner computes.
//
//   kx_ssdeep_list select --root DIR --from LIST [--skip LIST] [--threshold N]
//                         [--benign DIR]... [-o REPRESENTATIVES]
//   kx_ssdeep_list build  --root DIR --list REPRESENTATIVES [-o SSDEEP.RULE]
//
// LIST and REPRESENTATIVES hold one sample path a line, relative to DIR;
// empty lines and lines starting with '#' are skipped.
//
// select: picks family representatives among the samples of LIST that get a
// fuzzy hash (at least 4096 bytes). Samples are taken in list order; one
// becomes a representative when no representative chosen so far scores at
// or above the threshold (default 90, the scanner's) against it, so every
// listed sample is matched by some representative and no two
// representatives match each other. A candidate that scores at or above the
// threshold against any file under a --benign folder is dropped and named
// on standard error. Samples named in the --skip list (for example those the
// rules already mark black, for which a signature would only cost time) are
// not considered. Output: the chosen paths, in list order.
//
// build: writes one record per representative, numbered from 1:
//   id,fuzzy hash,language,<language> webshell
// The language comes from the file's extension (php, jsp, jspx, asp, aspx,
// pl, cfm, and their handler-mapped variants such as .php3, .asa, .ashx); a
// sample with another extension is an error.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "file_io.h"
#include "util/ssdeep.h"

namespace {

namespace fs = std::filesystem;

// The scanner hashes at most this many leading bytes of a file.
constexpr size_t kHashedBytes = 2 * 1024 * 1024;

int Usage() {
  std::fprintf(stderr,
               "usage: kx_ssdeep_list select --root DIR --from LIST [--skip LIST] [--threshold N] [--benign DIR]... "
               "[-o OUT]\n"
               "       kx_ssdeep_list build --root DIR --list LIST [-o OUT]\n");
  return 2;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "kx_ssdeep_list: %s\n", text.c_str());
  return 1;
}

kx::Result<std::vector<std::string>> ReadList(const std::string& path) {
  auto text = kx::tools::ReadWholeFile(path);
  if (text.err) return {{}, text.err};
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.value.size()) {
    size_t end = text.value.find('\n', start);
    if (end == std::string::npos) end = text.value.size();
    std::string line = text.value.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') out.push_back(line);
    start = end + 1;
  }
  return {std::move(out), {}};
}

// The fuzzy hash the scanner would store for the file; nullopt when it gets
// none (too small, unreadable, too few trigger points).
std::optional<std::string> FileHash(const std::string& path) {
  auto data = kx::tools::ReadWholeFile(path);
  if (data.err || data.value.size() < static_cast<size_t>(kx::ssdeep::kMinDataSize)) return std::nullopt;
  if (data.value.size() > kHashedBytes) data.value.resize(kHashedBytes);
  auto h = kx::ssdeep::FuzzyBytes(data.value);
  if (h.err) return std::nullopt;
  return h.value;
}

int Score(const std::string& a, const std::string& b) {
  auto d = kx::ssdeep::Distance(a, b);
  return d.err ? 0 : d.value;
}

std::optional<std::string> LanguageOf(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, std::string> kLang = {
      // Servers also run PHP and ASP under the older or handler-mapped
      // extensions that webshells are uploaded with.
      {".php", "php"},   {".php3", "php"},  {".php5", "php"},  {".phtml", "php"}, {".jsp", "jsp"},   {".jspx", "jspx"},
      {".asp", "asp"},   {".asa", "asp"},   {".cer", "asp"},   {".cdx", "asp"},   {".aspx", "aspx"}, {".ashx", "aspx"},
      {".asmx", "aspx"}, {".ascx", "aspx"}, {".asax", "aspx"}, {".pl", "pl"},     {".cgi", "pl"},    {".cfm", "cfm"}};
  auto it = kLang.find(ext);
  if (it == kLang.end()) return std::nullopt;
  return it->second;
}

int Emit(const std::string& out_path, const std::string& text) {
  if (out_path.empty()) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (kx::Error e = kx::tools::WriteWholeFile(out_path, text)) return Fail(e.Text());
  return 0;
}

int Select(const std::string& root, const std::string& from, const std::string& skip_path, int threshold,
           const std::vector<std::string>& benign, const std::string& out_path) {
  auto list = ReadList(from);
  if (list.err) return Fail(list.err.Text());
  std::set<std::string> skip;
  if (!skip_path.empty()) {
    auto s = ReadList(skip_path);
    if (s.err) return Fail(s.err.Text());
    skip.insert(s.value.begin(), s.value.end());
  }

  std::vector<std::string> benign_hashes;
  for (const auto& dir : benign) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      if (auto h = FileHash(it->path().string())) benign_hashes.push_back(*h);
    }
  }

  std::vector<std::string> rep_hashes;
  std::string out;
  for (const auto& rel : list.value) {
    if (skip.count(rel) != 0) continue;
    auto h = FileHash(root + "/" + rel);
    if (!h) continue;
    bool covered = false;
    for (const auto& r : rep_hashes) {
      if (Score(r, *h) >= threshold) {
        covered = true;
        break;
      }
    }
    if (covered) continue;
    bool clashes = false;
    for (const auto& b : benign_hashes) {
      if (Score(*h, b) >= threshold) {
        clashes = true;
        break;
      }
    }
    if (clashes) {
      std::fprintf(stderr, "kx_ssdeep_list: %s matches a benign file, left out\n", rel.c_str());
      continue;
    }
    rep_hashes.push_back(*h);
    out += rel + "\n";
  }
  return Emit(out_path, out);
}

int Build(const std::string& root, const std::string& list_path, const std::string& out_path) {
  auto list = ReadList(list_path);
  if (list.err) return Fail(list.err.Text());
  std::string out;
  int id = 0;
  for (const auto& rel : list.value) {
    auto lang = LanguageOf(rel);
    if (!lang) return Fail(rel + ": no language for this extension");
    auto h = FileHash(root + "/" + rel);
    if (!h) return Fail(rel + ": no fuzzy hash (missing, unreadable or under 4096 bytes)");
    // Hashes are base64 text plus ':' and the language names are plain
    // words, so no field needs quoting.
    out += std::to_string(++id) + "," + *h + "," + *lang + "," + *lang + " webshell\n";
  }
  return Emit(out_path, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  std::string root, from, skip, list, out;
  std::vector<std::string> benign;
  int threshold = 90;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string v = argv[++i];
    if (a == "--root") {
      root = v;
    } else if (a == "--from") {
      from = v;
    } else if (a == "--skip") {
      skip = v;
    } else if (a == "--list") {
      list = v;
    } else if (a == "--benign") {
      benign.push_back(v);
    } else if (a == "--threshold") {
      threshold = std::atoi(v.c_str());
      if (threshold <= 0 || threshold > 100) return Usage();
    } else if (a == "-o") {
      out = v;
    } else {
      return Usage();
    }
  }
  if (root.empty()) return Usage();
  if (mode == "select" && !from.empty()) return Select(root, from, skip, threshold, benign, out);
  if (mode == "build" && !list.empty()) return Build(root, list, out);
  return Usage();
}
