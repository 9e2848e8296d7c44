#include "cli/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "cli/i18n.h"

namespace kx::cli {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kDefaultExcludes = {".css", ".js",   ".woff", ".woff2", ".ttf",  ".eot", ".doc", ".docx",
                                                   ".ppt", ".pptx", ".csv",  ".xls",   ".xlsx", ".rpm", ".xml", ".map"};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kx-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    path_ = (dir_ / "kx.yml").string();
    SetLogCapture(&log_);
    SwitchI18n("en-US");
  }
  void TearDown() override {
    SetLogCapture(nullptr);
    fs::remove_all(dir_);
  }

  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::string path_;
  std::string log_;
};

TEST_F(ConfigTest, MissingFileGetsDefaultsAndIsWritten) {
  Config cfg;
  Error err = LoadConf(cfg, path_);
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(cfg.ExcludeExt, kDefaultExcludes);
  EXPECT_TRUE(cfg.IncludeExt.empty());
  EXPECT_NE(log_.find("[INFO] config not exist, make default :"), std::string::npos) << log_;
  EXPECT_NE(log_.find(".woff2"), std::string::npos) << "the values are logged";

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  // The file holds "exclude" with the 16 entries and "include" as an empty
  // list, and nothing else.
  YAML::Node root = YAML::LoadFile(path_);
  ASSERT_TRUE(root.IsMap());
  std::vector<std::string> keys;
  for (const auto& kv : root) keys.push_back(kv.first.Scalar());
  EXPECT_EQ(keys, (std::vector<std::string>{"exclude", "include"}));
  EXPECT_EQ(root["exclude"].as<std::vector<std::string>>(), kDefaultExcludes);
  EXPECT_TRUE(root["include"].IsSequence());
  EXPECT_EQ(root["include"].size(), 0u);

  // The next run reads it back without falling back to defaults.
  log_.clear();
  Config again;
  EXPECT_TRUE(LoadConf(again, path_).ok());
  EXPECT_EQ(again.ExcludeExt, kDefaultExcludes);
  EXPECT_EQ(log_, "");
}

TEST_F(ConfigTest, MissingFolderKeepsDefaultsWithoutAFile) {
  const std::string nowhere = (dir_ / "conf" / "kx.yml").string();
  Config cfg;
  Error err = LoadConf(cfg, nowhere);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(cfg.ExcludeExt, kDefaultExcludes);
  EXPECT_FALSE(fs::exists(dir_ / "conf"));
  EXPECT_EQ(log_.find("config format error"), std::string::npos);
}

// A configuration text and the extension lists it decodes to.
struct ListCase {
  const char* name;
  const char* text;
  std::vector<std::string> exclude;
  std::vector<std::string> include;
};

TEST_F(ConfigTest, ExistingFilesAreTakenAsTheyAre) {
  const ListCase cases[] = {
      {"include only", "include:\n  - .php\n", {}, {".php"}},
      {"empty file", "", {}, {}},
      {"only unknown keys", "colour: blue\nthreads: 4\n", {}, {}},
      {"both lists", "exclude: [.js]\ninclude: [.php, .asp]\n", {".js"}, {".php", ".asp"}},
      {"null lists", "exclude:\ninclude: ~\n", {}, {}},
  };
  for (const auto& c : cases) {
    Write(c.text);
    log_.clear();
    Config cfg;
    Error err = LoadConf(cfg, path_);
    EXPECT_TRUE(err.ok()) << c.name << ": " << err.Text();
    EXPECT_EQ(cfg.ExcludeExt, c.exclude) << c.name;
    EXPECT_EQ(cfg.IncludeExt, c.include) << c.name;
    EXPECT_EQ(log_, "") << c.name;
    EXPECT_EQ(Read(), c.text) << c.name << ": the file is left alone";
  }
}

TEST_F(ConfigTest, FormatErrorsKeepWhatDecodedAndAddNoDefaults) {
  const ListCase cases[] = {
      {"exclude is a single text", "exclude: .css\ninclude: [.php]\n", {}, {".php"}},
      {"include is a mapping", "include: {a: b}\nexclude: [.js]\n", {".js"}, {}},
      {"not YAML", "exclude: [.css\n", {}, {}},
      {"a bare text", "hello", {}, {}},
      {"a nested list entry", "exclude: [.js, [.x], .map]\n", {".js", ".map"}, {}},
  };
  for (const auto& c : cases) {
    Write(c.text);
    log_.clear();
    Config cfg;
    Error err = LoadConf(cfg, path_);
    EXPECT_FALSE(err.ok()) << c.name;
    EXPECT_NE(log_.find("[ERROR] config format error"), std::string::npos) << c.name << ": " << log_;
    EXPECT_EQ(cfg.ExcludeExt, c.exclude) << c.name;
    EXPECT_EQ(cfg.IncludeExt, c.include) << c.name;
    EXPECT_EQ(Read(), c.text) << c.name;
  }
}

TEST_F(ConfigTest, NonRegularFileIsAFormatErrorWithoutBlocking) {
  // A folder or a FIFO where the file should be is refused at once; a FIFO
  // without a writer used to block start-up for good.
  struct Case {
    const char* name;
    bool fifo;
  };
  for (const Case& c : {Case{"folder", false}, Case{"fifo", true}}) {
    fs::remove_all(path_);
    log_.clear();
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0) << c.name;
    } else {
      fs::create_directory(path_);
    }
    Config cfg;
    auto load = std::async(std::launch::async, [&] { return LoadConf(cfg, path_); });
    if (load.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Release the blocked reader so the test ends, then fail.
      int w = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      load.wait();
      ADD_FAILURE() << c.name << ": reading the configuration blocked";
      continue;
    }
    EXPECT_FALSE(load.get().ok()) << c.name;
    EXPECT_NE(log_.find("config format error"), std::string::npos) << c.name;
    EXPECT_TRUE(cfg.ExcludeExt.empty()) << c.name;
  }
}

// A symbolic link in the file's place is never followed, whether it leads
// nowhere (root would create its target) or to a file (whose text would
// steer the scan): an error is logged, the scan gets the defaults, and
// neither the link nor its target changes.
TEST_F(ConfigTest, LinkInTheFilesPlaceIsRefused) {
  struct Case {
    const char* name;
    fs::path target;
    const char* target_text;  // nullptr: the target does not exist
  };
  const Case cases[] = {
      {"dangling, into an existing folder", dir_ / "made-by-kx.yml", nullptr},
      {"dangling, into a missing folder", dir_ / "no-such" / "kx.yml", nullptr},
      {"to an existing file", dir_ / "other.yml", "include: [.php]\nexclude: []\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    if (c.target_text != nullptr) std::ofstream(c.target, std::ios::binary) << c.target_text;
    fs::create_symlink(c.target, path_);
    log_.clear();
    Config cfg;
    Error err = LoadConf(cfg, path_);
    EXPECT_FALSE(err.ok());
    EXPECT_NE(log_.find("[ERROR] config " + path_ + " is a symbolic link, not followed"), std::string::npos) << log_;
    EXPECT_EQ(cfg.ExcludeExt, kDefaultExcludes);
    EXPECT_TRUE(cfg.IncludeExt.empty());
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(fs::read_symlink(path_), c.target);
    if (c.target_text == nullptr) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.target))) << "the link's target was created";
    } else {
      std::ifstream in(c.target, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.target_text);
    }
  }
}

// The default file is only ever created new: whatever appears at the path
// between the look for it and the write (a link or another file) makes the
// write fail and stays untouched.
TEST_F(ConfigTest, DefaultFileIsCreatedOnlyWhereNothingIs) {
  Config cfg;
  MakeDefaultCfg(cfg);
  const fs::path elsewhere = dir_ / "elsewhere.yml";
  struct Case {
    const char* name;
    void (*place)(const fs::path& at, const fs::path& elsewhere);
    const char* elsewhere_text;  // what the link's target holds, if any
  };
  const Case cases[] = {
      {"a dangling link", [](const fs::path& at, const fs::path& to) { fs::create_symlink(to, at); }, nullptr},
      {"a link to a file",
       [](const fs::path& at, const fs::path& to) {
         std::ofstream(to) << "mine\n";
         fs::create_symlink(to, at);
       },
       "mine\n"},
      {"a file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "include: [.php]\n"; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    fs::remove(elsewhere);
    c.place(path_, elsewhere);
    const bool was_link = fs::is_symlink(path_);
    const std::string before = was_link ? std::string() : Read();
    Error err = CreateConfigFile(cfg, path_);
    EXPECT_FALSE(err.ok());
    EXPECT_NE(err.Text().find("File exists"), std::string::npos) << err.Text();
    EXPECT_EQ(fs::is_symlink(path_), was_link);
    if (!was_link) {
      EXPECT_EQ(Read(), before);
    }
    if (c.elsewhere_text == nullptr) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere))) << "the link's target was created";
    } else {
      std::ifstream in(elsewhere);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.elsewhere_text);
    }
  }
  fs::remove(path_);
  ASSERT_TRUE(CreateConfigFile(cfg, path_).ok());
  Config back;
  EXPECT_TRUE(LoadConfigFile(back, path_).err.ok());
  EXPECT_EQ(back.ExcludeExt, kDefaultExcludes);
}

TEST_F(ConfigTest, FormatErrorIsTranslated) {
  CreateMessageBundle();
  ASSERT_TRUE(LoadMessageCatalogue("zh-CN.yaml", "\"config format error\": \"配置文件格式错误\"\n").ok());
  SwitchI18n("zh-CN");
  Write("exclude: .css\n");
  Config cfg;
  (void)LoadConf(cfg, path_);
  EXPECT_NE(log_.find("配置文件格式错误"), std::string::npos) << log_;
  SwitchI18n("en-US");
}

TEST_F(ConfigTest, SaveWritesKeysInOrderAndRoundTrips) {
  Config cfg;
  cfg.ExtRule = "/opt/rules/ext.rule";
  cfg.OutDir = "/var/out";
  cfg.CacheDB = "cache.db";
  cfg.ExcludeExt = {".css", ".js"};
  cfg.IncludeExt = {".php"};
  cfg.Rule.Description = "mine";
  cfg.Rule.LR = {"a", "b: c"};
  Write(std::string(5000, '#'));  // a longer old file is replaced, not overlaid
  ASSERT_TRUE(SaveConfigFile(cfg, path_).ok());

  YAML::Node root = YAML::LoadFile(path_);
  std::vector<std::string> keys;
  for (const auto& kv : root) keys.push_back(kv.first.Scalar());
  EXPECT_EQ(keys, (std::vector<std::string>{"rule", "output_dir", "cache", "exclude", "include", "custome_rule"}));

  Config back;
  auto loaded = LoadConfigFile(back, path_);
  ASSERT_TRUE(loaded.err.ok()) << loaded.err.Text();
  EXPECT_EQ(back.ExtRule, cfg.ExtRule);
  EXPECT_EQ(back.OutDir, cfg.OutDir);
  EXPECT_EQ(back.CacheDB, cfg.CacheDB);
  EXPECT_EQ(back.ExcludeExt, cfg.ExcludeExt);
  EXPECT_EQ(back.IncludeExt, cfg.IncludeExt);
  EXPECT_EQ(back.Rule.Description, cfg.Rule.Description);
  EXPECT_EQ(back.Rule.LR, cfg.Rule.LR);
}

TEST_F(ConfigTest, MissingFileIsRecognisable) {
  Config cfg;
  auto missing = LoadConfigFile(cfg, (dir_ / "none.yml").string());
  EXPECT_FALSE(missing.err.ok());
  EXPECT_TRUE(missing.not_exist);
  Write("exclude: .css\n");
  auto malformed = LoadConfigFile(cfg, path_);
  EXPECT_FALSE(malformed.err.ok());
  EXPECT_FALSE(malformed.not_exist);
}

TEST_F(ConfigTest, EmptyPathMeansTheProgramsNameInTheWorkingFolder) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  Config cfg;
  MakeDefaultCfg(cfg);
  EXPECT_TRUE(SaveConfigFile(cfg, "", "/usr/local/bin/scanner").ok());
  EXPECT_TRUE(fs::exists(dir_ / "scanner.yml"));
  Config back;
  EXPECT_TRUE(LoadConfigFile(back, "", "/elsewhere/scanner").err.ok());
  EXPECT_EQ(back.ExcludeExt, kDefaultExcludes);
  fs::current_path(cwd);
}

TEST(ConfigDefaults, OnlyExcludeIsSet) {
  Config cfg;
  cfg.IncludeExt = {".php"};
  cfg.CacheDB = "keep";
  MakeDefaultCfg(cfg);
  EXPECT_EQ(cfg.ExcludeExt, kDefaultExcludes);
  EXPECT_EQ(cfg.IncludeExt, (std::vector<std::string>{".php"}));
  EXPECT_EQ(cfg.CacheDB, "keep");
}

}  // namespace
}  // namespace kx::cli
