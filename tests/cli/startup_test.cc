#include "cli/startup.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "kx/build_settings.h"

namespace kx::cli {
namespace {

TEST(Startup, VersionIdentity) {
  EXPECT_EQ(BuildTag("kx", "c884f6c"), "kx#linux-amd64.c884f6c");
  EXPECT_EQ(CloudBaseURL(""), settings::kCloudBaseURL);
  EXPECT_EQ(CloudBaseURL("https://cloud.example"), "https://cloud.example");
  EXPECT_EQ(VersionURL("https://cloud.example"), "https://cloud.example/v2/version");
  // Taken without normalisation: a trailing slash doubles.
  EXPECT_EQ(VersionURL(CloudBaseURL("https://cloud.example/")), "https://cloud.example//v2/version");
}

TEST(Startup, DataLayoutFollowsTheExecutable) {
  struct Case {
    const char* folder;
    const char* exe;
    const char* db;
    const char* config;
    bool kxguard;
  } cases[] = {
      {"/opt/kxguard/bin", "/opt/kxguard/bin/kx", "/opt/kxguard/data/data.db", "/opt/kxguard/conf/kx.yml", true},
      {"/opt/KXGUARD/bin", "/opt/KXGUARD/bin/kx", "/opt/KXGUARD/bin/data.db", "/opt/KXGUARD/bin/kx.yml", false},
      {"/opt/kxguard2/bin", "/opt/kxguard2/bin/kx", "/opt/kxguard2/bin/data.db", "/opt/kxguard2/bin/kx.yml", false},
      {"/opt/kxguard", "/opt/kxguard/kx", "/opt/kxguard/data.db", "/opt/kxguard/kx.yml", false},
      {"/usr/local/bin", "/usr/local/bin/scanner", "/usr/local/bin/data.db", "/usr/local/bin/scanner.yml", false},
      {"/kxguard/bin", "/kxguard/bin/kx", "/kxguard/data/data.db", "/kxguard/conf/kx.yml", true},
      {"/", "/kx", "/data.db", "/kx.yml", false},
  };
  for (const auto& c : cases) {
    DataLayout l = MakeDataLayout(c.folder, c.exe);
    EXPECT_EQ(l.result_db_path, c.db) << c.exe;
    EXPECT_EQ(l.config_path, c.config) << c.exe;
    EXPECT_EQ(l.kxguard, c.kxguard) << c.exe;
  }
  DataLayout guard = MakeDataLayout("/opt/kxguard/bin", "/opt/kxguard/bin/kx");
  EXPECT_EQ(guard.data_folder, "/opt/kxguard/data");
  EXPECT_EQ(guard.conf_folder, "/opt/kxguard/conf");
}

TEST(Startup, LevelOption) {
  struct Case {
    const char* text;
    LogLevel want;
  } cases[] = {
      {"DEBUG", LogLevel::kDebug},  {"debug", LogLevel::kDebug}, {"Info", LogLevel::kInfo},
      {"Error", LogLevel::kError},  {"warn", LogLevel::kWarn},   {"warning", LogLevel::kWarn},
      {"verbose", LogLevel::kWarn}, {"", LogLevel::kWarn},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelFromText(c.text), c.want) << c.text;
}

TEST(Startup, VersionPattern) {
  struct Case {
    const char* body;
    bool found;
    const char* capture;
  } cases[] = {
      {R"({"version": "1.9.0"})", true, "1.9.0"},
      {R"({"version":"1.10.0"})", true, "1.10.0"},
      {R"({"version": "1.9.0", "notes": "x"})", true, R"(1.9.0", "notes": "x)"},
      {"{\n  \"version\": \"2.0.1\",\n  \"notes\": \"y\"\n}", true, "2.0.1"},
      {R"({"name": "kx"})", false, ""},
  };
  for (const auto& c : cases) {
    std::cmatch m;
    bool found = std::regex_search(c.body, m, VersionPattern());
    EXPECT_EQ(found, c.found) << c.body;
    if (found) {
      EXPECT_EQ(m[1].str(), c.capture) << c.body;
    }
  }
}

}  // namespace
}  // namespace kx::cli
