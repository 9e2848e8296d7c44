#include "cli/i18n.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/log.h"
#include "kx/build_settings.h"
#include "util/http/http_client.h"

namespace kx::cli {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "zh-CN.yaml" -> "zh-CN"; "active.zh-CN.yaml" -> "zh-CN".
std::string TagFromFileName(std::string_view file_name) {
  auto slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  auto dot = file_name.rfind('.');
  if (dot != std::string_view::npos) file_name = file_name.substr(0, dot);
  dot = file_name.rfind('.');
  if (dot != std::string_view::npos) file_name.remove_prefix(dot + 1);
  return std::string(file_name);
}

}  // namespace

MessageBundle::MessageBundle(std::string default_language) {
  auto tag = ParseLanguageTag(default_language);
  tags_.push_back(tag ? *tag : *ParseLanguageTag(kDefaultLanguage));
  messages_.emplace_back();
}

const std::map<std::string, std::string, std::less<>>& MessageBundle::Messages(size_t index) const {
  return messages_.at(index);
}

Error MessageBundle::LoadMessageFile(std::string_view file_name, std::string_view content) {
  std::string tag_text = TagFromFileName(file_name);
  auto tag = ParseLanguageTag(tag_text);
  // Only two- and three-letter languages exist; longer ones are reserved.
  if (!tag || tag->language.size() < 2 || tag->language.size() > 3) {
    return Errorf("{}: no language tag in the file name", file_name);
  }

  std::map<std::string, std::string, std::less<>> messages;
  try {
    YAML::Node root = YAML::Load(std::string(content));
    if (!root.IsNull()) {
      if (!root.IsMap()) return Errorf("{}: messages must be a mapping", file_name);
      for (const auto& entry : root) {
        if (!entry.first.IsScalar()) return Errorf("{}: a message identifier is not a text", file_name);
        const YAML::Node& value = entry.second;
        std::string text;
        if (value.IsScalar()) {
          text = value.Scalar();
        } else if (value.IsMap() && value["other"] && value["other"].IsScalar()) {
          text = value["other"].Scalar();
        } else {
          return Errorf("{}: message {:?} has no text", file_name, entry.first.Scalar());
        }
        messages[entry.first.Scalar()] = std::move(text);
      }
    }
  } catch (const YAML::Exception& e) {
    return Errorf("{}: {}", file_name, e.what());
  }

  // A second file of the same language adds to (and overrides) the first.
  for (size_t i = 0; i < tags_.size(); ++i) {
    if (tags_[i].text == tag->text) {
      for (auto& [k, v] : messages) messages_[i][k] = std::move(v);
      return {};
    }
  }
  tags_.push_back(*tag);
  messages_.push_back(std::move(messages));
  return {};
}

Localizer::Localizer(const MessageBundle& bundle, std::string_view wanted)
    : bundle_(&bundle), index_(BestLanguage(wanted, bundle.Languages())), language_(bundle.Languages()[index_].text) {}

Result<std::string> Localizer::Localize(std::string_view id) const {
  if (index_ == 0) return {std::string(id), {}};
  const auto& messages = bundle_->Messages(index_);
  auto it = messages.find(id);
  if (it == messages.end()) {
    return {std::string(id), Errorf("message {:?} not found in language \"{}\"", id, language_)};
  }
  return {it->second, {}};
}

// ---- process-wide state ----

namespace {

struct I18nState {
  std::unique_ptr<MessageBundle> bundle;
  std::unique_ptr<Localizer> localizer;
};

I18nState& State() {
  static I18nState state;
  return state;
}

}  // namespace

void CreateMessageBundle() {
  State().localizer.reset();
  State().bundle = std::make_unique<MessageBundle>(kDefaultLanguage);
}

Error LoadMessageCatalogue(std::string_view file_name, std::string_view content) {
  if (!State().bundle) CreateMessageBundle();
  return State().bundle->LoadMessageFile(file_name, content);
}

void SwitchI18n(std::string_view language) {
  if (!State().bundle) CreateMessageBundle();
  if (language.empty()) language = kDefaultLanguage;
  State().localizer = std::make_unique<Localizer>(*State().bundle, language);
}

std::string SelectedLanguage() { return State().localizer ? State().localizer->Language() : std::string(); }

std::string T(std::string_view text) {
  const Localizer* localizer = State().localizer.get();
  if (localizer == nullptr) return std::string(text);
  auto got = localizer->Localize(text);
  if (got.err) {
    LogError("translate {} error: {}", text, got.err);
    return std::string(text);
  }
  return got.value;
}

// ---- choosing the language ----

bool IsChineseSpeakingCountryCode(std::string_view body) {
  std::string code = Lower(body);
  return code == "cn" || code == "hk" || code == "mo" || code == "tw";
}

std::string ChooseLanguage(const LocaleProbe& probe) {
  std::string kx_lang = probe.getenv("KX_LANG");
  if (!kx_lang.empty()) return kx_lang;
  std::string lang = probe.getenv("LANG");
  std::string lower = Lower(lang);
  if (lower.starts_with("zh-cn") || lower.starts_with("zh_cn")) return "zh-CN";
  // Both are asked, whatever the first one says.
  bool chinese_country = probe.country_is_chinese_speaking();
  bool chinese_folder = probe.has_chinese_locale_folder();
  if (chinese_country && chinese_folder) return "zh-CN";
  return lang.substr(0, lang.find('.'));
}

bool LookupChineseSpeakingCountry(const std::string& base_url, std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.base_url = base_url;
  options.timeout = timeout;
  options.connect_timeout = timeout;
  options.max_body_bytes = 4096;
  auto got = http::Client(options).Get("/iso");
  return got.err.ok() && IsChineseSpeakingCountryCode(got.value.body);
}

std::string CountryLookupURL() {
  const char* override_url = std::getenv("KX_COUNTRY_LOOKUP_URL");
  if (override_url != nullptr && *override_url != '\0') return override_url;
  return settings::kCountryLookupURL;
}

std::string SysLocaleLanguage(bool allow_country_lookup) {
  LocaleProbe probe;
  probe.getenv = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  probe.country_is_chinese_speaking = [allow_country_lookup] {
    return allow_country_lookup && LookupChineseSpeakingCountry(CountryLookupURL(), kCountryLookupTimeout);
  };
  probe.has_chinese_locale_folder = [] {
    struct stat st {};
    return ::stat(kChineseLocaleFolder, &st) == 0 && S_ISDIR(st.st_mode);
  };
  return ChooseLanguage(probe);
}

}  // namespace kx::cli
