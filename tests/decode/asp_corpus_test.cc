// Encoded pages from the webshell corpus must decode with every block's
// checksum correct, and show their script in plain text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "decode/asp_decoder.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

struct CorpusCase {
  const char* path;                // below KX_CORPUS_DIR/webshells/asp
  int codePage;                    // the page's own code page (0: UTF-8 / none)
  std::vector<std::string> plain;  // texts the decoded page must contain
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t Count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

class AspCorpus : public testing::TestWithParam<CorpusCase> {};

TEST_P(AspCorpus, DecodesEveryBlock) {
  const CorpusCase& c = GetParam();
  const fs::path path = fs::path(KX_CORPUS_DIR) / "webshells" / "asp" / fs::u8path(c.path);
  if (!fs::exists(path)) GTEST_SKIP() << "corpus sample missing: " << path;
  const std::string page = ReadFile(path);
  const std::size_t blocks = Count(page, "#@~^");
  ASSERT_GT(blocks, 0u);

  AspOptions opt;
  opt.codePage = c.codePage;
  opt.verbose = true;
  std::string out;
  std::istringstream in(page);
  testing::internal::CaptureStdout();
  Result<int> r = AspDecode(opt, in, &out);
  const std::string messages = testing::internal::GetCapturedStdout();

  EXPECT_EQ(r.value, 0);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(Count(messages, "Msg: Found encoded block"), blocks);
  EXPECT_EQ(Count(messages, "Msg: Checksum OK\n"), blocks);
  EXPECT_EQ(Count(out, "#@~^"), 0u);
  EXPECT_LE(out.size(), page.size());
  for (const auto& text : c.plain) EXPECT_NE(out.find(text), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Samples, AspCorpus,
    testing::Values(
        CorpusCase{"asp/vbencode-bypass.asp", 936, {"<%ExecuteGlobal request(\"LandGrey\")%>"}},
        CorpusCase{"asp/1d.asp", 936, {"Re = CheckFileWrite(Path)", "Server.CreateObject(CONST_FSO)"}},
        // GBK pages whose script holds characters from GBK's extension rows.
        CorpusCase{"asp/luoss.asp", 936, {"Function PcAnywhere", "Request.ServerVariables(\"LOCAL_ADDR\")"}},
        CorpusCase{"asp/404.asp", 936, {"Request.form(\"content\")", "CreateObject(\"Scripting.FileSystemObject\")"}},
        CorpusCase{"asp/ice.asp", 936, {"Function PcAnywhere", "Request.ServerVariables(\"http_host\")"}},
        // Many small blocks in one page.
        CorpusCase{"www-7jyewu-cn/asp\xE5\xB0\x8F\xE9\xA9\xAC.asp",
                   936,
                   {"Request.ServerVariables(\"SCRIPT_NAME\")", "CreateObject(\"Scripting.FileSystemObject\")"}},
        // Turkish pages (windows-1254): single-byte code page.
        CorpusCase{"xakep-shells/ASP/Rader.asp",
                   1254,
                   {"Request.QueryString(\"action\")", "CreateObject(\"Microsoft.XMLHTTP\")"}},
        CorpusCase{"asp/EFSO_2.asp", 1254, {"CreateObject(\"WScript.Shell\")", "CreateObject(\"ADODB.Connection\")"}},
        CorpusCase{"asp/CyberSpy5.Asp", 1254, {"Request.QueryString(\"CWParametre\")"}},
        // A page saved as UTF-8: no code page.
        CorpusCase{"asp/mumaasp.com.asp", 0, {"Function fuzhutq", "CreateObject(\"MSXML2.XMLHTTP\")"}}),
    // Readable test names: the case's position in the list.
    [](const testing::TestParamInfo<CorpusCase>& info) { return "sample" + std::to_string(info.index); });

}  // namespace
}  // namespace kx
