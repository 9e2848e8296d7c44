/*
 * Checks three pieces against fixed expectations. ReadCsvRecords splits text into records of
 * fields, and any format error leaves no records at all. ParseSsdeepRules and ReadSsdeepRules
 * build SsdeepRecord values from those records. SsdeepIndex::ForEachMatch is compared with a
 * brute-force pass of ssdeep::Distance over the whole list.
 */
#include "engine/ssdeep_rules.h"
#include "engine/ssdeep_index.h"

#include <random>

#include <gtest/gtest.h>

#include <sstream>

namespace kx {
namespace {

TEST(CsvRecords, ParsesRfc4180) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<CsvRecord> want;
  };
  // Quoted fields may hold commas, doubled quotes and line breaks; a CRLF inside quotes comes back
  // as a single LF. A carriage return outside quotes that is not followed by LF stays in the
  // field.
  const Case cases[] = {
      {"plain", "a,b,c\n1,2,3\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
      {"no final line feed", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"crlf", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"empty lines skipped", "\na,b\n\r\n\nc,d\n\n", {{"a", "b"}, {"c", "d"}}},
      {"quoted comma and quote", "\"x,y\",\"say \"\"hi\"\"\"\n", {{"x,y", "say \"hi\""}}},
      {"line break inside quotes", "\"one\r\ntwo\",b\nc,d\n", {{"one\ntwo", "b"}, {"c", "d"}}},
      {"empty fields", ",,\n", {{"", "", ""}}},
      {"blanks kept", " a , b \n", {{" a ", " b "}}},
      {"lone carriage return kept", "a\rb,c\n", {{"a\rb", "c"}}},
      {"empty quoted field", "\"\",x\n", {{"", "x"}}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadCsvRecords(c.text);
    EXPECT_FALSE(r.err) << r.err.Text();
    // Empty input gives an empty record list, not one empty record.
    EXPECT_EQ(r.value, c.want);
  }
}

TEST(CsvRecords, FormatErrorsRefuseTheWholeText) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_part;
  };
  // The first record fixes the field count; any later record with a different count is an error.
  const Case cases[] = {
      {"field count differs", "a,b,c,d\ne,f,g,h,i\n", "wrong number of fields"},
      {"fewer fields later", "a,b,c\nd,e\n", "wrong number of fields"},
      {"bare quote", "a,b\"c,d\n", "bare \""},
      {"unterminated quote", "a,\"bcd\n", "extraneous or missing \""},
      {"text after closing quote", "\"ab\"c,d\n", "extraneous or missing \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadCsvRecords(c.text);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Text().find(c.error_part), std::string::npos) << r.err.Text();
    // On error no partial records are returned, even for lines before the bad one.
    EXPECT_TRUE(r.value.empty());
  }
}

TEST(SsdeepRules, BuildsRecordsFromTheFirstFourFields) {
  // The second line still has five fields because its trailing comma adds an empty field.
  auto r = ParseSsdeepRules(
      "1,96:abc:de,php,php webshell,extra\n"
      "x12,\"192:a,b:c\",asp,\"asp webshell\",\n"
      "+7,3:q:r,jsp,jsp webshell,more\n");
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.value.size(), 3u);
  EXPECT_EQ(r.value[0].SsdeepId, 1);
  EXPECT_EQ(r.value[0].Hash, "96:abc:de");
  EXPECT_EQ(r.value[0].Language, "php");
  EXPECT_EQ(r.value[0].Category, "php webshell");
  // CategoryCN is filled from the same fourth field as Category.
  EXPECT_EQ(r.value[0].CategoryCN, "php webshell");
  EXPECT_EQ(r.value[1].SsdeepId, 0);  // not a number
  EXPECT_EQ(r.value[1].Hash, "192:a,b:c");
  EXPECT_EQ(r.value[1].Category, "asp webshell");
  // A leading plus sign still parses as 7.
  EXPECT_EQ(r.value[2].SsdeepId, 7);
}

TEST(SsdeepRules, ShortRecordsAreSkipped) {
  // Three fields are fewer than the four needed, so both lines are dropped without an error.
  auto r = ParseSsdeepRules("1,96:a:b,php\n2,96:c:d,asp\n");
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.value.empty());
}

TEST(SsdeepRules, SecondLineWithFiveFieldsRejectsTheList) {
  std::istringstream in("1,96:a:b,php,php webshell\n2,96:c:d,asp,asp webshell,x\n");
  auto r = ReadSsdeepRules(in);
  // The field-count rule from ReadCsvRecords carries through, so one longer line rejects every
  // rule.
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(r.value.empty());
}

// The index gives exactly the hits of comparing the file's hash with every
// signature, in list order: the last hit decides a result's rule.
TEST(SsdeepIndex, HitsEqualAFullPassInListOrder) {
  // The fixed seed makes every run build the same list and queries.
  std::mt19937_64 rng(5);
  const char kAlpha[] = "ABCDEFGH";
  auto part = [&](size_t max_len) {
    std::string s(1 + rng() % max_len, 'A');
    for (char& c : s) c = kAlpha[rng() % 8];
    return s;
  };
  std::vector<SsdeepRecord> list;
  for (int i = 0; i < 300; ++i) {
    SsdeepRecord r;
    r.SsdeepId = i;
    // Block sizes are 3 shifted left by 0 to 3, giving 3, 6, 12 or 24.
    r.Hash = std::to_string(3LL << (rng() % 4)) + ":" + part(64) + ":" + part(32);
    // Indices 7, 57, 107, 157, 207 and 257 get an unparseable hash, which the brute-force pass
    // skips because Distance returns an error.
    if (i % 50 == 7) r.Hash = "not a hash";
    list.push_back(r);
  }
  const SsdeepIndex index(list);
  for (int round = 0; round < 200; ++round) {
    // Every third round queries a hash taken from the list, so exact matches are exercised.
    const std::string file = round % 3 == 0 ? list[rng() % list.size()].Hash
                                            : std::to_string(3LL << (rng() % 4)) + ":" + part(64) + ":" + part(32);
    for (int64_t threshold : {0, 40, 60, 90}) {
      std::vector<size_t> want, got;
      for (size_t i = 0; i < list.size(); ++i) {
        auto score = ssdeep::Distance(list[i].Hash, file);
        if (!score.err && score.value >= threshold) want.push_back(i);
      }
      index.ForEachMatch(file, threshold, [&](size_t i) { got.push_back(i); });
      ASSERT_EQ(got, want) << file << " threshold " << threshold;
    }
  }
  std::vector<size_t> none;
  // An input that is not a hash yields no hits, even at threshold 0.
  index.ForEachMatch("garbage", 0, [&](size_t i) { none.push_back(i); });
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kx
