// BCP 47 language tags and the matching of a wanted language against the
// languages the program has messages for.
//
// Matching follows the CLDR rules for the languages kx carries: a wanted tag
// is compared after adding its likely subtags, so "zh", "zh-Hans", "zh-SG"
// and "zh-CN" all match Chinese in simplified script exactly, Chinese in
// traditional script ("zh-TW", "zh-Hant") matches it with low confidence
// (still a match), and any English tag matches English. A wanted tag that is
// not well formed, or that matches none of the supported languages, gets the
// default (the first supported language).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::cli {

struct LanguageTag {
  std::string language;  // lower case, "cmn" folded into "zh"
  std::string script;    // title case, may be empty
  std::string region;    // upper case, may be empty
  std::string text;      // the canonical form, e.g. "zh-Hant-TW"
};

// Parses one tag; "_" is accepted in place of "-" and letter case is free.
// Returns nothing when the text is not a well-formed BCP 47 tag.
std::optional<LanguageTag> ParseLanguageTag(std::string_view text);

// How well a reader of `want` understands texts written for `have`.
enum class MatchConfidence { kNo = 0, kLow = 1, kHigh = 2, kExact = 3 };
MatchConfidence MatchLanguage(const LanguageTag& want, const LanguageTag& have);

// Picks the index in `supported` (which must not be empty; index 0 is the
// default) for `wanted`, a single tag or an Accept-Language style list
// ("fr, zh-TW;q=0.5"). Ill-formed entries are skipped.
size_t BestLanguage(std::string_view wanted, const std::vector<LanguageTag>& supported);

}  // namespace kx::cli
