// The decoding scans of PHP and ASP files and the archive scan, over a small
// fixture rule set, a shell-script stand-in for the external PHP decoder and
// archives built by the test.
#include "engine/script_scans.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "../decode/asp_test_util.h"
#include "engine/decoders.h"
#include "files.h"
#include "util/md5.h"
#include "util/zip_extract.h"
#include "yara_fixture.h"

namespace kx {
namespace {

using enum RTYPE;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Rule order matters: the first matching rule gives the verdict.
constexpr const char* kRules = R"yara(
rule line_black {
  meta:
    handle = 1
    description = "a marker at the end of a line"
  strings:
    $l = "LINE_BLACK\r\n"
  condition:
    $l
}
rule decoded_marker {
  meta:
    handle = 1
    description = "marker printed by the decoder"
    lang = "php"
  strings:
    $m = "KX_DECODED_MARK"
  condition:
    $m
}
rule decoded_susp {
  meta:
    description = "suspicious marker"
  strings:
    $m = "KX_SUSP_MARK"
  condition:
    $m
}
rule own_susp {
  meta:
    description = "suspicious in the file's own text"
  strings:
    $s = "OWN_SUSP_HIT"
  condition:
    $s
}
rule encoded_own_black {
  meta:
    handle = 1
    description = "black in encoded text"
  strings:
    $e = "#@~^"
    $m = "OWN_BLACK_ENC"
  condition:
    $e and $m
}
rule encoded_own_susp {
  meta:
    description = "suspicious in encoded text"
  strings:
    $e = "#@~^"
    $m = "OWN_SUSP_ENC"
  condition:
    $e and $m
}
rule decoded_info {
  meta:
    handle = -1
    description = "informational marker"
  strings:
    $i = "KX_INFO_MARK"
  condition:
    $i
}
rule decode_only {
  meta:
    handle = 1
    decode = 1
    description = "only on decoded text"
  strings:
    $d = "DECODE_ONLY_HIT"
  condition:
    $d
}
rule plain_black {
  meta:
    handle = 1
    description = "plain black"
  strings:
    $p = "PLAIN_BLACK_HIT"
  condition:
    $p
}
rule stripped_prefix {
  meta:
    handle = 1
  strings:
    $s = "<?php STRIPPED_PAYLOAD"
  condition:
    $s at 0
}
rule php_open_alone {
  meta:
    handle = 1
  strings:
    $o = "<?php "
  condition:
    $o at 0 and filesize == 6
}
rule kept_36 {
  meta:
    handle = 1
  strings:
    $k = "<?php Evaluating 'function __lambda_func()KEEP36"
  condition:
    $k at 0
}
rule kept_inner_prefix {
  meta:
    handle = 1
  strings:
    $k = "<?php XXEvaluating 'function __lambda_func(){INNER"
  condition:
    $k at 0
}
rule short_output {
  meta:
    handle = 1
  strings:
    $s = "<?php SHORTOUT"
  condition:
    $s at 0
}
rule asp_hit {
  meta:
    handle = 1
    description = "asp marker"
  strings:
    $a = "ASPHIT"
  condition:
    $a
}
rule asp_plain_payload {
  meta:
    handle = 1
    description = "encoded asp payload"
  strings:
    $p = "KX_ASP_PLAIN_PAYLOAD"
    $g = "ExecuteGlobal request(" nocase
  condition:
    any of them
}
rule jsp_black {
  meta:
    handle = 1
    description = "jsp black"
  strings:
    $b = "JSP_BLACK_HIT"
  condition:
    $b
}
rule jsp_susp {
  meta:
    description = "jsp suspicious"
  strings:
    $s = "JSP_SUSP_HIT"
  condition:
    $s
}
)yara";

// Each instance owns one new directory, made by mkdtemp under a base folder, and removes the whole
// tree when it is destroyed. The fixtures, the test decoder and some tests each hold their own
// instance, so files from one case never show up in another.
class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX of the template in place, so on success tmpl holds the
  // created name. On failure path_ stays empty, which the fixtures assert against before they use
  // the directory. The default base is read at each construction, so it follows the TMPDIR of that
  // moment.
  explicit TempDir(const std::string& base = fs::temp_directory_path().string()) {
    std::string tmpl = base + "/kx_scripts_XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  // The error_code overload keeps remove_all from throwing out of the destructor. An empty path
  // means creation failed, and then nothing is removed.
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins with a plain "/" and returns a string, so `dir_ / "x.php"` can go straight to open,
  // ofstream or a scan call.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Truncates and rewrites the file, so tests can Put the same name again for each case. The inner
// scope closes the stream, flushing the content, before chmod sets the mode; the script callers
// need 0755 to run them. Write and chmod errors are not checked.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

// Returns the whole file as bytes. A missing file gives an empty string, because the failed stream
// yields no characters; Calls() relies on this after Set has deleted the log.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Deterministic printable text that fuzzy-hashes well and matches no rule.
std::string FillerText(size_t n) {
  // The fixed seed makes the text, and so the MD5 and the fuzzy hash, the same on every run. The
  // alphabet has no uppercase letters, so none of the uppercase markers in the rules can appear in
  // it.
  std::mt19937 rng(7);
  std::string s(n, ' ');
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz ;$()=\n";
  // Subtracting one leaves the terminating NUL of the array out, so only the 33 listed characters
  // are picked.
  for (auto& c : s) c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
  return s;
}

// A PHP file of exactly `size` bytes that no rule matches.
std::string HarmlessPhp(size_t size) {
  // substr cuts the tag for small sizes, and resize pads with 'a'. For example, size 5 gives
  // "<?php", while size 262143 gives "<?php " followed by 262137 'a's.
  std::string s = std::string("<?php ").substr(0, size);
  s.resize(size, 'a');
  return s;
}

// Stands in for the external PHP decoder: a shell script that logs the path
// it was given and prints what the test put into its output file.
class TestDecoder {
 public:
  // Writes a script with absolute paths into its own directory. The script appends its first
  // argument to calls.log, copies output.bin to standard output and exits with the number stored
  // in status. Set("", 0) makes a decoder that was never configured print nothing and exit 0.
  TestDecoder() {
    script_ = dir_ / "decoder.sh";
    WriteFile(script_,
              "#!/bin/sh\n"
              "printf '%s\\n' \"$1\" >> '" +
                  (dir_ / "calls.log") +
                  "'\n"
                  "cat '" +
                  (dir_ / "output.bin") +
                  "'\n"
                  "exit \"$(cat '" +
                  (dir_ / "status") + "')\"\n",
              0755);
    Set("", 0);
  }
  // Rewrites the output and the exit status, then deletes the call log, so Calls() afterwards
  // counts only the runs since this Set. The error_code keeps a missing log from throwing.
  void Set(const std::string& output, int status = 0) {
    WriteFile(dir_ / "output.bin", output);
    WriteFile(dir_ / "status", std::to_string(status));
    std::error_code ec;
    fs::remove(dir_ / "calls.log", ec);
  }
  // The paths the decoder was called with, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::istringstream in(ReadFile(dir_ / "calls.log"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  const std::string& script() const { return script_; }

 private:
  // Destroying it removes the script, the output, the status file and the log together.
  TempDir dir_;
  std::string script_;
};

using testing::MakeZip;

// The rules are compiled once for the suite. Every test builds a fresh scanner from those bytes,
// so decoders or fuzzy-hash lists set in one test never reach another. Each test also gets its own
// scratch directory.
class ScriptScans : public ::testing::Test {
 protected:
  // A compile error fails the suite here, and compiled_ then stays empty, so every SetUp fails
  // when it loads the rules.
  static void SetUpTestSuite() {
    auto compiled = testing::CompileRules(kRules, std::string("test-1"));
    ASSERT_EQ(compiled.errors, "");
    compiled_ = compiled.bytes;
  }

  // Loading from the compiled bytes instead of recompiling keeps the setup of each test cheap. The
  // scanner's error text is printed when loading fails.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    std::istringstream in(compiled_);
    auto s = NewYaraScanner(in);
    ASSERT_FALSE(s.err) << s.err.Text();
    scanner_ = s.value;
  }

  // Writes with mode 0644, replaces any earlier file of that name and returns the full path, which
  // the scans later report back as FileName.
  std::string Put(const std::string& name, const std::string& content) {
    std::string path = dir_ / name;
    WriteFile(path, content);
    return path;
  }

  // Replaces whatever PHP decoder the scanner had. The "PHP" passed here is what the tests expect
  // in a result's Decoder field when the decoded text gives the verdict.
  void UsePhpDecoder(const std::string& bin) { scanner_->SetPhpDecoder(std::make_shared<PHPDecode>(bin, "PHP")); }
  void UseAspDecoder() { scanner_->SetAspDecoder(std::make_shared<ASPDecode>("ASP")); }

  // It is static, so WarScans, which inherits this suite setup, reuses the same compiled bytes.
  static inline std::string compiled_;
  TempDir dir_;
  std::shared_ptr<YaraScanner> scanner_;
};

// --- Scripts too large to read whole ---------------------------------------

TEST_F(ScriptScans, ScriptsTooLargeToReadWholeAreNeverReadWhole) {
  // 10 GiB of holes with a shell in data in the middle: the rules see it,
  // and nothing reads the whole file for a digest afterwards.
  TestDecoder decoder;
  // The output holds no marker, and the check at the end uses the call log to show that the
  // decoder never ran.
  decoder.Set("nothing decoded\n");
  UsePhpDecoder(decoder.script());
  UseAspDecoder();
  // 10 << 30 is 10737418240 bytes, far over the 262144-byte decode limit that the size tests pin.
  // The marker sits at 5 GiB.
  const int64_t size = int64_t(10) << 30;
  const int64_t at = size / 2;
  const std::string shell = "PLAIN_BLACK_HIT";
  for (const char* name : {"big.php", "big.asp"}) {
    SCOPED_TRACE(name);
    std::string path = dir_ / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate extends the file without writing data, and pwrite writes the marker alone, so the
    // file takes little disk space.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ASSERT_EQ(::pwrite(fd, shell.data(), shell.size(), at), static_cast<ssize_t>(shell.size()));
    // SEEK_HOLE returns the offset of the first hole. A file system without hole support reports
    // the end of the file, so a result below size shows that holes exist.
    const bool holes = ::lseek(fd, 0, SEEK_HOLE) < size;
    ::close(fd);
    // GTEST_SKIP ends the whole test, including the remaining extension of the loop.
    if (!holes) GTEST_SKIP() << "the temporary folder reports no holes";
    const auto start = std::chrono::steady_clock::now();
    auto r = std::string(name) == "big.php" ? ScanPHP(*scanner_, path) : ScanASP(*scanner_, path);
    // Five seconds bounds the scan, so a full read of 10 GiB for a digest would show up here as a
    // failure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(r.value.Type, RTYPE_BLACK);
    EXPECT_EQ(r.value.Rule, "plain_black");
    // No MD5 is given for a file this large, yet Size still reports the full 10 GiB.
    EXPECT_EQ(r.value.MD5, "");
    EXPECT_EQ(r.value.Size, size);
    EXPECT_TRUE(decoder.Calls().empty()) << "over the decode limit";
  }
}

// --- PHP ------------------------------------------------------------------

TEST_F(ScriptScans, PhpIsDecodedOnlyFromSixBytesUpToTheDecodeLimit) {
  TestDecoder decoder;
  UsePhpDecoder(decoder.script());
  struct Case {
    size_t size;
    bool decoded;
  };
  // The values around both limits: 5 is just under the 6-byte minimum, 6 is the minimum, 262143 is
  // one under the limit, and 262144 (256 KiB) is the first size that is not decoded.
  const Case cases[] = {{5, false}, {6, true}, {262143, true}, {262144, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Set runs inside the loop to clear the call log, so each case sees only its own decoder run.
    decoder.Set("KX_DECODED_MARK printed by the decoder\n");
    std::string content = HarmlessPhp(c.size);
    std::string path = Put("size.php", content);
    auto r = ScanPHP(*scanner_, path);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.FileName, path);
    EXPECT_EQ(r.value.MD5, Md5Hex(content));
    EXPECT_EQ(r.value.Size, static_cast<int64_t>(c.size));
    // In decoded cases the black verdict comes from decoded_marker. The expected Decoder name
    // shows that it came from the decoder output.
    if (c.decoded) {
      EXPECT_EQ(decoder.Calls(), std::vector<std::string>{path});
      EXPECT_EQ(r.value.Type, RTYPE_BLACK);
      EXPECT_EQ(r.value.Rule, "decoded_marker");
      EXPECT_EQ(r.value.Decoder, "PHP");
    } else {
      EXPECT_TRUE(decoder.Calls().empty());
      // Undecoded files get the verdict of their raw text, which matches no rule at these two
      // sizes.
      EXPECT_EQ(r.value.Type, RTYPE_WHITE);
      EXPECT_EQ(r.value.Decoder, "");
    }
  }
}

// The decoder output goes to the rules with "<?php " in front of it. Outputs under 11 bytes are
// ignored. A 37-byte trace prefix is cut only when it is whole and at the very start: cut, it
// leaves "<?php STRIPPED_PAYLOAD" or the six-byte "<?php " alone; otherwise the anchored rules see
// it still in place.
TEST_F(ScriptScans, PhpDecoderOutputIsScannedAfterThePhpOpeningTag) {
  const std::string prefix = kLambdaTracePrefix;
  // The kept_36 and kept_inner_prefix rules spell out the prefix text, so its length must stay at
  // 37 for them to match.
  ASSERT_EQ(prefix.size(), 37u);
  TestDecoder decoder;
  UsePhpDecoder(decoder.script());
  // The file itself matches no rule, so every black verdict here comes from the decoder output.
  std::string path = Put("prefix.php", "<?php echo 'harmless'; ?>\n");
  struct Case {
    std::string name;
    std::string output;
    RTYPE type;
    std::string rule;
  };
  const std::vector<Case> cases = {
      {"10 bytes are ignored", "SHORTOUT12", RTYPE_WHITE, ""},
      {"11 bytes are scanned", "SHORTOUT123", RTYPE_BLACK, "short_output"},
      {"trace prefix is removed", prefix + "STRIPPED_PAYLOAD", RTYPE_BLACK, "stripped_prefix"},
      {"only the trace prefix leaves the tag alone", prefix, RTYPE_BLACK, "php_open_alone"},
      {"36 bytes of the prefix stay", prefix.substr(0, 36) + "KEEP36", RTYPE_BLACK, "kept_36"},
      {"a prefix not at the start stays", "XX" + prefix + "INNER", RTYPE_BLACK, "kept_inner_prefix"},
      {"a failing decoder's output is ignored", "", RTYPE_WHITE, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failing decoder prints a black marker and then exits 1. The verdict stays white, which
    // shows that the output of a failed run is dropped.
    if (c.name.starts_with("a failing")) {
      decoder.Set("KX_DECODED_MARK before exit 1", 1);
    } else {
      decoder.Set(c.output);
    }
    auto r = ScanPHP(*scanner_, path);
    EXPECT_FALSE(r.err) << r.err.Text();
    // Each scan runs the decoder exactly once, even when its output ends up ignored.
    EXPECT_EQ(decoder.Calls().size(), 1u);
    EXPECT_EQ(r.value.Type, c.type);
    EXPECT_EQ(r.value.Rule, c.rule);
    EXPECT_EQ(r.value.Decoder, c.type == RTYPE_WHITE ? "" : "PHP");
  }
}

TEST_F(ScriptScans, VerdictFromDecodedPhpCarriesTheFilesOwnData) {
  TestDecoder decoder;
  UsePhpDecoder(decoder.script());
  // Large enough for a fuzzy hash, which a verdict on decoded text has none of.
  std::string content = "<?php\n" + FillerText(6000);
  std::string path = Put("own.php", content);
  // This precondition shows the file is large enough for a fuzzy hash, so the empty Ssdeep checked
  // below comes from the verdict on decoded text and not from the file's size.
  ASSERT_FALSE(scanner_->ScanFile(path).value.Ssdeep.empty());
  struct Case {
    std::string output;
    RTYPE type;
    std::string rule;
    std::string description;
  };
  const Case cases[] = {
      {"echo 'KX_DECODED_MARK';", RTYPE_BLACK, "decoded_marker", "marker printed by the decoder"},
      {"echo 'KX_SUSP_MARK';", RTYPE_SUSP, "decoded_susp", "suspicious marker"},
      // A rule meant for decoded text counts on decoded text.
      {"echo 'DECODE_ONLY_HIT';", RTYPE_BLACK, "decode_only", "only on decoded text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    decoder.Set(c.output);
    auto r = ScanPHP(*scanner_, path);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.Type, c.type);
    EXPECT_EQ(r.value.Rule, c.rule);
    EXPECT_EQ(r.value.Description, c.description);
    EXPECT_EQ(r.value.Decoder, "PHP");
    // Name, MD5 and size describe the file on disk, not the decoder output that gave the verdict.
    EXPECT_EQ(r.value.FileName, path);
    EXPECT_EQ(r.value.MD5, Md5Hex(content));
    EXPECT_EQ(r.value.Size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(r.value.Ssdeep, "");
    ASSERT_FALSE(r.value.Matched.empty());
    // Offsets are those of the decoded text with "<?php " before it.
    EXPECT_EQ(r.value.Matched[0].Offset, 6u + c.output.find('\'') + 1);
  }
}

// The decoded verdict and the file's own verdict, each black, suspicious or
// white: the more severe one stands, the decoded one when they are equal. A
// script that notices it runs decoded and prints something merely suspicious
// keeps the black verdict of its own text.
struct SeverityCase {
  // The verdict that the decoded text alone would get.
  RTYPE decoded;
  // The verdict that the file's own text alone would get.
  RTYPE own;
  bool decoded_stands;  // else the file's own scan gives the result
};
// All nine pairs of verdicts. The decoded verdict stands in five of them: whenever it is at least
// as severe as the file's own verdict and is not white.
const SeverityCase kSeverityCases[] = {
    {RTYPE_BLACK, RTYPE_BLACK, true},  {RTYPE_BLACK, RTYPE_SUSP, true},  {RTYPE_BLACK, RTYPE_WHITE, true},
    {RTYPE_SUSP, RTYPE_BLACK, false},  {RTYPE_SUSP, RTYPE_SUSP, true},   {RTYPE_SUSP, RTYPE_WHITE, true},
    {RTYPE_WHITE, RTYPE_BLACK, false}, {RTYPE_WHITE, RTYPE_SUSP, false}, {RTYPE_WHITE, RTYPE_WHITE, false},
};

// The rule that each decoded marker triggers. White gives "", which is the Rule of a result
// without a verdict.
const char* DecodedRule(RTYPE t) { return t == RTYPE_BLACK ? "decoded_marker" : t == RTYPE_SUSP ? "decoded_susp" : ""; }

// What the decoded text holds for each verdict.
std::string DecodedMarker(RTYPE t) {
  // "nothing much" matches no rule, so the decoded text of the white cases gives no verdict.
  return t == RTYPE_BLACK ? "KX_DECODED_MARK" : t == RTYPE_SUSP ? "KX_SUSP_MARK" : "nothing much";
}

TEST_F(ScriptScans, MoreSevereOfDecodedAndOwnVerdictStandsForPhp) {
  TestDecoder decoder;
  UsePhpDecoder(decoder.script());
  // The file's own markers are plain rules that match anywhere in the raw text, so the file's own
  // scan sees them regardless of what the decoder prints.
  const auto own_marker = [](RTYPE t) {
    return t == RTYPE_BLACK ? "PLAIN_BLACK_HIT" : t == RTYPE_SUSP ? "OWN_SUSP_HIT" : "harmless";
  };
  const auto own_rule = [](RTYPE t) { return t == RTYPE_BLACK ? "plain_black" : t == RTYPE_SUSP ? "own_susp" : ""; };
  for (const auto& c : kSeverityCases) {
    // The verdicts are streamed as integers so that each failing pair can be told apart in the
    // output.
    SCOPED_TRACE(::testing::Message() << "decoded " << static_cast<int>(c.decoded) << ", own "
                                      << static_cast<int>(c.own));
    decoder.Set("echo '" + DecodedMarker(c.decoded) + "';");
    // The marker sits after a branch that exits early, so it is visible only to the scan of the
    // raw text, while the decoder supplies the other verdict.
    const std::string content = "<?php if (php_sapi_name() != 'fpm-fcgi') { echo str_repeat(' ', 300); exit; } " +
                                std::string(own_marker(c.own)) + "(); // " + FillerText(3000);
    const std::string path = Put("sapi.php", content);
    auto r = ScanPHP(*scanner_, path);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(decoder.Calls().size(), 1u);
    // The expected verdict is the decoded one when it stands and the file's own one otherwise.
    // Rule and Decoder follow the same choice.
    const RTYPE want = c.decoded_stands ? c.decoded : c.own;
    EXPECT_EQ(r.value.Type, want);
    EXPECT_EQ(r.value.Rule, c.decoded_stands ? DecodedRule(c.decoded) : own_rule(c.own));
    EXPECT_EQ(r.value.Decoder, c.decoded_stands ? "PHP" : "");
    EXPECT_EQ(r.value.FileName, path);
    EXPECT_EQ(r.value.MD5, Md5Hex(content));
    EXPECT_EQ(r.value.Size, static_cast<int64_t>(content.size()));
  }
}

// With a decoder, a PHP file gets the strongest verdict of what its decoded
// text matches (a rule for decoded text comes after every raw-text rule and
// still outranks a suspicious or informational one), and a suspicious verdict
// on the decoded text gives way to a black one on the file itself.
TEST_F(ScriptScans, PhpVerdictIsTheStrongestOfDecodedTextAndFile) {
  TestDecoder decoder;
  UsePhpDecoder(decoder.script());
  struct Case {
    const char* name;
    std::string file;
    std::string output;
    RTYPE type;
    std::string rule;
    bool from_decoded;
  };
  // Black outranks suspicious and informational matches even when the black rule comes later in
  // kRules. Between two black rules, the order of the rules decides and not the position in the
  // text: DECODE_ONLY_HIT comes first in the output, but decoded_marker is declared earlier, so it
  // wins.
  const Case cases[] = {
      {"decoded black after a suspicious match", "<?php echo 1;", "KX_SUSP_MARK DECODE_ONLY_HIT", RTYPE_BLACK,
       "decode_only", true},
      {"decoded black after an informational match", "<?php echo 1;", "KX_INFO_MARK DECODE_ONLY_HIT", RTYPE_BLACK,
       "decode_only", true},
      {"decoded suspicious after an informational match", "<?php echo 1;", "KX_INFO_MARK KX_SUSP_MARK", RTYPE_SUSP,
       "decoded_susp", true},
      {"first of two black rules", "<?php echo 1;", "DECODE_ONLY_HIT KX_DECODED_MARK", RTYPE_BLACK, "decoded_marker",
       true},
      {"decoded suspicious over a white file", "<?php echo 1;", "KX_SUSP_MARK", RTYPE_SUSP, "decoded_susp", true},
      {"black file over decoded suspicious", "<?php PLAIN_BLACK_HIT;", "KX_SUSP_MARK", RTYPE_BLACK, "plain_black",
       false},
      {"decoded black over a black file", "<?php PLAIN_BLACK_HIT;", "KX_DECODED_MARK", RTYPE_BLACK, "decoded_marker",
       true},
      {"black file when the decoded text says nothing", "<?php PLAIN_BLACK_HIT;", "nothing to see here", RTYPE_BLACK,
       "plain_black", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file and the decoder output are both rewritten for each case, so nothing is left from
    // the previous case.
    std::string path = Put("strongest.php", c.file);
    decoder.Set(c.output);
    auto r = ScanPHP(*scanner_, path);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.Type, c.type);
    EXPECT_EQ(r.value.Rule, c.rule);
    EXPECT_EQ(r.value.Decoder, c.from_decoded ? "PHP" : "");
    EXPECT_EQ(r.value.FileName, path);
    // MD5 and size are always those of the file on disk, whichever text gave the verdict.
    EXPECT_EQ(r.value.MD5, Md5Hex(c.file));
    EXPECT_EQ(r.value.Size, static_cast<int64_t>(c.file.size()));
  }
}

TEST_F(ScriptScans, DecoderGetsTheAbsolutePathAndTheResultKeepsTheGivenOne) {
  TestDecoder decoder;
  decoder.Set("KX_DECODED_MARK");
  UsePhpDecoder(decoder.script());
  Put("relative.php", "<?php echo 1;");
  auto cwd = fs::current_path();
  // Running from the scratch directory makes "./relative.php" resolve there. The old working
  // directory is restored right after the scan, before any assertion can end the test.
  fs::current_path(dir_.path());
  auto r = ScanPHP(*scanner_, "./relative.php");
  fs::current_path(cwd);
  // The decoder receives the directory joined with the bare name, without the "./", while FileName
  // keeps the path as it was given to the scan.
  EXPECT_EQ(decoder.Calls(), std::vector<std::string>{dir_ / "relative.php"});
  EXPECT_EQ(r.value.Type, RTYPE_BLACK);
  EXPECT_EQ(r.value.FileName, "./relative.php");
}

TEST_F(ScriptScans, FileSwappedForAFifoDuringDecodingNeitherHangsNorMixes) {
  // The decoder replaces the scanned file by a FIFO and prints a marker, as a
  // hostile tree can while a slow decoder runs. The decoder's text no longer
  // belongs to the open file and must not give it a verdict; rules and MD5
  // come from the file as it was opened, and nothing blocks on the FIFO.
  const std::string content = "<?php echo 'original'; ?>\n";
  std::string path = Put("swapped.php", content);
  // The script removes the scanned file, creates a FIFO under the same path and then prints a
  // black marker. Put writes it as 0644, so the next line makes it executable.
  std::string script = Put("swap.sh", "#!/bin/sh\nrm -f '" + path + "'\nmkfifo '" + path + "'\necho KX_DECODED_MARK\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  UsePhpDecoder(script);
  // The scan runs on another thread, so a scan that blocks on the FIFO does not also block the
  // test thread.
  auto scan = std::async(std::launch::async, [&] { return ScanPHP(*scanner_, path); });
  if (scan.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let a reader blocked on the FIFO go, then fail.
    for (int i = 0; i < 50 && scan.wait_for(milliseconds(100)) != std::future_status::ready; ++i) {
      int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    // The future returned by std::async waits for its task when it is destroyed, so the writer
    // loop above is what lets this test end at all.
    FAIL() << "the scan blocked on the FIFO swapped in for the file";
  }
  auto r = scan.get();
  EXPECT_FALSE(r.err) << r.err.Text();
  // The marker the decoder printed must not count, and the original text matches no rule, so the
  // result is white.
  EXPECT_EQ(r.value.Type, RTYPE_WHITE) << r.value.Rule;
  EXPECT_EQ(r.value.Decoder, "");
  EXPECT_EQ(r.value.FileName, path);
  // These values match the text written before the swap, which shows that they came from the file
  // as it was first opened.
  EXPECT_EQ(r.value.MD5, Md5Hex(content));
  EXPECT_EQ(r.value.Size, static_cast<int64_t>(content.size()));
}

TEST_F(ScriptScans, DecodeOnlyRuleGivesNoVerdictOnRawPhp) {
  TestDecoder decoder;
  struct Case {
    std::string name;
    bool with_decoder;
    std::string content;
    RTYPE type;
    std::string rule;
    int64_t handle;
  };
  // Without a decoder, a rule marked decode = 1 gives no verdict on the raw text, so the result is
  // white with Handle 0. After a decoding that found nothing, the plain scan applies every rule,
  // so decode_only gives black.
  const std::vector<Case> cases = {
      {"no decoder, decode-only rule", false, "<?php DECODE_ONLY_HIT();", RTYPE_WHITE, "", 0},
      {"no decoder, ordinary rule", false, "<?php PLAIN_BLACK_HIT();", RTYPE_BLACK, "plain_black", 1},
      // The plain scan after a decoding that found nothing keeps every rule.
      {"decoder found nothing, decode-only rule", true, "<?php DECODE_ONLY_HIT();", RTYPE_BLACK, "decode_only", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The decoder is cleared in every case, so a decoder set by an earlier case does not carry
    // over into the cases that have none.
    scanner_->SetPhpDecoder(nullptr);
    if (c.with_decoder) {
      decoder.Set("nothing to see in here");
      UsePhpDecoder(decoder.script());
    }
    std::string path = Put("raw.php", c.content);
    auto r = ScanPHP(*scanner_, path);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.Type, c.type);
    EXPECT_EQ(r.value.Rule, c.rule);
    // Handle 1 comes from the handle meta of plain_black and decode_only. A white result has 0.
    EXPECT_EQ(r.value.Handle, c.handle);
    EXPECT_EQ(r.value.Decoder, "");
    EXPECT_EQ(r.value.FileName, path);
    EXPECT_EQ(r.value.MD5, Md5Hex(c.content));
    // What the rule said stays for the record.
    EXPECT_FALSE(r.value.Description.empty());
    EXPECT_FALSE(r.value.Matched.empty());
  }
}

TEST_F(ScriptScans, FailedDecoderRunsFallBackToThePlainScan) {
  struct Case {
    std::string name;
    std::string bin;
  };
  TestDecoder decoder;
  // Status 3 makes the script print a black marker and then exit non-zero.
  decoder.Set("KX_DECODED_MARK", 3);
  const std::vector<Case> cases = {
      {"non-zero exit", decoder.script()},
      {"missing program", dir_ / "no-such-decoder"},
      {"not executable", Put("plain.txt", "KX_DECODED_MARK")},
  };
  // The filler makes the file large enough for a fuzzy hash. A non-empty Ssdeep then shows that
  // the result came from the plain scan and not from decoded text.
  std::string content = "<?php PLAIN_BLACK_HIT(); // " + FillerText(5000);
  std::string path = Put("fallback.php", content);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the decoder that the previous case set.
    UsePhpDecoder(c.bin);
    auto r = ScanPHP(*scanner_, path);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.Type, RTYPE_BLACK);
    EXPECT_EQ(r.value.Rule, "plain_black");
    EXPECT_EQ(r.value.Decoder, "");
    EXPECT_EQ(r.value.MD5, Md5Hex(content));
    EXPECT_EQ(r.value.Size, static_cast<int64_t>(content.size()));
    EXPECT_FALSE(r.value.Ssdeep.empty());
  }
}

TEST_F(ScriptScans, HangingPhpDecoderCostsAtMostItsDeadline) {
  // The script prints a black marker at once and then sleeps far beyond any deadline of the scan.
  std::string hang = Put("hang.sh", "#!/bin/sh\necho KX_DECODED_MARK\nsleep 30\n");
  ::chmod(hang.c_str(), 0755);
  UsePhpDecoder(hang);
  std::string path = Put("slow.php", "<?php echo 1; ?>");
  auto start = Clock::now();
  auto r = ScanPHP(*scanner_, path);
  auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  // The two bounds pin the decoder deadline near three seconds, well under the script's 30-second
  // sleep.
  EXPECT_GE(took, milliseconds(2900));
  EXPECT_LT(took, milliseconds(4500));
  // What it printed before the kill is not used.
  EXPECT_EQ(r.value.Type, RTYPE_WHITE);
  EXPECT_EQ(r.value.Decoder, "");
  EXPECT_EQ(r.value.FileName, path);
}

TEST_F(ScriptScans, UnopenableScriptGivesAnEmptyResultWithTheError) {
  TestDecoder decoder;
  decoder.Set("KX_DECODED_MARK");
  UsePhpDecoder(decoder.script());
  UseAspDecoder();
  std::string fifo = dir_ / "pipe.php";
  // A FIFO with no writer, for the PHP scan. Its ASP twin follows.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string fifo_asp = dir_ / "pipe.asp";
  ASSERT_EQ(::mkfifo(fifo_asp.c_str(), 0644), 0);
  using Scan = Result<ScanResult> (*)(const YaraScanner&, const std::string&);
  struct Case {
    std::string name;
    Scan scan;
    std::string path;
  };
  // Missing files and FIFOs, for both script scans, through one function pointer type that fits
  // both ScanPHP and ScanASP.
  const std::vector<Case> cases = {
      {"missing php", &ScanPHP, dir_ / "missing.php"},
      {"missing asp", &ScanASP, dir_ / "missing.asp"},
      // A FIFO has no writer: opening it for reading the ordinary way blocks.
      {"fifo php", &ScanPHP, fifo},
      {"fifo asp", &ScanASP, fifo_asp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two seconds are enough for an open that fails at once. A longer wait means the open blocked
    // on the FIFO.
    auto pending = std::async(std::launch::async, [&] { return c.scan(*scanner_, c.path); });
    if (pending.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      ADD_FAILURE() << "the scan blocked";
      // Give every blocked open a writer that goes away again, so that the
      // test can end.
      while (pending.wait_for(milliseconds(10)) != std::future_status::ready) {
        int fd = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      continue;
    }
    auto r = pending.get();
    // An unopenable file gives an error together with an empty result: unknown type, no name and
    // no digest.
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.value.Type, RTYPE_UNKNOWN);
    EXPECT_EQ(r.value.FileName, "");
    EXPECT_EQ(r.value.MD5, "");
  }
  // The decoder never runs for any file that cannot be opened.
  EXPECT_TRUE(decoder.Calls().empty());
}

// --- ASP ------------------------------------------------------------------

TEST_F(ScriptScans, AspIsDecodedFromElevenBytesUpToTheDecodeLimit) {
  UseAspDecoder();
  // Text without encoded blocks or line ends decodes to itself, so the
  // decoder's name tells whether the verdict came from the decoded text.
  struct Case {
    size_t size;
    bool decoded;
  };
  // The same pattern as for PHP, with an 11-byte minimum: 10 is just under it, and 262144 is the
  // first size that is not decoded.
  const Case cases[] = {{10, false}, {11, true}, {262143, true}, {262144, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // "ASPHIT" padded with '0's, for example "ASPHIT0000" for size 10. asp_hit matches raw and
    // decoded text alike, so only the Decoder name tells the two passes apart.
    std::string content = "ASPHIT";
    content.resize(c.size, '0');
    std::string path = Put("size.asp", content);
    auto r = ScanASP(*scanner_, path);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.Type, RTYPE_BLACK);
    EXPECT_EQ(r.value.Rule, "asp_hit");
    EXPECT_EQ(r.value.Decoder, c.decoded ? "ASP" : "");
    EXPECT_EQ(r.value.FileName, path);
    EXPECT_EQ(r.value.MD5, Md5Hex(content));
    EXPECT_EQ(r.value.Size, static_cast<int64_t>(c.size));
  }
}

// A file that decodes to itself gets one rule pass standing for both: a
// verdict is the decoded text's (decoder named, no fuzzy hash), no verdict
// gives the file's own scan with its fuzzy hash.
TEST_F(ScriptScans, AspThatDecodesToItselfGivesBothPassesResults) {
  UseAspDecoder();
  std::mt19937 rng(11);
  std::string text(6000, 'x');
  // The fixed seed gives lowercase letters only, so the filler can never form the uppercase
  // marker.
  for (auto& ch : text) ch = static_cast<char>('a' + rng() % 26);  // one line, nothing encoded
  for (bool hit : {true, false}) {
    SCOPED_TRACE(hit);
    std::string content = text;
    // The marker replaces six letters, so the size stays at 6000 and the file is still one line.
    if (hit) content.replace(100, 6, "ASPHIT");
    std::string path = Put("one_line.asp", content);
    auto r = ScanASP(*scanner_, path);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.Type, hit ? RTYPE_BLACK : RTYPE_WHITE);
    EXPECT_EQ(r.value.Decoder, hit ? "ASP" : "");
    // A hit reports the decoder and no fuzzy hash. No hit reports the hash that GetMemSsdeep
    // computes from the same bytes.
    EXPECT_EQ(r.value.Ssdeep, hit ? "" : YaraScanner::GetMemSsdeep(content));
    // The content is always hashable, so the empty Ssdeep of the hit case comes from the verdict
    // and not from the file's size.
    EXPECT_FALSE(YaraScanner::GetMemSsdeep(content).empty());
    EXPECT_EQ(r.value.MD5, Md5Hex(content));
    EXPECT_EQ(r.value.Size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(r.value.FileName, path);
  }
}

// In that one pass a suspicious verdict still meets the file's own full
// scan: a fuzzy hash listed as a webshell makes the file black.
TEST_F(ScriptScans, AspThatDecodesToItselfYieldsToABlackFuzzyHash) {
  UseAspDecoder();
  std::mt19937 rng(13);
  std::string content(6000, 'x');
  for (auto& ch : content) ch = static_cast<char>('a' + rng() % 26);  // one line, nothing encoded
  // Twelve letters become OWN_SUSP_HIT, which matches own_susp and gives a suspicious verdict.
  content.replace(100, 12, "OWN_SUSP_HIT");
  const std::string path = Put("listed.asp", content);
  const std::string hash = YaraScanner::GetMemSsdeep(content);
  ASSERT_FALSE(hash.empty());
  struct Case {
    const char* name;
    std::string list;
    RTYPE type;
    const char* decoder;
  };
  const Case cases[] = {
      {"hash not listed", "", RTYPE_SUSP, "ASP"},
      {"hash listed", "7," + hash + ",asp,asp webshell\n", RTYPE_BLACK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream list(c.list);
    // LoadSsdeepRules returns a falsy error on success.
    ASSERT_FALSE(scanner_->LoadSsdeepRules(list));
    auto r = ScanASP(*scanner_, path);
    EXPECT_FALSE(r.err) << r.err.Text();
    // With the hash listed, the black fuzzy-hash verdict from the file's own scan outranks the
    // suspicious verdict of the one pass, and the Decoder name is empty.
    EXPECT_EQ(r.value.Type, c.type) << r.value.Rule;
    EXPECT_EQ(r.value.Decoder, c.decoder);
    EXPECT_EQ(r.value.FileName, path);
    EXPECT_EQ(r.value.MD5, Md5Hex(content));
    EXPECT_EQ(r.value.Size, static_cast<int64_t>(content.size()));
  }
}

// The decoded text of a page with several lines is not the page itself: a
// suspicious verdict on it gives way to a black one on the page's own text,
// and stands when the page's text has none.
TEST_F(ScriptScans, SuspiciousDecodedAspGivesWayToABlackPage) {
  UseAspDecoder();
  struct Case {
    const char* name;
    std::string content;
    RTYPE type;
    const char* rule;
    const char* decoder;
  };
  // line_black needs "\r\n" right after its marker. As the results show, only the page's own text
  // keeps that line end, so LINE_BLACK counts on the page and not in the decoded text. When both
  // verdicts are black, the decoded one stands.
  const Case cases[] = {
      {"black page", "KX_SUSP_MARK\r\nLINE_BLACK\r\n", RTYPE_BLACK, "line_black", ""},
      {"suspicious page", "KX_SUSP_MARK\r\nnothing else here\r\n", RTYPE_SUSP, "decoded_susp", "ASP"},
      {"black decoded", "KX_DECODED_MARK\r\nLINE_BLACK\r\n", RTYPE_BLACK, "decoded_marker", "ASP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Put("lines.asp", c.content);
    auto r = ScanASP(*scanner_, path);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.Type, c.type);
    EXPECT_EQ(r.value.Rule, c.rule);
    EXPECT_EQ(r.value.Decoder, c.decoder);
    EXPECT_EQ(r.value.FileName, path);
    EXPECT_EQ(r.value.MD5, Md5Hex(c.content));
    EXPECT_EQ(r.value.Size, static_cast<int64_t>(c.content.size()));
  }
}

TEST_F(ScriptScans, WithoutAspDecoderTheFileIsScannedPlainly) {
  // No ASP decoder is set: the fixture builds a fresh scanner for each test, so none is carried
  // over from another test.
  std::string content = "ASPHIT and more text";
  std::string path = Put("plain.asp", content);
  auto r = ScanASP(*scanner_, path);
  EXPECT_EQ(r.value.Type, RTYPE_BLACK);
  EXPECT_EQ(r.value.Decoder, "");
}

TEST_F(ScriptScans, EncodedAspIsReportedByItsPlainForm) {
  UseAspDecoder();
  // The plain text holds two things asp_plain_payload matches: the marker, and a call that its
  // nocase ExecuteGlobal string does not match.
  std::string plain = "Response.Write(\"KX_ASP_PLAIN_PAYLOAD\")\r\nExecute(Request(\"x\"))";
  std::string content = "<%@ LANGUAGE = \"VBScript.Encode\" %>\r\n<%" + asptest::Block(plain) + "%>\r\n" + "<p>" +
                        FillerText(5000) + "</p>\r\n";
  std::string path = Put("encoded.asp", content);
  // The marker is absent from the encoded file and the plain scan finds nothing, so the black
  // verdict below can only come from the decoded text.
  ASSERT_EQ(content.find("KX_ASP_PLAIN_PAYLOAD"), std::string::npos);
  ASSERT_EQ(scanner_->ScanFile(path).value.Type, RTYPE_WHITE);

  auto r = ScanASP(*scanner_, path);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.Type, RTYPE_BLACK);
  EXPECT_EQ(r.value.Rule, "asp_plain_payload");
  EXPECT_EQ(r.value.Decoder, "ASP");
  EXPECT_EQ(r.value.FileName, path);
  EXPECT_EQ(r.value.MD5, Md5Hex(content));
  EXPECT_EQ(r.value.Size, static_cast<int64_t>(content.size()));
  // The verdict on decoded text carries no fuzzy hash, even though the 5000-byte filler makes the
  // file hashable.
  EXPECT_EQ(r.value.Ssdeep, "");
}

TEST_F(ScriptScans, MoreSevereOfDecodedAndOwnVerdictStandsForAsp) {
  UseAspDecoder();
  // The decoded marker is hidden in an encoded block; the file's own marker
  // counts only beside the block's encoded header, which decoding removes.
  const auto own_marker = [](RTYPE t) {
    return t == RTYPE_BLACK ? "OWN_BLACK_ENC" : t == RTYPE_SUSP ? "OWN_SUSP_ENC" : "harmless";
  };
  const auto own_rule = [](RTYPE t) {
    return t == RTYPE_BLACK ? "encoded_own_black" : t == RTYPE_SUSP ? "encoded_own_susp" : "";
  };
  for (const auto& c : kSeverityCases) {
    SCOPED_TRACE(::testing::Message() << "decoded " << static_cast<int>(c.decoded) << ", own "
                                      << static_cast<int>(c.own));
    // The decoded marker goes into the encoded block, so only the decoded text shows it to the
    // rules.
    const std::string plain = "Response.Write(\"" + DecodedMarker(c.decoded) + "\")";
    // The file's own marker sits in plain HTML after the block, in the same raw text as the
    // block's header.
    const std::string content = "<%@ LANGUAGE = \"VBScript.Encode\" %>\r\n<%" + asptest::Block(plain) + "%>\r\n<p>" +
                                own_marker(c.own) + " " + FillerText(3000) + "</p>\r\n";
    const std::string path = Put("mixed.asp", content);
    auto r = ScanASP(*scanner_, path);
    EXPECT_FALSE(r.err) << r.err.Text();
    const RTYPE want = c.decoded_stands ? c.decoded : c.own;
    EXPECT_EQ(r.value.Type, want);
    EXPECT_EQ(r.value.Rule, c.decoded_stands ? DecodedRule(c.decoded) : own_rule(c.own));
    EXPECT_EQ(r.value.Decoder, c.decoded_stands ? "ASP" : "");
    EXPECT_EQ(r.value.FileName, path);
    EXPECT_EQ(r.value.MD5, Md5Hex(content));
    EXPECT_EQ(r.value.Size, static_cast<int64_t>(content.size()));
  }
}

TEST_F(ScriptScans, EncodedAspFromTheCorpus) {
  // KX_CORPUS_DIR is set outside this file. The test is skipped when the sample is not there.
  std::string sample = std::string(KX_CORPUS_DIR) + "/webshells/asp/asp/vbencode-bypass.asp";
  if (!fs::exists(sample)) GTEST_SKIP() << "corpus sample missing: " << sample;
  UseAspDecoder();
  std::string content = ReadFile(sample);
  std::string path = Put("corpus.asp", content);
  // The raw sample matches nothing, so the black verdict below comes from the decoded text.
  ASSERT_EQ(scanner_->ScanFile(path).value.Type, RTYPE_WHITE);
  auto r = ScanASP(*scanner_, path);
  EXPECT_EQ(r.value.Type, RTYPE_BLACK);
  EXPECT_EQ(r.value.Rule, "asp_plain_payload");
  EXPECT_EQ(r.value.Decoder, "ASP");
  EXPECT_EQ(r.value.MD5, Md5Hex(content));
  EXPECT_EQ(r.value.Size, static_cast<int64_t>(content.size()));
}

// --- Java archives -------------------------------------------------------

class WarScans : public ScriptScans {
 protected:
  // extract_dir_ is created when the fixture is constructed, under the TMPDIR of that moment. Only
  // then is TMPDIR pointed at it, so extraction happens inside a folder that Leftovers can list.
  void SetUp() override {
    ScriptScans::SetUp();
    // Extraction goes to the system's temporary folder: make it one we watch.
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    // Whether TMPDIR was set is kept apart from its value, so TearDown can unset a variable that
    // was absent instead of setting it to an empty string.
    had_tmpdir_ = old != nullptr;
    ASSERT_FALSE(extract_dir_.path().empty());
    ::setenv("TMPDIR", extract_dir_.path().c_str(), 1);
  }
  // Restores the environment exactly, so later tests in the same process see the original TMPDIR.
  void TearDown() override {
    if (had_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Names left in the extraction folder after a scan. The tests expect it to be empty each time.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(extract_dir_.path())) names.push_back(e.path().filename());
    return names;
  }

  TempDir extract_dir_;
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
};

TEST_F(WarScans, FirstBlackOrLastSuspiciousEntryGivesTheVerdict) {
  const std::string susp1 = "<% JSP_SUSP_HIT one %>";
  const std::string susp2 = "<% JSP_SUSP_HIT two, longer %>";
  const std::string black = "<% JSP_BLACK_HIT %>";
  const std::string black2 = "<% JSP_BLACK_HIT, a later one %>";
  const std::string white = "<html>hello</html>";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    RTYPE type;
    std::string content;  // of the entry that gives the verdict
    std::string sub_name;
  };
  // The first black entry gives the verdict, even when later entries are also black. Without a
  // black entry, the last suspicious one gives it. Archives with only white entries, or no entries
  // at all, give an unknown result with no file name.
  const std::vector<Case> cases = {
      {"suspicious then black",
       {{"a.jsp", susp1}, {"WEB-INF/b.jsp", black}, {"c.jsp", black2}},
       RTYPE_BLACK,
       black,
       "WEB-INF/b.jsp"},
      {"two suspicious", {{"a.jsp", susp1}, {"index.html", white}, {"d/c.jsp", susp2}}, RTYPE_SUSP, susp2, "d/c.jsp"},
      {"black then suspicious", {{"a.jsp", black}, {"b.jsp", susp2}}, RTYPE_BLACK, black, "a.jsp"},
      {"only white",
       {{"index.html", white}, {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}},
       RTYPE_UNKNOWN,
       "",
       ""},
      {"no entries", {}, RTYPE_UNKNOWN, "", ""},
  };
  for (const auto& c : cases) {
    // The same entries, with each of the three archive extensions.
    for (const char* ext : {".war", ".jar", ".ear"}) {
      SCOPED_TRACE(c.name + " " + std::string(ext));
      std::string path = dir_ / ("app" + std::string(ext));
      MakeZip(path, c.entries);
      auto r = ScanWAR(*scanner_, path);
      EXPECT_FALSE(r.err);
      EXPECT_EQ(r.value.Type, c.type);
      EXPECT_EQ(r.value.FileName, c.type == RTYPE_UNKNOWN ? "" : path);
      // MD5 and size are those of the entry that gave the verdict, not of the archive. An unknown
      // result has an empty MD5 and size 0.
      EXPECT_EQ(r.value.MD5, c.content.empty() ? "" : Md5Hex(c.content));
      EXPECT_EQ(r.value.Size, static_cast<int64_t>(c.content.size()));
      // SubName holds the entry's path inside the archive, including its folders.
      EXPECT_EQ(r.value.SubName, c.sub_name);
      EXPECT_EQ(r.value.Decoder, "");
      // The streamed message is evaluated only when the check fails, so front() is never called on
      // an empty list.
      EXPECT_TRUE(Leftovers().empty()) << Leftovers().front();
    }
  }
}

TEST_F(WarScans, UnreadableArchivesGiveAnEmptyResultAndSayWhy) {
  struct Case {
    std::string name;
    std::string content;
    Error want;  // ErrNotZipArchive(), a reason (any other error), or none
  };
  // The value is only compared against c.want: any error other than ErrNotZipArchive is accepted
  // where this is wanted.
  const Error reason = Error::New("reason");
  std::string zip_bytes;
  {
    std::string tmp = dir_ / "real.zip";
    MakeZip(tmp, {{"x.jsp", "<% JSP_BLACK_HIT %>"}});
    zip_bytes = ReadFile(tmp);
  }
  // Text gives ErrNotZipArchive. An empty file gives no error at all. A truncated archive gives
  // some other error.
  const std::vector<Case> cases = {
      {"text named .jar", "JSP_BLACK_HIT is not a zip archive\n", ErrNotZipArchive()},
      {"empty file", "", Error()},
      {"zip cut in half", zip_bytes.substr(0, zip_bytes.size() / 2), reason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Put("broken.jar", c.content);
    auto r = ScanWAR(*scanner_, path);
    if (c.want == reason) {
      EXPECT_TRUE(r.err && !(r.err == ErrNotZipArchive())) << r.err.Text();
    } else {
      EXPECT_TRUE(r.err == c.want) << r.err.Text();
    }
    EXPECT_EQ(r.value.Type, RTYPE_UNKNOWN);
    EXPECT_EQ(r.value.FileName, "");
    EXPECT_EQ(r.value.MD5, "");
    EXPECT_TRUE(Leftovers().empty());
  }
  // A missing archive gives no error and an unknown result, unlike the script scans, which report
  // an error for a missing file.
  auto missing = ScanWAR(*scanner_, dir_ / "missing.war");
  EXPECT_FALSE(missing.err);
  EXPECT_EQ(missing.value.Type, RTYPE_UNKNOWN);
}

TEST_F(WarScans, EntriesAreNotDecoded) {
  // A PHP entry whose decoder would find a marker is scanned plainly.
  TestDecoder decoder;
  decoder.Set("KX_DECODED_MARK");
  UsePhpDecoder(decoder.script());
  UseAspDecoder();
  std::string path = dir_ / "scripts.war";
  // Both entries are harmless as raw text, while the decoder would print a black marker. The
  // unknown verdict and the empty call log show that entries are not decoded.
  MakeZip(path, {{"a.php", "<?php echo 1; ?>"}, {"b.asp", "<% response.write 1 %>"}});
  auto r = ScanWAR(*scanner_, path);
  EXPECT_EQ(r.value.Type, RTYPE_UNKNOWN);
  EXPECT_TRUE(decoder.Calls().empty());
}

// --- Decoder adapters ---------------------------------------------------

TEST(DecoderAdapters, NamesAndOpenErrors) {
  ASPDecode asp;
  // The one-argument form still has the name "PHP".
  PHPDecode php("/bin/cat");
  EXPECT_EQ(asp.Name(), "ASP");
  EXPECT_EQ(php.Name(), "PHP");
  std::string out;
  // Both adapters return an error for a file that does not exist, with or without a deadline.
  EXPECT_TRUE(asp.DecodeFromFile(Context::Background(), "/nonexistent/x.asp", &out));
  EXPECT_TRUE(php.DecodeFromFile(Context::WithTimeout(std::chrono::seconds(5)), "/nonexistent/x.php", &out));
}

TEST(DecoderAdapters, AspDecodeFromFileAndStreamAgree) {
  TempDir dir;
  std::string content = "<%" + asptest::Block("Response.Write 1") + "%>";
  WriteFile(dir / "a.asp", content);
  ASPDecode asp;
  std::string from_file, from_stream;
  EXPECT_FALSE(asp.DecodeFromFile(Context::Background(), dir / "a.asp", &from_file));
  std::istringstream in(content);
  EXPECT_FALSE(asp.DecodeFromStream(Context::Background(), in, &from_stream));
  // Decoding replaces the encoded block with its plain text and leaves the surrounding "<%" and
  // "%>" as they are.
  EXPECT_EQ(from_file, "<%Response.Write 1%>");
  EXPECT_EQ(from_stream, from_file);
}

TEST(DecoderAdapters, PhpDecodeFromStreamFeedsStandardInput) {
  auto ctx = Context::WithTimeout(std::chrono::seconds(5));
  std::string script = "<?php echo 'from stdin'; ?>";
  {
    // cat copies standard input to its output, so getting the script back shows that the stream
    // was fed to the program.
    PHPDecode cat("cat");  // a bare name is looked up in PATH
    std::istringstream in(script);
    std::string out;
    EXPECT_FALSE(cat.DecodeFromStream(ctx, in, &out));
    EXPECT_EQ(out, script);
  }
  {
    // A program that never reads must not leave us blocked on a full pipe
    // (nor end us with SIGPIPE).
    PHPDecode ignores("true");
    // 4 << 20 is 4194304 bytes, more than a pipe buffer holds, so a writer waiting for all of the
    // input to be read would block here.
    std::istringstream in(std::string(4 << 20, 'x'));
    std::string out;
    auto start = Clock::now();
    // The adapter reports no error, even though the program read none of its input.
    EXPECT_FALSE(ignores.DecodeFromStream(ctx, in, &out));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  }
}

TEST(DecoderAdapters, PhpDecodeOutputOverTheCapIsAnError) {
  // yes writes without end, so only the output cap or the deadline can stop the run.
  PHPDecode flood("yes");
  std::string out;
  auto start = Clock::now();
  // The run returns an error, keeps at most kMaxDecoderOutput bytes, and ends within four seconds,
  // under the five-second deadline, so the cap stops it before the deadline does.
  EXPECT_TRUE(flood.DecodeFromFile(Context::WithTimeout(std::chrono::seconds(5)), "/dev/null", &out));
  EXPECT_LE(out.size(), kMaxDecoderOutput);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
}

}  // namespace
}  // namespace kx
