#include "cli/i18n.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "cli/catalogue.h"
#include "fake_http_server.h"

namespace kx::cli {
namespace {

using kx::testing::FakeHttpServer;
using kx::testing::HttpReply;
using std::chrono::milliseconds;

// Every text the program passes to T, and the Chinese the operator reads.
const char* const kTranslatedTexts[] = {
    "scan webshell on you specific dir",
    "deep scan webshell on you specific dir",
    "scan [-option] <target dir>:  scan WEBSHELL under <target dir>.\n",
    "show app and rule version",
    "version [-option] :\n        show app and rule version\n",
    "update this app",
    "update :\n  update this app\n",
    "set cache DB",
    "set enable/disable deep",
    "set output dir, default current dir",
    "[!] open internal rule error, this should not happen",
    "[!] scandir check new version failed",
    "[!] found new version, you can update to %v",
    "[!] LoadRule, err=%v",
    "[*] deep scan mode is activated, the scanning speed is slow, please be patient",
    "[*] start prescanning at %v",
    "[*] start scanning at %v",
    "[!] another scan is using the result folder %v, try again when it has finished",
    "[!] target %v could not be scanned: %v",
    "[!] target %v is not scanned: %v is a system folder that kx never walks",
    "[!] target %v is not scanned: it is on a kernel file system that kx never walks",
    "[!] interrupted: the scan stops after the files in hand, press again to quit at once",
    "[!] terminated: the scan stops after the files in hand",
    "[!] the report could not be written to %v: %v",
    "[!] the result database could not be written, the stored results are incomplete: %v",
    "[!] %v target(s) could not be scanned",
    "[!] deep decoding failed to start, %v PHP file(s) were not decoded, see the log",
    "[!] the scan was interrupted: %v of %v files scanned",
    "[!] %v is not an HTTPS address: kx sends nothing to it in this run",
    "[*] asking the cloud service at %v; one that does not answer holds the start for up to %v seconds",
    "[!] the scan was interrupted while the files were counted, before any was scanned",
    "TYPE",
    "DEEPSCAN",
    "AMOUNT",
    "BLACK",
    "SUSPIOUS",
    "Total",
    "[*] detail result save to result.csv in current directory",
    "[*] cloud service is not valid, check you network, result will show confirmed webshell only!",
    "[*] none webshell was found, congratulations! keep going!",
    "[!] %v files or folders could not be read, see the log for each one",
    "[!] %v .jar/.war/.ear files are not zip archives and were not scanned, see the log",
    "[!] %v files over %v MiB were scanned in part (first and last %v MiB, data of sparse files), see the log",
    "config format error",
    "[*] %v - kx webshell scanner",
    "[*] current application version %v %v",
    "[!] open external rule<%v> error",
    "[!] not offical rule, err=%v",
    "[*] current database version %v",
    "[*] mid %v ",
    "[*] lastest application version %v",
    "[!] fetch lastest application version failed, check your network",
    "[*] your version is newest",
    "[*] update failed ERROR: %v",
    "[*] new version %v update successfully",
};

// Texts that go through T but deliberately stay English.
const char* const kUntranslatedTexts[] = {
    "deepscan [-option] <target dir>:  scan WEBSHELL under <target dir>.\n",
    "\t update this program by 'update' commond, more details see usage 'kx help'",
    "\t more details see %v",
};

std::string ReadSource(const std::string& rel) {
  std::ifstream in(std::string(KX_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Placeholders(const std::string& s) {
  std::vector<std::string> out;
  static const std::regex re("%[vsdq%]");
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

TEST(Catalogue, CarriesEveryOperatorMessage) {
  MessageBundle bundle;
  ASSERT_TRUE(bundle.LoadMessageFile(kCatalogueName, ReadSource("resources/zh-CN.yaml")).ok());
  ASSERT_EQ(bundle.Languages().size(), 2u);
  EXPECT_EQ(bundle.Languages()[1].text, "zh-CN");
  const auto& messages = bundle.Messages(1);
  EXPECT_EQ(messages.size(), std::size(kTranslatedTexts));

  for (const std::string key : kTranslatedTexts) {
    auto it = messages.find(key);
    ASSERT_NE(it, messages.end()) << "missing: " << key;
    const std::string& value = it->second;
    EXPECT_EQ(Placeholders(value), Placeholders(key)) << key;
    EXPECT_EQ(value.ends_with('\n'), key.ends_with('\n')) << key;
    for (const char* prefix : {"[*] ", "[!] "}) {
      EXPECT_EQ(value.starts_with(prefix), key.starts_with(prefix)) << key;
    }
  }
  for (const std::string key : kUntranslatedTexts) EXPECT_EQ(messages.count(key), 0u) << key;

  const std::map<std::string, std::string> telling = {
      {"BLACK", "后门"},
      {"SUSPIOUS", "疑似"},
      {"Total", "总计"},
      {"[*] start scanning at %v", "[*] 开始扫描 %v"},
      {"[!] LoadRule, err=%v", "[!] 加载规则错误:%v"},
      {"update :\n  update this app\n", "update :\n  升级程序\n"},
      {"[*] mid %v ", "[*] mid %v "},
      {"show app and rule version", "show app and rule version"},
  };
  for (const auto& [key, value] : telling) EXPECT_EQ(messages.at(key), value) << key;
}

TEST(Catalogue, EmbeddedCopyIsTheSource) {
  auto embedded = OpenCatalogue();
  ASSERT_TRUE(embedded.err.ok()) << embedded.err.Text();
  EXPECT_EQ(embedded.value, ReadSource("resources/zh-CN.yaml"));
}

TEST(MessageBundle, RejectsWhatIsNotAMessageMapping) {
  struct Case {
    const char* name;
    const char* content;
  } cases[] = {
      {"zh-CN.yaml", "- a\n- b\n"}, {"zh-CN.yaml", "a: [1, 2]\n"}, {"zh-CN.yaml", "a: [b\n"},
      {"zh-CN.yaml", "just text"},  {"messages.yaml", "a: b\n"},  // no language in the name
  };
  for (const auto& c : cases) {
    MessageBundle bundle;
    EXPECT_FALSE(bundle.LoadMessageFile(c.name, c.content).ok()) << c.content;
  }
  MessageBundle bundle;
  EXPECT_TRUE(bundle.LoadMessageFile("active.zh-CN.yaml", "").ok());
  EXPECT_EQ(bundle.Languages().back().text, "zh-CN");
}

TEST(Localizer, TranslatesOnlyForAMatchingLanguage) {
  MessageBundle bundle;
  ASSERT_TRUE(bundle.LoadMessageFile("zh-CN.yaml", "\"Total\": \"总计\"\n").ok());

  Localizer zh(bundle, "zh_CN");
  EXPECT_EQ(zh.Language(), "zh-CN");
  auto total = zh.Localize("Total");
  EXPECT_TRUE(total.err.ok());
  EXPECT_EQ(total.value, "总计");
  auto missing = zh.Localize("AMOUNT");
  EXPECT_FALSE(missing.err.ok());
  EXPECT_EQ(missing.value, "AMOUNT");

  for (const char* wanted : {"en-US", "en_US", "POSIX", "", "fr-FR"}) {
    Localizer en(bundle, wanted);
    EXPECT_EQ(en.Language(), "en-US") << wanted;
    auto got = en.Localize("Total");
    EXPECT_TRUE(got.err.ok()) << wanted;
    EXPECT_EQ(got.value, "Total") << wanted;
  }
}

TEST(Translate, ProcessWideCatalogue) {
  std::string log;
  SetLogCapture(&log);

  CreateMessageBundle();
  // Before a language is chosen every text stays as it is (the title).
  EXPECT_EQ(T("[*] %v - kx webshell scanner"), "[*] %v - kx webshell scanner");
  EXPECT_EQ(SelectedLanguage(), "");

  ASSERT_TRUE(LoadMessageCatalogue(kCatalogueName, ReadSource("resources/zh-CN.yaml")).ok());
  SwitchI18n("zh-CN");
  EXPECT_EQ(SelectedLanguage(), "zh-CN");
  EXPECT_EQ(T("Total"), "总计");
  EXPECT_EQ(T("[*] start scanning at %v"), "[*] 开始扫描 %v");
  EXPECT_EQ(log, "");

  // No entry: English, and one error line per lookup.
  EXPECT_EQ(T("\t more details see %v"), "\t more details see %v");
  EXPECT_NE(log.find("[ERROR] translate \t more details see %v error: "), std::string::npos) << log;
  EXPECT_NE(log.find("not found"), std::string::npos) << log;

  log.clear();
  SwitchI18n("");
  EXPECT_EQ(SelectedLanguage(), "en-US");
  EXPECT_EQ(T("Total"), "Total");
  EXPECT_EQ(T("\t more details see %v"), "\t more details see %v");
  EXPECT_EQ(log, "");
  SetLogCapture(nullptr);
}

TEST(ChooseLanguage, RulesInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    bool country;
    bool folder;
    std::string want;
    bool asks_country;
    std::string selected;  // what the localizer makes of it
  } cases[] = {
      {{{"KX_LANG", "zh-CN"}}, false, false, "zh-CN", false, "zh-CN"},
      {{{"KX_LANG", "en-US"}, {"LANG", "zh_CN.UTF-8"}}, true, true, "en-US", false, "en-US"},
      {{{"LANG", "zh_CN.UTF-8"}}, false, false, "zh-CN", false, "zh-CN"},
      {{{"LANG", "zh-cn"}}, false, false, "zh-CN", false, "zh-CN"},
      {{{"LANG", "ZH_CN.gbk"}}, false, false, "zh-CN", false, "zh-CN"},
      {{{"LANG", "en_US.UTF-8"}}, true, true, "zh-CN", true, "zh-CN"},
      {{{"LANG", "en_US.UTF-8"}}, true, false, "en_US", true, "en-US"},
      {{{"LANG", "en_US.UTF-8"}}, false, true, "en_US", true, "en-US"},
      {{}, false, true, "", true, "en-US"},
      {{{"LANG", "POSIX"}}, false, false, "POSIX", true, "en-US"},
      {{{"LANG", "zh_TW.UTF-8"}}, false, false, "zh_TW", true, "zh-CN"},
      {{{"KX_LANG", ""}, {"LANG", "C.UTF-8"}}, false, false, "C", true, "en-US"},
  };
  MessageBundle bundle;
  ASSERT_TRUE(bundle.LoadMessageFile(kCatalogueName, ReadSource("resources/zh-CN.yaml")).ok());
  for (const auto& c : cases) {
    int country_calls = 0, folder_calls = 0;
    LocaleProbe probe;
    probe.getenv = [&c](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    probe.country_is_chinese_speaking = [&] {
      ++country_calls;
      return c.country;
    };
    probe.has_chinese_locale_folder = [&] {
      ++folder_calls;
      return c.folder;
    };
    const std::string got = ChooseLanguage(probe);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.env);
    EXPECT_EQ(country_calls, c.asks_country ? 1 : 0) << ::testing::PrintToString(c.env);
    EXPECT_EQ(folder_calls, c.asks_country ? 1 : 0) << "both tests are made together";
    EXPECT_EQ(Localizer(bundle, got.empty() ? kDefaultLanguage : got).Language(), c.selected) << got;
  }
}

TEST(CountryLookup, OnlyAnExactChineseCodeCounts) {
  for (const char* yes : {"cn", "CN", "Hk", "mo", "tw"}) EXPECT_TRUE(IsChineseSpeakingCountryCode(yes)) << yes;
  for (const char* no : {"cn\n", " cn", "us", "", "chn", "c"}) EXPECT_FALSE(IsChineseSpeakingCountryCode(no)) << no;
}

TEST(CountryLookup, AsksTheServiceForIso) {
  struct Case {
    HttpReply reply;
    bool want;
  } cases[] = {
      {HttpReply::Text(200, "CN"), true},  {HttpReply::Text(200, "tw"), true}, {HttpReply::Text(200, "cn\n"), false},
      {HttpReply::Text(200, "US"), false}, {HttpReply::Text(404, "cn"), true},  // the status is not looked at
  };
  for (const auto& c : cases) {
    auto server = FakeHttpServer::Always(c.reply);
    EXPECT_EQ(LookupChineseSpeakingCountry(server->base_url(), milliseconds(2000)), c.want) << c.reply.body;
    auto reqs = server->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/iso");
  }
}

TEST(CountryLookup, FailuresCountAsNotChineseWithinTheBound) {
  HttpReply silent = HttpReply::Text(200, "cncn");
  silent.mode = HttpReply::Mode::kNeverAnswer;
  HttpReply stalled = HttpReply::Text(200, "cncn");
  stalled.mode = HttpReply::Mode::kStallInBody;  // the body counts against the bound
  for (const auto& reply : {silent, stalled}) {
    auto server = FakeHttpServer::Always(reply);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(LookupChineseSpeakingCountry(server->base_url(), milliseconds(300)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1500));
  }
  EXPECT_FALSE(LookupChineseSpeakingCountry("http://127.0.0.1:1", milliseconds(300)));
  EXPECT_EQ(kCountryLookupTimeout, milliseconds(3000));
}

}  // namespace
}  // namespace kx::cli
