// The fuzzy-hash signature list: known webshells by their fuzzy hash.
//
// The list is comma-separated text (RFC 4180), one signature a line:
//   id,fuzzy hash,language,category
// for example `12,96:AbC...:xYz...,php,php webshell`. There is no header line
// and no comment syntax. Empty lines are skipped; every record must have as
// many fields as the first one, else the whole list is refused.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kx {

// One fuzzy-hash signature.
struct SsdeepRecord {
  std::string Language;    // php, asp, aspx, jsp, jspx, pl ...
  std::string Category;    // e.g. "php webshell"
  std::string CategoryCN;  // the same value as Category
  std::string Hash;        // "blocksize:part1:part2"
  int64_t SsdeepId = 0;
};

using CsvRecord = std::vector<std::string>;

// Reads RFC 4180 records: fields separated by commas; a field in double
// quotes may hold commas, line breaks and doubled quotes; CRLF and LF both
// end a record; empty lines are skipped. Errors (all refuse the whole text):
// a quote inside an unquoted field, a quoted field not closed or followed by
// something other than a comma or the end of the line, and a record whose
// field count differs from the first record's.
Result<std::vector<CsvRecord>> ReadCsvRecords(std::string_view text);

// Parses a signature list. Records with fewer than four fields are skipped,
// fields after the fourth are ignored; an id that is not a decimal integer
// reads as 0. A read or format error is returned and no records with it.
Result<std::vector<SsdeepRecord>> ParseSsdeepRules(std::string_view text);
Result<std::vector<SsdeepRecord>> ReadSsdeepRules(std::istream& in);

}  // namespace kx
