// The scanner's decoder table and the table a scan run gets.
#include "engine/decoder_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/decoders.h"
#include "engine/script_scans.h"

namespace kx {
namespace {

// Stands in for a real decoder and only reports the name it was given. Both decode methods fail,
// so the tests can compare entries only by pointer and by Name().
class NamedDecoder final : public Decoder {
 public:
  explicit NamedDecoder(std::string name) : name_(std::move(name)) {}
  Error DecodeFromFile(const Context&, const std::string&, std::string*) override { return Error::New("unused"); }
  Error DecodeFromStream(const Context&, std::istream&, std::string*) override { return Error::New("unused"); }
  void Destroy() override {}
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

// The table is keyed on the exact string, so ".PHP", "php", ".php5" and "" find nothing. Find
// gives null for a missing key, and DecoderOf gives the stored decoder or null.
TEST(DecoderTable, EntriesAreFoundByTheirExactExtensionAndReplaced) {
  DecoderTable table;
  auto php = std::make_shared<NamedDecoder>("php");
  auto asp = std::make_shared<NamedDecoder>("asp");
  table.Set(".php", &ScanPHP, php);
  table.Set(".asp", &ScanASP, asp);

  struct Case {
    const char* ext;
    ScriptScan scan;
    std::shared_ptr<Decoder> decoder;
  };
  const Case cases[] = {
      {".php", &ScanPHP, php},   {".asp", &ScanASP, asp},     {".PHP", nullptr, nullptr},
      {"php", nullptr, nullptr}, {".php5", nullptr, nullptr}, {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    const DecoderEntry* e = table.Find(c.ext);
    // Presence is judged by the expected scan, because every case that has an entry has a non-null
    // scan.
    ASSERT_EQ(e != nullptr, c.scan != nullptr);
    if (e != nullptr) {
      EXPECT_EQ(e->scan, c.scan);
      EXPECT_EQ(e->decoder, c.decoder);
    }
    // DecoderOf must agree with Find: for a key with no entry it gives null, not an error.
    EXPECT_EQ(table.DecoderOf(c.ext), c.decoder);
  }

  // Setting an extension again replaces its entry, decoder and scan alike,
  // and leaves the others; an entry may have no decoder.
  table.Set(".php", &ScanASP, nullptr);
  ASSERT_NE(table.Find(".php"), nullptr);
  EXPECT_EQ(table.Find(".php")->scan, static_cast<ScriptScan>(&ScanASP));
  EXPECT_EQ(table.DecoderOf(".php"), nullptr);
  EXPECT_EQ(table.DecoderOf(".asp"), asp);
}

// ScanDecoders builds the run's table from the options, the scanner's kept table and an optional
// deep decoder. For .php the deep decoder wins, then the kept decoder, then an external program if
// that path exists, else no decoder at all. ".php" always has an entry with ScanPHP, and ".asp"
// always gets an ASPDecode.
TEST(ScanDecoders, ChoosesThePhpDecoderAndAlwaysDecodesAsp) {
  auto kept_php = std::make_shared<NamedDecoder>("kept");
  auto deep = std::make_shared<NamedDecoder>("deep");
  // The program must exist for an external decoder to be used.
  const std::string program = "/bin/sh";
  // This path does not exist, so the "missing program" case expects .php to have an entry with no
  // decoder.
  const std::string missing = "/nonexistent/kx-php-decoder";
  struct Case {
    const char* name;
    std::string php_bin;
    bool keep;  // the scanner's table already has a PHP decoder
    bool with_deep;
    std::string want_php;  // the PHP decoder's name; empty: none
  };
  const Case cases[] = {
      {"nothing", "", false, false, ""},
      {"external program", program, false, false, "PHP"},
      {"missing program", missing, false, false, ""},
      {"kept over the program", program, true, false, "kept"},
      {"deep over everything", program, true, true, "deep"},
      {"deep alone", "", false, true, "deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanOption opt;
    opt.PHPBin = c.php_bin;
    DecoderTable kept;
    if (c.keep) kept.Set(".php", &ScanPHP, kept_php);
    const DecoderTable table = ScanDecoders(opt, kept, c.with_deep ? deep : nullptr);

    const DecoderEntry* php = table.Find(".php");
    ASSERT_NE(php, nullptr);
    EXPECT_EQ(php->scan, static_cast<ScriptScan>(&ScanPHP));
    // An empty name in the case table means the .php entry carries no decoder.
    EXPECT_EQ(php->decoder ? php->decoder->Name() : "", c.want_php);
    if (c.want_php == "PHP") {
      // The name "PHP" alone does not prove which decoder was chosen. The cast checks that it is
      // the external-program type and that it holds the configured path.
      auto* external = dynamic_cast<PHPDecode*>(php->decoder.get());
      ASSERT_NE(external, nullptr);
      EXPECT_EQ(external->Bin, program);
    }

    const DecoderEntry* asp = table.Find(".asp");
    ASSERT_NE(asp, nullptr);
    EXPECT_EQ(asp->scan, static_cast<ScriptScan>(&ScanASP));
    ASSERT_NE(dynamic_cast<ASPDecode*>(asp->decoder.get()), nullptr);
    EXPECT_EQ(asp->decoder->Name(), "ASP");

    // Nothing else is decoded.
    for (const char* other : {".jsp", ".txt", ".jar", ".aspx"}) EXPECT_EQ(table.Find(other), nullptr) << other;
  }
}

}  // namespace
}  // namespace kx
