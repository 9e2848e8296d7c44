/*
 * Tests for language tags. ParseLanguageTag folds case and underscores into a canonical text, maps
 * "cmn" to "zh", and drops variants, extensions and private-use parts. It rejects empty subtags,
 * locale suffixes such as ".UTF-8" and non-ASCII text. MatchLanguage grades how close a wanted tag
 * is to a supported one. BestLanguage returns the index of the supported tag chosen for a
 * weighted, comma-separated wish list.
 */
#include "cli/language_tag.h"

#include <gtest/gtest.h>

namespace kx::cli {
namespace {

// The order fixes the indexes the table expects: English is 0, Chinese is 1. Every case that
// matches nothing expects 0.
std::vector<LanguageTag> Supported() { return {*ParseLanguageTag("en-US"), *ParseLanguageTag("zh-CN")}; }

TEST(LanguageTag, ParseCanonicalForms) {
  struct Case {
    const char* in;
    const char* text;
  } cases[] = {
      {"zh-CN", "zh-CN"},     {"zh_cn", "zh-CN"},       {"ZH-hant_tw", "zh-Hant-TW"},
      {"EN-us", "en-US"},     {"es-419", "es-419"},     {"cmn-Hans-CN", "zh-Hans-CN"},
      {"zh-cmn-CN", "zh-CN"}, {"en-US-POSIX", "en-US"}, {"de-DE-u-co-phonebk", "de-DE"},
      {"posix", "posix"},     {"en-x-private", "en"},
  };
  for (const auto& c : cases) {
    auto tag = ParseLanguageTag(c.in);
    ASSERT_TRUE(tag.has_value()) << c.in;
    EXPECT_EQ(tag->text, c.text) << c.in;
  }
  // "posix" parses but "C" does not, and "zh-a" fails because the single-letter subtag has nothing
  // after it.
  for (const char* bad : {"", "-", "C", "zh--CN", "zh-CN-", "abcdefghi", "zh-a", "zh-CN.UTF-8", "中文", "1x"}) {
    EXPECT_FALSE(ParseLanguageTag(bad).has_value()) << bad;
  }
}

TEST(LanguageTag, Confidence) {
  auto zh_cn = *ParseLanguageTag("zh-CN");
  auto en_us = *ParseLanguageTag("en-US");
  EXPECT_EQ(MatchLanguage(*ParseLanguageTag("zh-CN"), zh_cn), MatchConfidence::kExact);
  EXPECT_EQ(MatchLanguage(*ParseLanguageTag("zh"), zh_cn), MatchConfidence::kHigh);
  // The same language with another region still counts as a low match.
  EXPECT_EQ(MatchLanguage(*ParseLanguageTag("zh-TW"), zh_cn), MatchConfidence::kLow);
  // An explicit other script rules the match out entirely.
  EXPECT_EQ(MatchLanguage(*ParseLanguageTag("zh-Latn"), zh_cn), MatchConfidence::kNo);
  EXPECT_EQ(MatchLanguage(*ParseLanguageTag("en-GB"), en_us), MatchConfidence::kHigh);
  EXPECT_EQ(MatchLanguage(*ParseLanguageTag("fr"), en_us), MatchConfidence::kNo);
  EXPECT_EQ(MatchLanguage(*ParseLanguageTag("ja"), zh_cn), MatchConfidence::kNo);
}

TEST(LanguageTag, BestLanguageTable) {
  const size_t en = 0, zh = 1;
  struct Case {
    const char* wanted;
    size_t want;
  } cases[] = {
      {"zh-CN", zh},
      {"zh_CN", zh},
      {"zh-cn", zh},
      {"zh", zh},
      {"zh-Hans", zh},
      {"zh-SG", zh},
      {"zh-Hans-HK", zh},
      {"cmn", zh},
      {"zh-TW", zh},  // traditional readers still get Chinese rather than English
      {"zh-Hant", zh},
      {"zh-HK", zh},
      {"en-US", en},
      {"en", en},
      {"en_GB", en},
      {"fr", en},
      {"ja-JP", en},
      {"zh-Latn", en},
      {"", en},
      {"C", en},
      {"POSIX", en},
      {"zh_CN.UTF-8", en},  // not a tag: the default
      {"und", en},
      {"x-klingon", en},
      {"fr, zh-TW;q=0.5", zh},
      {"zh-TW, en", en},  // English is the closer match
      {"en;q=0.1, zh", zh},
      {"zh;q=0, en", en},
      {"!!, zh-CN", zh},  // a malformed entry is skipped
  };
  // In the list cases the match grade outweighs list order. "zh-TW, en" picks English because
  // en-US is a high match and zh-TW only a low one. A q of 0 drops an entry.
  for (const auto& c : cases) EXPECT_EQ(BestLanguage(c.wanted, Supported()), c.want) << "'" << c.wanted << "'";
}

}  // namespace
}  // namespace kx::cli
