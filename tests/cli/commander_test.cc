#include "cli/commander.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/scan_command.h"
#include "cli/update_command.h"
#include "cli/version_command.h"

namespace kx::cli {
namespace {

// A subcommand that records how it was called.
class Recorder : public Subcommand {
 public:
  explicit Recorder(std::string name, int status = 7) : name_(std::move(name)), status_(status) {}
  int Execute(const Context&, FlagSet& flags) override {
    ++runs;
    args = flags.Args();
    return status_;
  }
  std::string Name() const override { return name_; }
  void SetFlags(FlagSet& flags) override { flags.String("opt", &opt, "d", "an option"); }
  std::string Synopsis() const override { return "records " + name_; }
  std::string Usage() const override { return name_ + " [-opt v] <args>:\n  records its call\n"; }

  int runs = 0;
  std::string opt;
  std::vector<std::string> args;

 private:
  std::string name_;
  int status_;
};

// Output streams of a Commander, readable as strings.
class Streams {
 public:
  Streams() : out_(open_memstream(&out_buf_, &out_len_)), err_(open_memstream(&err_buf_, &err_len_)) {}
  ~Streams() {
    std::fclose(out_);
    std::fclose(err_);
    std::free(out_buf_);
    std::free(err_buf_);
  }
  std::FILE* out() { return out_; }
  std::FILE* err() { return err_; }
  std::string Out() {
    std::fflush(out_);
    return std::string(out_buf_, out_len_);
  }
  std::string Err() {
    std::fflush(err_);
    return std::string(err_buf_, err_len_);
  }

 private:
  char* out_buf_ = nullptr;
  size_t out_len_ = 0;
  char* err_buf_ = nullptr;
  size_t err_len_ = 0;
  std::FILE* out_;
  std::FILE* err_;
};

class CommanderTest : public ::testing::Test {
 protected:
  CommanderTest() : cdr_("kx", &top_, streams_.out(), streams_.err()) {
    top_.String("level", &level_, "warn", "set debug level");
    cdr_.Register(zulu_);
    cdr_.RegisterHelp();
    cdr_.Register(alpha_);
  }

  int Run(std::vector<std::string> args) { return cdr_.Execute(Context::Background(), args); }

  Streams streams_;
  FlagSet top_{"kx"};
  std::string level_;
  Commander cdr_;
  std::shared_ptr<Recorder> alpha_ = std::make_shared<Recorder>("alpha");
  std::shared_ptr<Recorder> zulu_ = std::make_shared<Recorder>("zulu", 0);
};

TEST_F(CommanderTest, DispatchesWithTheCommandsOwnOptions) {
  EXPECT_EQ(Run({"alpha", "-opt", "v", "dir1", "-opt", "w"}), 7);
  EXPECT_EQ(alpha_->runs, 1);
  EXPECT_EQ(alpha_->opt, "v");
  EXPECT_EQ(alpha_->args, (std::vector<std::string>{"dir1", "-opt", "w"}));
  EXPECT_EQ(zulu_->runs, 0);
  EXPECT_EQ(Run({"zulu"}), 0);
  EXPECT_EQ(zulu_->opt, "d");
  EXPECT_EQ(streams_.Err(), "");
}

TEST_F(CommanderTest, UsageErrorsGiveStatusTwo) {
  EXPECT_EQ(Run({}), kExitUsageError);
  std::string listing = streams_.Err();
  EXPECT_NE(listing.find("Usage: kx"), std::string::npos);
  EXPECT_NE(listing.find("records alpha"), std::string::npos);
  EXPECT_NE(listing.find("-level string"), std::string::npos);

  EXPECT_EQ(Run({"bogus"}), kExitUsageError);
  EXPECT_NE(streams_.Err().find("unknown subcommand \"bogus\""), std::string::npos);

  EXPECT_EQ(Run({"alpha", "-nope", "x"}), kExitUsageError);
  std::string err = streams_.Err();
  EXPECT_NE(err.find("flag provided but not defined: -nope"), std::string::npos);
  EXPECT_NE(err.find("alpha [-opt v] <args>:"), std::string::npos) << "the command's usage follows";

  EXPECT_EQ(Run({"alpha", "-opt"}), kExitUsageError);
  EXPECT_EQ(alpha_->runs, 0);
  EXPECT_EQ(streams_.Out(), "");
}

TEST_F(CommanderTest, HelpListsAndExplains) {
  EXPECT_EQ(Run({"help"}), kExitSuccess);
  std::string listing = streams_.Out();
  size_t a = listing.find("alpha"), h = listing.find("  help"), z = listing.find("zulu");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(h, std::string::npos);
  ASSERT_NE(z, std::string::npos);
  EXPECT_LT(a, h);
  EXPECT_LT(h, z);
  EXPECT_NE(listing.find("records zulu"), std::string::npos);

  EXPECT_EQ(Run({"help", "alpha"}), kExitSuccess);
  std::string explained = streams_.Out().substr(listing.size());
  EXPECT_EQ(explained, "alpha [-opt v] <args>:\n  records its call\n  -opt string\n    \tan option (default \"d\")\n");

  EXPECT_EQ(Run({"help", "nothing"}), kExitUsageError);
  EXPECT_NE(streams_.Err().find("nothing"), std::string::npos);
  EXPECT_EQ(alpha_->runs, 0);
}

TEST(Subcommands, NamesAndOptions) {
  auto scan = std::make_shared<ScanCmd>();
  DeepscanCmd deepscan(std::make_shared<ScanCmd>(true));
  VersionCmd version;
  UpdateCmd update;
  EXPECT_EQ(scan->Name(), "scan");
  EXPECT_EQ(deepscan.Name(), "deepscan");
  EXPECT_EQ(version.Name(), "version");
  EXPECT_EQ(update.Name(), "update");
  EXPECT_EQ(scan->Synopsis(), "scan webshell on you specific dir");
  EXPECT_EQ(deepscan.Synopsis(), "deep scan webshell on you specific dir");
  EXPECT_EQ(version.Usage(), "version [-option] :\n        show app and rule version\n");
  EXPECT_EQ(update.Usage(), "update :\n  update this app\n");

  // scan: deep only when asked; options after the first target are targets.
  FlagSet f1("scan");
  scan->SetFlags(f1);
  ASSERT_TRUE(f1.Parse({"-output", "/tmp/out", "/var/www", "-deep"}).ok());
  EXPECT_FALSE(scan->deep);
  EXPECT_EQ(scan->outDir, "/tmp/out");
  EXPECT_EQ(f1.Args(), (std::vector<std::string>{"/var/www", "-deep"}));
  FlagSet f2("scan");
  scan->SetFlags(f2);
  ASSERT_TRUE(f2.Parse({"-deep", "-cache", "c.db"}).ok());
  EXPECT_TRUE(scan->deep);
  EXPECT_EQ(scan->cacheDB, "c.db");

  // deepscan: deep unless switched off explicitly.
  FlagSet f3("deepscan");
  deepscan.SetFlags(f3);
  ASSERT_TRUE(f3.Parse({"/var/www"}).ok());
  EXPECT_TRUE(deepscan.scan().deep);
  FlagSet f4("deepscan");
  deepscan.SetFlags(f4);
  ASSERT_TRUE(f4.Parse({"-deep=false", "/var/www"}).ok());
  EXPECT_FALSE(deepscan.scan().deep);

  FlagSet f5("version");
  version.SetFlags(f5);
  ASSERT_TRUE(f5.Parse({"-rule", "/tmp/r.rule"}).ok());
  EXPECT_EQ(version.externalRule, "/tmp/r.rule");
  FlagSet f6("update");
  update.SetFlags(f6);
  EXPECT_TRUE(f6.empty());
}

}  // namespace
}  // namespace kx::cli
