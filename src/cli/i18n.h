// Translation of operator messages.
//
// Every text the operator reads is written in English in the code and passed
// through T just before it is shown. T looks the English text up in the
// message catalogue of the language chosen at start-up and returns the
// translation, or the English text itself. English is the default language
// and needs no catalogue; the Chinese catalogue ("zh-CN.yaml") is embedded.
//
// The bundle and the localizer are made during start-up, before any other
// thread runs, and only read afterwards; T is safe on every thread then.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/language_tag.h"

namespace kx::cli {

inline constexpr const char kDefaultLanguage[] = "en-US";

// Messages of every loaded language, keyed by their English text.
class MessageBundle {
 public:
  // A bundle whose default language needs no messages.
  explicit MessageBundle(std::string default_language = kDefaultLanguage);

  // Loads a catalogue file: a flat YAML mapping from English texts to their
  // translations. The language tag comes from the file name ("zh-CN.yaml",
  // also "active.zh-CN.yaml"). Fails when the name has no valid tag or the
  // content is not such a mapping of texts.
  Error LoadMessageFile(std::string_view file_name, std::string_view content);

  // Supported languages, the default first.
  const std::vector<LanguageTag>& Languages() const { return tags_; }
  // Messages of language `index` (empty for the default).
  const std::map<std::string, std::string, std::less<>>& Messages(size_t index) const;

 private:
  std::vector<LanguageTag> tags_;
  std::vector<std::map<std::string, std::string, std::less<>>> messages_;
};

// Renders messages in the bundle language that best matches a wanted one.
class Localizer {
 public:
  // `wanted`: a language tag ("_" accepted for "-") or an Accept-Language
  // list; anything that matches no loaded language selects the default.
  Localizer(const MessageBundle& bundle, std::string_view wanted);

  // The translation of `id`. For the default language: `id` itself. For
  // another language without that message: `id` and a not-found error.
  Result<std::string> Localize(std::string_view id) const;

  // The selected language's tag text, e.g. "zh-CN" or "en-US".
  const std::string& Language() const { return language_; }

 private:
  const MessageBundle* bundle_;
  size_t index_ = 0;
  std::string language_;
};

// ---- the process-wide catalogue used by T ----

// Makes the process's bundle with English as default (drops an older one).
void CreateMessageBundle();
// Loads a catalogue file into the process's bundle.
Error LoadMessageCatalogue(std::string_view file_name, std::string_view content);
// Makes the localizer for `language`; an empty text means "en-US".
void SwitchI18n(std::string_view language);
// The selected language ("" before SwitchI18n).
std::string SelectedLanguage();

// The translation of an English message text for the selected language.
// Before a localizer exists the text comes back unchanged. A text that the
// selected (non-default) language lacks comes back unchanged and writes the
// error-level log line "translate <text> error: <error>".
std::string T(std::string_view text);

// ---- choosing the language ----

// What the language choice looks at; tests supply their own.
struct LocaleProbe {
  // Value of an environment variable; empty when unset.
  std::function<std::string(const char*)> getenv;
  // True when the country lookup answers a Chinese-speaking country.
  std::function<bool()> country_is_chinese_speaking;
  // True when a Chinese locale folder is installed.
  std::function<bool()> has_chinese_locale_folder;
};

// First rule that applies: KX_LANG (unchanged); LANG beginning with zh-cn or
// zh_cn (any case) gives "zh-CN"; "zh-CN" when the country lookup names a
// Chinese-speaking country and the locale folder exists (both are asked);
// otherwise LANG up to its first ".".
std::string ChooseLanguage(const LocaleProbe& probe);

// True when `body` is exactly "cn", "hk", "mo" or "tw" in any letter case
// (nothing trimmed).
bool IsChineseSpeakingCountryCode(std::string_view body);

// Asks the country-lookup service (GET <base>/iso) within `timeout` for the
// whole exchange; any failure counts as not Chinese-speaking.
bool LookupChineseSpeakingCountry(const std::string& base_url, std::chrono::milliseconds timeout);

// The country-lookup base URL: the build setting, unless the environment
// variable KX_COUNTRY_LOOKUP_URL is set and not empty. The variable exists
// so that tests can point the lookup at a local fake service.
std::string CountryLookupURL();

inline constexpr std::chrono::milliseconds kCountryLookupTimeout{3000};
inline constexpr const char kChineseLocaleFolder[] = "/usr/share/locale/zh_CN/LC_MESSAGES";

// The language for this process, from the real environment. With
// `allow_country_lookup` false the lookup counts as not Chinese-speaking
// (the deep-decode child skips it: its parent waits on it).
std::string SysLocaleLanguage(bool allow_country_lookup = true);

}  // namespace kx::cli
