/*
 * Unit tests for the ASP script decoder, from its lookup tables up to whole runs. The table tests
 * check the raw rows, pick sequence, translation, base64 digits, escapes, lead bytes and mnemonics
 * directly. The rest build inputs with the shared helpers (Block, EncodeText, Base64Number), run
 * them through Decode or AspDecode, and compare the output, status and error. Code page, smart
 * copying, URL escapes, character references and verbose output are switched on case by case. The
 * last tests drive AspDecode through streams, callbacks and failing sources.
 */
#include "decode/asp_decoder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "asp_test_util.h"

namespace kx {
namespace {

using asptest::Block;
using asptest::Decode;
using asptest::EncodeText;
using asptest::HighBytes;

// ---- Tables ----

TEST(AspTables, RawTableAndPickSequenceMatchThePublishedRows) {
  // Rows hold three characters each, one per table, starting at plain slot 31; row p starts at (p
  // - 31) * 3, so 127 sits at 288 and the zero at 291 follows the last row.
  const auto raw = AspRawTable();
  EXPECT_EQ(std::string(raw.begin(), raw.begin() + 3), "d7i");          // tab
  EXPECT_EQ(std::string(raw.begin() + 3, raw.begin() + 6), "P~,");      // blank
  EXPECT_EQ(std::string(raw.begin() + 288, raw.begin() + 291), "Qg/");  // 127
  EXPECT_EQ(raw[291], 0);

  // Each pick entry chooses which of the three tables encodes the character at that position of a
  // block.
  const auto pick = AspPickSequence();
  const std::vector<int> first16 = {1, 2, 0, 1, 2, 0, 2, 0, 0, 2, 0, 2, 1, 0, 2, 0};
  EXPECT_EQ(std::vector<int>(pick.begin(), pick.begin() + 16), first16);
  EXPECT_TRUE(std::all_of(pick.begin(), pick.end(), [](std::uint8_t t) { return t <= 2; }));
}

TEST(AspTables, TranslationInvertsEveryUnambiguousRow) {
  const auto& trans = maketrans();
  const auto raw = AspRawTable();
  EXPECT_EQ(trans[0]['d'], '\t');
  EXPECT_EQ(trans[1]['7'], '\t');
  EXPECT_EQ(trans[2]['i'], '\t');
  EXPECT_EQ(trans[0]['P'], ' ');
  EXPECT_EQ(trans[2]['/'], 127);
  // Control characters other than the tab pass through every table unchanged.
  for (int c = 0; c < 32; ++c) {
    if (c == '\t') continue;  // the tab is an encoded form of some rows
    for (int j = 0; j < 3; ++j) EXPECT_EQ(trans[j][c], c) << "table " << j << " char " << c;
  }
  // The rows of "<", ">" and "@" are "???" (they are always escaped); every
  // other row must come back through its table.
  for (int p = 31; p <= 127; ++p) {
    if (p == '<' || p == '>' || p == '@') continue;
    // Slot 31 holds the tab's row, so the expected plain character there is '\t' rather than 31.
    const int plain = p == 31 ? '\t' : p;
    for (int j = 0; j < 3; ++j) {
      // Encoding plain p with table j gives raw[(p - 31) * 3 + j], and trans[j] must map that byte
      // back; for example p = 127 with j = 2 reads raw[290].
      EXPECT_EQ(trans[j][raw[(p - 31) * 3 + j]], plain) << "table " << j << " plain " << plain;
    }
  }
}

TEST(AspTables, Digits) {
  const auto& d = makedigits();
  EXPECT_EQ(d['A'], 0);
  EXPECT_EQ(d['Z'], 25);
  EXPECT_EQ(d['a'], 26);
  EXPECT_EQ(d['z'], 51);
  EXPECT_EQ(d['0'], 52);
  EXPECT_EQ(d['9'], 61);
  EXPECT_EQ(d['+'], 62);
  EXPECT_EQ(d['/'], 63);
  // Padding '=' and any character outside the base64 alphabet count as 0, so they add nothing to a
  // decoded number.
  EXPECT_EQ(d['='], 0);
  EXPECT_EQ(d['-'], 0);
}

TEST(AspTables, DecodeBase64ReadsLittleEndianNumbers) {
  // Six digits carry 32 bits, least significant byte first: "FkQBAA" is the bytes 0x16, 0x44,
  // 0x01, 0, which read as 0x14416 = 82966.
  EXPECT_EQ(decodeBase64("IQAAAA"), 33u);
  EXPECT_EQ(decodeBase64("FkQBAA"), 82966u);
  EXPECT_EQ(decodeBase64("AAAAAA"), 0u);
  for (std::uint32_t v : {1u, 255u, 256u, 65535u, 0x12345678u, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(decodeBase64(asptest::Base64Number(v)), v) << v;
  }
  // Characters that are no base64 digit, bytes from 0x80 included, count 0.
  EXPECT_EQ(decodeBase64("\xFF\xFF\xFF\xFF\xFF\xFF"), 0u);
  // Missing trailing digits act as zeros, so a short number equals its padded form.
  EXPECT_EQ(decodeBase64("IQ"), decodeBase64("IQAAAA"));
}

TEST(AspTables, Unescape) {
  struct Case {
    std::uint8_t in, want;
  } cases[] = {
      {'#', '\r'}, {'&', '\n'}, {'!', '<'},  {'*', '>'},   {'$', '@'},   {'a', '?'},
      {'@', '?'},  {0, '?'},    {0x7F, '?'}, {0x80, 0x80}, {0xFF, 0xFF},
  };
  // Each input is the byte after an '@': the known ones give line ends and the three
  // always-escaped characters, other ASCII gives '?', and bytes from 0x80 come back unchanged.
  for (const auto& c : cases) EXPECT_EQ(unescape(c.in), c.want) << int(c.in);
}

TEST(AspTables, LeadBytes) {
  struct Case {
    int cp;
    std::uint8_t b;
    bool lead;
  } cases[] = {
      {932, 0x80, false},  {932, 0x81, true},    {932, 0x9F, true},   {932, 0xA0, false},  {932, 0xDF, false},
      {932, 0xE0, true},   {932, 0xFC, true},    {932, 0xFD, false},  {936, 0x80, false},  {936, 0x81, true},
      {936, 0xA0, true},   {936, 0xB0, true},    {936, 0xFE, true},   {936, 0xFF, false},  {949, 0x80, false},
      {949, 0x81, true},   {949, 0xFE, true},    {950, 0x81, true},   {950, 0xFF, false},  {1361, 0x83, false},
      {1361, 0x84, true},  {1361, 0xD3, true},   {1361, 0xD4, false}, {1361, 0xD9, false}, {1361, 0xDE, false},
      {1361, 0xE0, true},  {1361, 0xF9, true},   {1361, 0xFA, false}, {0, 0xB0, false},    {1252, 0xB0, false},
      {1254, 0xFD, false}, {65001, 0xE4, false},
  };
  // Only the double-byte code pages have lead bytes, and the cases sit on range edges: for 932,
  // 0x81 to 0x9F and 0xE0 to 0xFC lead but 0xA0 and 0xDF do not; 0, 1252, 1254 and 65001 never
  // lead.
  for (const auto& c : cases) EXPECT_EQ(IsLeadByte(c.cp, c.b), c.lead) << c.cp << " " << int(c.b);
}

TEST(AspTables, Mnemonics) {
  const std::pair<const char*, char> known[] = {
      {"excl", '!'},   {"quot", '"'},   {"num", '#'},   {"dollar", '$'}, {"percent", '%'}, {"amp", '&'},
      {"apos", '\''},  {"lpar", '('},   {"rpar", ')'},  {"ast", '*'},    {"plus", '+'},    {"comma", ','},
      {"period", '.'}, {"colon", ':'},  {"semi", ';'},  {"lt", '<'},     {"equals", '='},  {"gt", '>'},
      {"quest", '?'},  {"commat", '@'}, {"lsqb", '['},  {"rsqb", ']'},   {"lowbar", '_'},  {"lcub", '{'},
      {"verbar", '|'}, {"rcub", '}'},   {"tilde", '~'},
  };
  for (const auto& [name, ch] : known) EXPECT_EQ(DecodeMnemonic(name), ch) << name;
  // Lookups are exact, so a changed case, a prefix or a longer name is unknown and gives '?'.
  for (const char* unknown : {"", "LT", "l", "ltx", "nbsp", "copy"}) {
    EXPECT_EQ(DecodeMnemonic(unknown), '?') << unknown;
  }
  // A view with a trailing NUL is unknown too: the view's length bounds the name, not the first
  // NUL.
  EXPECT_EQ(DecodeMnemonic(std::string_view("lt\0", 3)), '?');
}

// ---- Text outside blocks ----

TEST(AspDecode, CopiesTextOutsideBlocksAndDropsLineEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"a\nb", "ab"},
      {"a\r\nb\r\n", "ab"},
      {"\n\n\n", ""},
      {"a\rb", "a\rb"},  // a lone CR is text
      {"a\r", "a\r"},    // so is a CR at the very end
      {"#@x", "#@x"},    // partial markers are written out
      {"##@~x#", "##@~x#"},
      {"end#@~", "end#@~"},  // also at the end of the input
      {"#@~#@~^", "#@~"},    // a marker after a partial one still counts
      {"<% x = 1 %>", "<% x = 1 %>"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) {
    auto d = Decode(c.in);
    EXPECT_EQ(d.out, c.want) << c.in;
    // Plain text outside blocks never gives an error or a nonzero status.
    EXPECT_EQ(d.status, 0);
    EXPECT_FALSE(d.err) << c.in;
  }
}

// ---- Blocks ----

TEST(AspDecode, DecodesABlockBetweenText) {
  const std::string plain = "Response.Write(\"hi\")\r\nx = 1 ' done";
  auto d = Decode("<html><%" + Block(plain) + "%>\r\n</html>");
  // The CRLF inside the block survives decoding, while the CRLF after "%>" is outside text and is
  // dropped.
  EXPECT_EQ(d.out, "<html><%" + plain + "%></html>");
  EXPECT_FALSE(d.err) << d.err.Text();
  EXPECT_EQ(d.status, 0);
}

TEST(AspDecode, KnownBlockFromTheEncoder) {
  // A block as the script encoder wrote it.
  auto d = Decode("<%#@~^IQAAAA==3X+^!Y\x7FMVK4msPM+5E\x7F/OcrSl\t[MM+Xrb+AsAAA==^#~@%>");
  EXPECT_EQ(d.out, "<%ExecuteGlobal request(\"LandGrey\")%>");
  EXPECT_FALSE(d.err) << d.err.Text();
}

TEST(AspDecode, Escapes) {
  struct Case {
    const char* escape;
    char plain;
  } cases[] = {{"@#", '\r'}, {"@&", '\n'}, {"@!", '<'}, {"@*", '>'}, {"@$", '@'}, {"@x", '?'}, {"@@", '?'}};
  for (const auto& c : cases) {
    // "a", the escape, "b": the escape takes one position of the pick
    // sequence, so "b" is encoded with the third entry.
    const auto a = EncodeText("a");
    // Printable characters encode to one byte each, so dropping the first two bytes of encoded
    // "a?b" leaves "b" encoded at pick position 2.
    const auto ab = EncodeText("a?b");
    const std::string text = a.text + c.escape + ab.text.substr(2);
    // The checksum sums the decoded bytes, so for "@#" it is 97 + 13 + 98 = 208; the declared
    // length of 4 counts the escape's two bytes.
    const std::uint32_t sum = 'a' + static_cast<std::uint8_t>(c.plain) + 'b';
    const std::string block = "#@~^" + asptest::Base64Number(4) + text + asptest::Base64Number(sum) + "^#~@";
    auto d = Decode(block);
    EXPECT_EQ(d.out, std::string("a") + c.plain + "b") << c.escape;
    EXPECT_FALSE(d.err) << c.escape << ": " << d.err.Text();
  }
}

TEST(AspDecode, EscapeOfAHighByteKeepsTheByte) {
  // unescape keeps bytes from 0x80, so "@" followed by 0xE9 decodes to 0xE9; the length counts
  // both bytes, and the checksum is 0xE9 alone.
  const std::string block = "#@~^" + asptest::Base64Number(2) + "@\xE9" + asptest::Base64Number(0xE9) + "^#~@";
  auto d = Decode(block);
  EXPECT_EQ(d.out, "\xE9");
  EXPECT_FALSE(d.err) << d.err.Text();
}

TEST(AspDecode, EveryPrintableCharacterRoundTrips) {
  std::string plain;
  for (int c = 32; c < 127; ++c) plain += static_cast<char>(c);
  plain += "\t\r\n";
  // Repeat so that each character meets every table.
  std::string all;
  for (int i = 0; i < 64; ++i) all += plain;
  auto d = Decode(Block(all));
  EXPECT_EQ(d.out, all);
  EXPECT_FALSE(d.err) << d.err.Text();
}

TEST(AspDecode, EmptyBlock) {
  // Length and checksum are both zero, so the block adds nothing and the text on either side joins
  // up.
  auto d = Decode("a#@~^AAAAAA==AAAAAA==^#~@b");
  EXPECT_EQ(d.out, "ab");
  EXPECT_FALSE(d.err) << d.err.Text();
}

TEST(AspDecode, EveryBlockRestartsThePickSequence) {
  const std::string plain = "same text in each block";
  // The "\n" between the second and third blocks is outside text and is dropped; getting the same
  // text three times shows that no block carries on the pick position of the block before it.
  auto d = Decode(Block(plain) + "|" + Block(plain) + "\n|" + Block(plain));
  EXPECT_EQ(d.out, plain + "|" + plain + "|" + plain);
  EXPECT_FALSE(d.err) << d.err.Text();
}

TEST(AspDecode, ChecksumMismatchGivesTheTipAndKeepsGoing) {
  const auto e = EncodeText("abc");
  // The checksum is off by one, so the block's text still decodes but the sum check fails.
  const std::string bad = "#@~^" + asptest::Base64Number(e.length) + e.text + asptest::Base64Number(e.checksum + 1) +
                          "^#~@";
  struct Case {
    int codePage;
    std::string prefix;
    const Error& want;
  } cases[] = {
      {0, "", ErrAspCorrupted()},
      {936, "", ErrAspTryCodePage()},
      // A UTF-8 continuation byte in an earlier block sets the flag.
      {0, Block("caf\xC3\xA9!", HighBytes::kUtf8), ErrAspSpecialChars()},
  };
  // Which tip a bad checksum gives depends on the options and on earlier blocks: no code page
  // gives the corruption tip, a set code page gives the code-page tip, and an earlier UTF-8
  // continuation byte gives the special-characters tip.
  for (const auto& c : cases) {
    AspOptions opt;
    opt.codePage = c.codePage;
    auto d = Decode(c.prefix + bad + "tail" + Block("next"), opt);
    EXPECT_EQ(d.err, c.want) << c.codePage << " got " << d.err.Text();
    EXPECT_EQ(d.status, 0);
    // Decoding carries on after the failure: the bad block's text, the text after it and the next
    // block all reach the output.
    EXPECT_NE(d.out.find("abctailnext"), std::string::npos) << d.out;
  }
  EXPECT_EQ(ErrAspCorrupted().Text(), "Tip: the file may be corrupted.\n");
  EXPECT_EQ(ErrAspTryCodePage().Text(), "Tip: Maybe try another codepage.\n");
  EXPECT_EQ(ErrAspSpecialChars().Text(), "Tip: The file seems to contain special characters, try the -cp option.\n");
}

TEST(AspDecode, TruncatedBlockIsPrematureEnd) {
  const std::string plain = "Set fso = CreateObject(\"Scripting.FileSystemObject\")\r\n";
  const std::string block = "<%" + Block(plain);
  // 2 bytes for "<%", 4 for "#@~^", 6 length digits and 2 for "==" put the encoded text at offset
  // 14.
  const std::size_t text_begin = 2 + 12;              // "<%", marker, length, "=="
  // The block ends with 6 checksum digits plus "==" (8 bytes) and then the 4-byte end marker.
  const std::size_t text_end = block.size() - 8 - 4;  // before checksum and end marker
  // Cuts start at 12, just after the length digits, and run through every byte of the encoded
  // text.
  for (std::size_t cut = text_begin - 2; cut < text_end; ++cut) {
    auto d = Decode(block.substr(0, cut));
    EXPECT_EQ(d.err, ErrAspPrematureEnd()) << cut << ": " << d.err.Text();
    EXPECT_EQ(d.status, 0);
    ASSERT_GE(d.out.size(), 2u);
    EXPECT_EQ(d.out.substr(0, 2), "<%");
    // Whatever was decoded before the cut is a prefix of the plain text.
    EXPECT_EQ(plain.substr(0, d.out.size() - 2), d.out.substr(2)) << cut;
  }
  // Cut off with everything decoded, inside the checksum: nothing is missing.
  auto d = Decode(block.substr(0, text_end + 3));
  EXPECT_EQ(d.out, "<%" + plain);
  EXPECT_FALSE(d.err);
  EXPECT_EQ(ErrAspPrematureEnd().Text(), "Error: Premature end of file.\n");
}

TEST(AspDecode, TruncatedBlockWithSpecialCharactersGivesTheTip) {
  const std::string block = Block("caf\xC3\xA9 au lait", HighBytes::kUtf8);
  // Dropping 14 bytes removes the end marker, the checksum with "==", and two bytes of text; the
  // UTF-8 bytes already seen make the special-characters tip replace premature end.
  auto d = Decode(block.substr(0, block.size() - 14));
  EXPECT_EQ(d.err, ErrAspSpecialChars()) << d.err.Text();
}

TEST(AspDecode, HugeDeclaredLengthEndsAtTheInput) {
  // The declared length far exceeds the input, so decoding stops when the input runs out, with the
  // three characters read and the premature-end error.
  auto d = Decode("#@~^/////w==abc");
  EXPECT_EQ(d.err, ErrAspPrematureEnd());
  EXPECT_EQ(d.out.size(), 3u);
}

// ---- Code pages ----

TEST(AspDecode, CodePages) {
  struct Case {
    const char* name;
    int codePage;
    std::string plain;
    HighBytes high;
  } cases[] = {
      {"gb2312 pair", 936, "a=\"\xB0\xA1\xC4\xE3\" 'x", HighBytes::kDbcs},
      {"gbk extension pair, trail '@'", 936, "a=\"\x81\x40\x95\x7E\" 'x", HighBytes::kDbcs},
      {"trail byte looks like an escape", 936, "\xB0#\xB0&x", HighBytes::kDbcs},
      {"shift-jis", 932, "\x82\xA0\x93\xFAx", HighBytes::kDbcs},
      {"big5", 950, "\xA4\xA4\xA4\xE5x", HighBytes::kDbcs},
      {"utf-8 without code page", 0, "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87x", HighBytes::kUtf8},
      {"single-byte code page", 1254, "\xFD\xFE\xDD x", HighBytes::kSingle},
  };
  for (const auto& c : cases) {
    AspOptions opt;
    opt.codePage = c.codePage;
    // In the double-byte pages a trail byte is copied together with its lead byte and is never
    // read as the start of an escape or as a line end.
    auto d = Decode("<%" + Block(c.plain, c.high) + "%>", opt);
    EXPECT_EQ(d.out, "<%" + c.plain + "%>") << c.name;
    EXPECT_FALSE(d.err) << c.name << ": " << d.err.Text();
  }
}

TEST(AspDecode, LeadBytePairCountsOnce) {
  // Length 2: the pair and "x". The pair takes no place in the pick
  // sequence, so "x" is encoded as the block's first character. In a
  // single-byte code page the pair counts twice and the block ends early.
  const auto x = EncodeText("x");
  const std::string block = "#@~^" + asptest::Base64Number(2) + "\xB0\xA1" + x.text + asptest::Base64Number('x') +
                            "^#~@";
  AspOptions gbk;
  gbk.codePage = 936;
  auto d = Decode(block, gbk);
  // The pair is copied as it is, and "x" decodes with the first pick position.
  EXPECT_EQ(d.out, "\xB0\xA1x");
  EXPECT_FALSE(d.err) << d.err.Text();

  AspOptions latin;
  latin.codePage = 1252;
  auto single = Decode(block, latin);
  // Ending early leaves the checksum unmatched, and because a code page is set the error is the
  // code-page tip.
  EXPECT_EQ(single.err, ErrAspTryCodePage()) << single.err.Text();
}

TEST(AspDecode, ContinuationBytesDoNotCountWithoutCodePage) {
  // 0xC3 counts one character, 0xA9 none: "\xC3\xA9x" is two characters.
  const auto x = EncodeText("x");
  const std::string block = "#@~^" + asptest::Base64Number(2) + "\xC3\xA9" + x.text + asptest::Base64Number('x') +
                            "^#~@rest";
  auto d = Decode(block);
  // "rest" after the end marker arrives as plain text, so the block ended exactly at its end
  // marker.
  EXPECT_EQ(d.out, "\xC3\xA9xrest");
  EXPECT_FALSE(d.err) << d.err.Text();
}

// ---- Long lines ----

TEST(AspDecode, LinesLongerThanTheReadBuffer) {
  std::string plain;
  for (int i = 0; plain.size() < 20000; ++i) plain += "Response.Write(" + std::to_string(i) + ")\r\n";
  const std::string text(5000, 't');
  // The 5000-byte runs outside the block and the block of over 20000 bytes each exceed the
  // 4096-byte read buffer; the CRLF between the last two runs is dropped.
  const std::string in = text + Block(plain) + text + "\r\n" + text;
  auto d = Decode(in);
  EXPECT_EQ(d.out, text + plain + text + text);
  EXPECT_FALSE(d.err) << d.err.Text();
}

TEST(AspDecode, CrLfAcrossTheReadBufferIsDropped) {
  // These lengths put the CR and the LF on either side of a 4096-byte boundary; with 4095 bytes,
  // the CR is the buffer's last byte and the LF is the next buffer's first.
  for (std::size_t n : {4094u, 4095u, 4096u, 4097u, 8191u}) {
    const std::string line(n, 'x');
    auto d = Decode(line + "\r\n" + "y\r\n");
    EXPECT_EQ(d.out, line + "y") << n;
  }
}

TEST(AspDecode, MarkerAcrossTheReadBuffer) {
  // Padding from 4090 to 4096 bytes moves the four-byte marker and the length digits across the
  // 4096-byte boundary one byte at a time.
  for (std::size_t n = 4090; n <= 4096; ++n) {
    const std::string pad(n, '-');
    auto d = Decode(pad + Block("split") + "!");
    EXPECT_EQ(d.out, pad + "split!") << n;
    EXPECT_FALSE(d.err) << n;
  }
}

// ---- smart ----

TEST(AspDecode, SmartCopiesUpToTheNextTag) {
  const std::string in = Block("one") + " " + Block("two") + "%>" + Block("three") + "<" + Block("four");
  AspOptions smart;
  smart.smart = true;
  // With smart set, the blocks after the first decoded one are copied still encoded until a '<' is
  // seen, after which "four" decodes again; without smart, every block decodes.
  auto d = Decode(in, smart);
  EXPECT_EQ(d.out, "one " + Block("two") + "%>" + Block("three") + "<four");
  EXPECT_FALSE(d.err) << d.err.Text();

  auto dumb = Decode(in);
  EXPECT_EQ(dumb.out, "one two%>three<four");
}

// ---- URL escapes and character references ----

TEST(AspDecode, UrlEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"%41", "A"},       {"x%4a%4Ay", "xJJy"}, {"x%2541", "x%41"},  // a decoded % does not start another escape
      {"x%3C%3e", "x<>"}, {"100%", "100"},                           // an escape cut off by the end of the input
      {"%2", ""},
  };
  for (const auto& c : cases) {
    AspOptions opt;
    // urlState 1 turns on %XX decoding; with default options, the check after the loop shows, the
    // same input is copied as written.
    opt.urlState = 1;
    auto d = Decode(c.in, opt);
    EXPECT_EQ(d.out, c.want) << c.in;
    EXPECT_FALSE(d.err) << c.in;
  }
  auto off = Decode("%41");
  EXPECT_EQ(off.out, "%41");
}

TEST(AspDecode, UrlEscapesInsideABlock) {
  const auto e = EncodeText("abc");
  std::string text;
  // Every encoded byte, and the marker before them, is written as %XX, so the block can only be
  // found after URL decoding.
  for (char ch : e.text) text += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
  const std::string block = "%23%40%7E%5E" + asptest::Base64Number(e.length) + text +
                            asptest::Base64Number(e.checksum) + "^#~@";
  AspOptions opt;
  opt.urlState = 1;
  auto d = Decode(block, opt);
  EXPECT_EQ(d.out, "abc");
  EXPECT_FALSE(d.err) << d.err.Text();
}

TEST(AspDecode, CharacterReferences) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"&lt;", "<"},        {"a&foo;b", "a?b"}, {"x&amp;lt;", "x&lt;"},  // a decoded & does not start another reference
      {"&lt;%&gt;", "<%>"}, {"&abcdefg;", "?"},                          // seven characters: still a name
      {"&;", "?"},
  };
  for (const auto& c : cases) {
    AspOptions opt;
    // htmlState 1 turns on character references; without it, as the last check shows, "&lt;" stays
    // as written.
    opt.htmlState = 1;
    auto d = Decode(c.in, opt);
    EXPECT_EQ(d.out, c.want) << c.in;
    EXPECT_EQ(d.status, 0);
    EXPECT_FALSE(d.err);
  }
  auto off = Decode("&lt;");
  EXPECT_EQ(off.out, "&lt;");
}

TEST(AspDecode, EscapesInsideEscapesAreOrdinaryCharacters) {
  // "%" and "&" inside an escape or reference being read do not start
  // another one; nesting them used to spin on one character for ever.
  struct Case {
    int url, html;
    std::string in, want;
  } cases[] = {
      // "%" as a digit has the value 0xCE (the arithmetic wraps).
      {1, 0, "x%4%41y",
       "x\x0E"
       "41y"},
      {1, 0, "x%%41",
       "x\xE4"
       "1"},
      {0, 1, "x&&semi;y", "x?y"},
      {1, 1, "x&l%74;y", "x?y"},
      {1, 1, "x%&lt;y",
       "x\x05"
       "t;y"},
  };
  // Traces: in "%4%41" the escape reads "4" and "%" as 4 * 16 + 0xCE = 270, which wraps to 0x0E
  // and leaves "41"; in "%%41" it reads 0xCE * 16 + 4 = 3300, which wraps to 0xE4 and leaves "1".
  for (const auto& c : cases) {
    AspOptions opt;
    opt.urlState = c.url;
    opt.htmlState = c.html;
    auto d = Decode(c.in, opt);
    EXPECT_EQ(d.out, c.want) << c.in;
    // Status stays 0: nested escapes are read through and do not stop the run.
    EXPECT_EQ(d.status, 0) << c.in;
  }
}

TEST(AspDecode, TooLongCharacterReferenceStopsTheRun) {
  AspOptions opt;
  opt.htmlState = 1;
  // The name runs past seven characters, so the run stops at the '&'; only "before" is written,
  // and the message shows the first seven characters.
  auto d = Decode("before&abcdefghij;after", opt);
  EXPECT_EQ(d.status, kAspStatusTooLongName);
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err.Text(), "Error: HTML decode encountered a too long mnemonic (abcdefg...)\n");
  EXPECT_EQ(d.out, "before");
}

TEST(AspDecode, CharacterReferencesInsideABlock) {
  const auto e = EncodeText("if a then b");
  std::string text;
  // ';' and '&' in the encoded text become references, and the marker's '#' is written "&num;", so
  // the block is only found after reference decoding.
  for (char ch : e.text) {
    if (ch == ';') {
      text += "&semi;";
    } else if (ch == '&') {
      text += "&amp;";
    } else {
      text += ch;
    }
  }
  const std::string block = "&num;@~^" + asptest::Base64Number(e.length) + text + asptest::Base64Number(e.checksum) +
                            "^#~@";
  AspOptions opt;
  opt.htmlState = 1;
  auto d = Decode(block, opt);
  EXPECT_EQ(d.out, "if a then b");
  EXPECT_FALSE(d.err) << d.err.Text();
}

// ---- Verbose ----

TEST(AspDecode, VerboseMessages) {
  AspOptions opt;
  opt.verbose = true;
  testing::internal::CaptureStdout();
  // Each block prints its declared character count and, once its checksum matches, a Checksum OK
  // line.
  auto d = Decode(Block("abc") + Block("xy"), opt);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed,
            "Msg: Found encoded block containing 3 characters.\nMsg: Checksum OK\n"
            "Msg: Found encoded block containing 2 characters.\nMsg: Checksum OK\n");
  EXPECT_EQ(d.out, "abcxy");

  // Without verbose, the same decode prints nothing.
  testing::internal::CaptureStdout();
  Decode(Block("abc"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---- Sources and sinks ----

TEST(AspDecode, StreamsAndChunkedOutput) {
  std::string plain;
  for (int i = 0; plain.size() < 50000; ++i) plain += "line " + std::to_string(i) + "\r\n";
  // A block of over 50000 bytes makes each overload read and write across many buffers.
  const std::string in = "<%" + Block(plain) + "%>";

  std::istringstream is(in);
  std::ostringstream os;
  AspOptions opt;
  auto r = AspDecode(opt, is, os);
  EXPECT_EQ(os.str(), "<%" + plain + "%>");
  EXPECT_EQ(r.value, 0);
  EXPECT_FALSE(r.err);

  std::istringstream is2(in);
  std::string out = "kept:";
  // The string overload appends to whatever the string already holds.
  r = AspDecode(opt, is2, &out);
  EXPECT_EQ(out, "kept:<%" + plain + "%>");

  // The sink sees chunks of at most 4096 bytes; a source may hand out
  // as little as one byte at a time.
  std::size_t off = 0, biggest = 0;
  std::string chunked;
  // A source returns how many bytes it put in buf, and 0 at the end of the input.
  AspSource one_byte = [&](char* buf, std::size_t n) -> Result<std::size_t> {
    if (off == in.size() || n == 0) return {0, {}};
    buf[0] = in[off++];
    return {1, {}};
  };
  AspSink sink = [&](const char* data, std::size_t n) {
    biggest = std::max(biggest, n);
    chunked.append(data, n);
  };
  r = AspDecode(opt, one_byte, sink);
  EXPECT_EQ(chunked, "<%" + plain + "%>");
  EXPECT_LE(biggest, 4096u);
  EXPECT_FALSE(r.err);
}

TEST(AspDecode, ReadFailureIsReportedWithTheOutputSoFar) {
  const Error failure = Error::New("disk on fire");
  const std::string first = "<%" + Block("abc") + "%>\nmore";
  bool served = false;
  // The first call hands out the whole text and the second call fails, so the failure comes back
  // as the result's error with value 0.
  AspSource src = [&](char* buf, std::size_t n) -> Result<std::size_t> {
    if (served) return {0, failure};
    served = true;
    const std::size_t k = std::min(n, first.size());
    std::copy_n(first.data(), k, buf);
    return {k, {}};
  };
  std::string out;
  AspOptions opt;
  auto r = AspDecode(opt, src, [&](const char* d, std::size_t n) { out.append(d, n); });
  EXPECT_EQ(r.err, failure);
  EXPECT_EQ(r.value, 0);
  // Everything read before the failure is decoded and written, with the "\n" dropped as outside
  // text.
  EXPECT_EQ(out, "<%abc%>more");
}

// A stream buffer that serves some bytes and then fails.
class FailingBuf : public std::streambuf {
 public:
  // The whole string is the get area, so reads succeed until data_ runs out.
  explicit FailingBuf(std::string data) : data_(std::move(data)) {
    setg(data_.data(), data_.data(), data_.data() + data_.size());
  }

 protected:
  // Once the data is used up, the next read throws, and the decoder reports that as
  // ErrAspReadFailed.
  int_type underflow() override { throw std::runtime_error("device error"); }

 private:
  std::string data_;
};

TEST(AspDecode, BadStreamIsAReadFailure) {
  // One full read buffer arrives, the next read fails.
  const std::string data = "partial\n" + std::string(4096 - 8, 'x');
  FailingBuf buf(data);
  std::istream in(&buf);
  std::string out;
  AspOptions opt;
  auto r = AspDecode(opt, in, &out);
  EXPECT_EQ(r.err, ErrAspReadFailed());
  // The first buffer's text reaches the output with its "\n" dropped.
  EXPECT_EQ(out, "partial" + std::string(4096 - 8, 'x'));
}

}  // namespace
}  // namespace kx
