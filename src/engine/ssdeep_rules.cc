/*
 * Parses the signature list in two passes. CsvParser walks the text once, tracking a byte
 * position, a line number and where the line starts, and turns it into records of string fields.
 * ParseSsdeepRules then maps each record of four or more fields onto an SsdeepRecord. A CSV error
 * discards every record read so far and only the error is returned. ReadSsdeepRules reads the
 * whole stream into memory before parsing.
 */
#include "engine/ssdeep_rules.h"

#include <charconv>
#include <iterator>
#include <sstream>

namespace kx {
namespace {

// Parses a whole field as a decimal integer with an optional sign; false when
// any byte is left over or the value does not fit.
bool ParseDecimal(std::string_view s, int64_t* out) {
  // from_chars takes no plus sign, so one leading '+' is dropped here: "+7" reads 7, while "++7"
  // and "" fail.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Trailing bytes, as in "7x", or a value outside int64_t make the field fail.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *out = v;
  return true;
}

class CsvParser {
 public:
  explicit CsvParser(std::string_view text) : text_(text) {}

  Result<std::vector<CsvRecord>> ReadAll() {
    Result<std::vector<CsvRecord>> out;
    size_t want_fields = 0;
    while (pos_ < text_.size()) {
      // A line holding only LF or CRLF is skipped and does not set the field count.
      if (AtLineEnd()) {  // empty line
        SkipLineEnd();
        continue;
      }
      // The record's starting line is kept because a quoted field may run over several lines
      // before a count mismatch shows.
      const int record_line = line_;
      CsvRecord rec;
      if (Error err = ReadRecord(&rec)) {
        out.err = err;
        out.value.clear();
        return out;
      }
      // If the first record has 4 fields, a later record with 5 is an error naming its own
      // starting line.
      if (want_fields == 0) want_fields = rec.size();  // the first record decides
      if (rec.size() != want_fields) {
        out.err = Errorf("record on line {}: wrong number of fields", record_line);
        out.value.clear();
        return out;
      }
      out.value.push_back(std::move(rec));
    }
    return out;
  }

 private:
  bool AtLineEnd() const {
    // A CR not followed by LF is not a line end and stays part of the field.
    return text_[pos_] == '\n' || (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n');
  }
  void SkipLineEnd() {
    // Here CR always starts a CRLF, because AtLineEnd held.
    pos_ += text_[pos_] == '\r' ? 2 : 1;
    ++line_;
    line_start_ = pos_;
  }
  int Column() const { return static_cast<int>(pos_ - line_start_) + 1; }

  // Reads one record starting at a non-empty line; consumes its line end.
  Error ReadRecord(CsvRecord* rec) {
    for (;;) {
      std::string field;
      if (pos_ < text_.size() && text_[pos_] == '"') {
        if (Error err = ReadQuoted(&field)) return err;
      } else {
        while (pos_ < text_.size() && text_[pos_] != ',' && !AtLineEnd()) {
          if (text_[pos_] == '"') {
            return Errorf("parse error on line {}, column {}: bare \" in non-quoted-field", line_, Column());
          }
          field.push_back(text_[pos_++]);
        }
      }
      rec->push_back(std::move(field));
      // At the end of the text the record ends without a line end, so "a," gives the two fields
      // "a" and "".
      if (pos_ >= text_.size()) return {};
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      SkipLineEnd();  // AtLineEnd() holds here
      return {};
    }
  }

  // At an opening quote: reads up to and including the closing quote.
  Error ReadQuoted(std::string* field) {
    const int start_line = line_;
    ++pos_;
    for (;;) {
      if (pos_ >= text_.size()) {
        return Errorf("parse error on line {}: extraneous or missing \" in quoted-field", start_line);
      }
      char c = text_[pos_];
      if (c == '"') {
        // A doubled quote inside the field stands for one quote character.
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
          field->push_back('"');
          pos_ += 2;
          continue;
        }
        ++pos_;
        // Only the end of the text, a comma or a line end may follow the closing quote, so
        // "\"a\"b" fails at the b.
        if (pos_ >= text_.size() || text_[pos_] == ',' || AtLineEnd()) return {};
        return Errorf("parse error on line {}, column {}: extraneous or missing \" in quoted-field", line_, Column());
      }
      // A CRLF inside a quoted field is stored as a single LF.
      if (AtLineEnd()) {  // a line break inside the field, kept as LF
        field->push_back('\n');
        SkipLineEnd();
        continue;
      }
      field->push_back(c);
      ++pos_;
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  size_t line_start_ = 0;
};

}  // namespace

Result<std::vector<CsvRecord>> ReadCsvRecords(std::string_view text) { return CsvParser(text).ReadAll(); }

Result<std::vector<SsdeepRecord>> ParseSsdeepRules(std::string_view text) {
  Result<std::vector<SsdeepRecord>> out;
  auto records = ReadCsvRecords(text);
  if (records.err) {
    out.err = records.err;
    return out;
  }
  for (const CsvRecord& rec : records.value) {
    if (rec.size() < 4) continue;
    SsdeepRecord s;
    // A non-numeric id reads as 0, and repeated ids are kept as they are.
    if (!ParseDecimal(rec[0], &s.SsdeepId)) s.SsdeepId = 0;
    s.Hash = rec[1];
    s.Language = rec[2];
    s.Category = rec[3];
    s.CategoryCN = rec[3];
    out.value.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<SsdeepRecord>> ReadSsdeepRules(std::istream& in) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A stream that reaches its end normally is not bad(), so only a failed read is refused.
  if (in.bad()) {
    Result<std::vector<SsdeepRecord>> out;
    out.err = Error::New("read ssdeep rules: read error");
    return out;
  }
  return ParseSsdeepRules(text);
}

}  // namespace kx
