#include "cli/language_tag.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace kx::cli {
namespace {

bool AllAlpha(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalpha(c) != 0; });
}
bool AllDigit(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}
bool AllAlnum(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// The script a reader of this tag expects when none is written.
std::string MaxScript(const LanguageTag& t) {
  if (!t.script.empty()) return t.script;
  if (t.language == "zh") {
    if (t.region == "TW" || t.region == "HK" || t.region == "MO") return "Hant";
    return "Hans";
  }
  if (t.language == "en") return "Latn";
  return "";
}

// Language after adding likely subtags: "und" (undetermined) reads as English.
std::string MaxLanguage(const LanguageTag& t) { return t.language == "und" ? "en" : t.language; }

}  // namespace

std::optional<LanguageTag> ParseLanguageTag(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '_', '-');
  std::vector<std::string_view> parts;
  std::string_view rest(s);
  for (;;) {
    auto dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  for (auto p : parts) {
    if (p.empty() || p.size() > 8 || !AllAlnum(p)) return std::nullopt;
  }

  LanguageTag tag;
  size_t i = 0;
  std::string_view lang = parts[0];
  if (!AllAlpha(lang) || lang.size() < 2) {
    // Only a private-use tag may start with a singleton.
    if (Lower(lang) != "x" || parts.size() < 2) return std::nullopt;
    tag.text = Lower(s);
    return tag;
  }
  tag.language = Lower(lang);
  ++i;
  if (lang.size() <= 3) {
    // Up to three extended language subtags; the first one is the language
    // it stands for ("zh-cmn" is "cmn").
    int ext = 0;
    while (i < parts.size() && ext < 3 && parts[i].size() == 3 && AllAlpha(parts[i])) {
      if (ext == 0) tag.language = Lower(parts[i]);
      ++i;
      ++ext;
    }
  }
  if (tag.language == "cmn") tag.language = "zh";
  if (i < parts.size() && parts[i].size() == 4 && AllAlpha(parts[i])) {
    tag.script = Upper(parts[i].substr(0, 1)) + Lower(parts[i].substr(1));
    ++i;
  }
  if (i < parts.size() &&
      ((parts[i].size() == 2 && AllAlpha(parts[i])) || (parts[i].size() == 3 && AllDigit(parts[i])))) {
    tag.region = Upper(parts[i]);
    ++i;
  }
  // Variants: 5-8 characters, or a digit and three more.
  while (i < parts.size() &&
         ((parts[i].size() >= 5) || (parts[i].size() == 4 && std::isdigit(static_cast<unsigned char>(parts[i][0]))))) {
    ++i;
  }
  // Extensions and private use: a singleton followed by at least one subtag.
  while (i < parts.size()) {
    if (parts[i].size() != 1) return std::nullopt;
    bool private_use = Lower(parts[i]) == "x";
    size_t min_len = private_use ? 1 : 2;
    ++i;
    size_t count = 0;
    while (i < parts.size() && (private_use || parts[i].size() >= min_len)) {
      if (parts[i].size() < min_len) return std::nullopt;
      ++i;
      ++count;
    }
    if (count == 0) return std::nullopt;
  }

  tag.text = tag.language;
  if (!tag.script.empty()) tag.text += "-" + tag.script;
  if (!tag.region.empty()) tag.text += "-" + tag.region;
  return tag;
}

MatchConfidence MatchLanguage(const LanguageTag& want, const LanguageTag& have) {
  if (want.language.empty() || MaxLanguage(want) != MaxLanguage(have)) return MatchConfidence::kNo;
  const std::string ws = MaxScript(want), hs = MaxScript(have);
  if (ws != hs) {
    // Readers of traditional Chinese manage simplified texts, poorly.
    if (MaxLanguage(want) == "zh" && ((ws == "Hant" && hs == "Hans") || (ws == "Hans" && hs == "Hant"))) {
      return MatchConfidence::kLow;
    }
    return MatchConfidence::kNo;
  }
  if (want.language == have.language && want.script == have.script && want.region == have.region) {
    return MatchConfidence::kExact;
  }
  return MatchConfidence::kHigh;
}

size_t BestLanguage(std::string_view wanted, const std::vector<LanguageTag>& supported) {
  struct Wanted {
    LanguageTag tag;
    double q;
  };
  std::vector<Wanted> list;
  std::string_view rest = wanted;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    double q = 1.0;
    if (auto semi = entry.find(';'); semi != std::string::npos) {
      std::string param = Trim(std::string_view(entry).substr(semi + 1));
      entry = Trim(std::string_view(entry).substr(0, semi));
      if (param.size() < 3 || Lower(param.substr(0, 2)) != "q=") continue;
      char* end = nullptr;
      q = std::strtod(param.c_str() + 2, &end);
      if (end == param.c_str() + 2 || *end != '\0' || q < 0 || q > 1) continue;
    }
    if (q <= 0) continue;
    if (auto tag = ParseLanguageTag(entry)) list.push_back({*tag, q});
  }
  std::stable_sort(list.begin(), list.end(), [](const Wanted& a, const Wanted& b) { return a.q > b.q; });

  size_t best = 0;
  MatchConfidence best_conf = MatchConfidence::kNo;
  for (const auto& w : list) {
    for (size_t i = 0; i < supported.size(); ++i) {
      MatchConfidence c = MatchLanguage(w.tag, supported[i]);
      if (c > best_conf) {
        best_conf = c;
        best = i;
      }
    }
    if (best_conf == MatchConfidence::kExact) break;
  }
  return best_conf == MatchConfidence::kNo ? 0 : best;
}

}  // namespace kx::cli
