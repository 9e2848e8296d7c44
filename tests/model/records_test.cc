/*
 * Checks the text and JSON forms of scan records: enum names with a numeric fallback, the one-line
 * form of a result, matched strings as JSON, the fixed key order of result and report JSON, and
 * RFC 3339 timestamps that survive a parse-and-print round trip. The expected strings are exact,
 * so any change to field order, spacing or number format fails here.
 */
#include "model/records.h"
#include "model/records_json.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

using enum RTYPE;

TEST(Records, EnumTextForms) {
  struct {
    int v;
    const char* text;
  } rtypes[] = {{0, "RTYPE_UKNOWN"},   {1, "RTYPE_BLACK"}, {3, "RTYPE_SUSP"},
                {5, "RTYPE_NOTEXIST"}, {6, "RTYPE(6)"},    {-1, "RTYPE(-1)"}};
  // Values with no name, such as 6 or -1, fall back to the type name with the number in
  // parentheses.
  for (auto c : rtypes) EXPECT_EQ(ToString(static_cast<RTYPE>(c.v)), c.text);
  struct {
    int v;
    const char* text;
  } jtypes[] = {{0, "JTYPE_YARA"},         {9, "JTYPE(9)"},           {10, "JTYPE_LOCALMD5"}, {11, "JTYPE_CLOUDMD5"},
                {12, "JTYPE_LOCALSSDEEP"}, {13, "JTYPE_CLOUDSSDEEP"}, {14, "JTYPE(14)"},      {50, "JTYPE_CUSTOM"}};
  for (auto c : jtypes) EXPECT_EQ(ToString(static_cast<JTYPE>(c.v)), c.text);
}

TEST(Records, ToStringOfResult) {
  ScanResult r;
  r.FileName = "/www/a.php";
  r.Description = "desc";
  // With no type set, the type word is empty, which leaves two spaces between the path and the
  // description.
  EXPECT_EQ(ToString(r), "/www/a.php  desc\n");
  r.Type = RTYPE_BLACK;
  EXPECT_EQ(ToString(r), "/www/a.php black desc\n");
  r.Type = RTYPE_SUSP;
  EXPECT_EQ(ToString(r), "/www/a.php suspicious desc\n");
  r.Type = RTYPE_WHITE;
  EXPECT_EQ(ToString(r), "/www/a.php white desc\n");
}

TEST(Records, MatchedStringToString) {
  // An empty match list dumps as JSON null, not as an empty array.
  EXPECT_EQ(MatchedStringToString({}).value, "null");
  YR_MATCHED m = {{"$a", 12, "eval(", 0}, {"$b", 0, std::string("\xff\x00", 2), 0}};
  // Sorting puts $b at offset 0 ahead of $a at offset 12. Data is base64, so the 0xff and zero
  // bytes come through intact.
  SortByOffset(m);
  auto r = MatchedStringToString(m);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, R"([{"Name":"$b","Offset":0,"Data":"/wA=","line_no":0},)"
                     R"({"Name":"$a","Offset":12,"Data":"ZXZhbCg=","line_no":0}])");
}

TEST(Records, ResultJsonKeysInOrderAndInvalidUtf8Replaced) {
  ScanResult r;
  r.FileName = std::string("/www/\xff.php");
  r.Type = RTYPE_SUSP;
  std::string keys;
  auto j = ToJson(r);
  for (auto it = j.begin(); it != j.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys,
            "scan,handle,lang,option,author,version,decode,date,description,suggest_op,pattern,tag,"
            "rule,yr_matched,id,md5,size,filename,subname,type,cloud_type,judge,decoder,ssdeep,");
  std::string text = DumpJson(j);
  // The lone 0xff byte is not UTF-8. It is replaced by U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_NE(text.find("/www/\xEF\xBF\xBD.php"), std::string::npos);
  EXPECT_NE(text.find("\"type\":3"), std::string::npos);
}

TEST(Records, ReportJson) {
  ScanRpt r;
  r.BlackCount = 2;
  r.ScanStart = Timestamp::FromUnix(1700000000, 500000000, 8 * 3600);
  auto j = ToJson(r);
  // An offset of 8 * 3600 seconds prints as +08:00, and 500000000 ns prints as .5 with the
  // trailing zeros dropped.
  EXPECT_EQ(j["start_time"], "2023-11-15T06:13:20.5+08:00");
  EXPECT_EQ(j["end_time"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(j["Matched"].is_null());
  r.Matched = std::map<std::string, int64_t>{{"b", 1}, {"a", 2}, {"", 3}};
  // std::map keeps its keys sorted, so the empty key comes first.
  EXPECT_EQ(DumpJson(ToJson(r)["Matched"]), R"({"":3,"a":2,"b":1})");
  std::string keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys,
            "b_count,w_count,s_count,cloud_valid,jw_count,jb_count,m_count,f_total,start_time,"
            "end_time,cost,rule_version,app_version,Matched,BWMatched,");
}

TEST(Records, TimestampRoundTrip) {
  const char* texts[] = {"2023-11-15T06:13:20.5+08:00", "2020-01-02T03:04:05Z", "1999-12-31T23:59:59.123456789-05:30",
                         "0001-01-01T00:00:00Z"};
  for (const char* t : texts) {
    auto ts = Timestamp::ParseRFC3339(t);
    ASSERT_TRUE(ts) << t;
    EXPECT_EQ(ts->RFC3339(), t);
  }
  EXPECT_FALSE(Timestamp::ParseRFC3339("2020-01-02 03:04:05"));
  // A space in place of T, and a time with no zone, are both rejected.
  EXPECT_FALSE(Timestamp::ParseRFC3339("2020-01-02T03:04:05"));
}

}  // namespace
}  // namespace kx
