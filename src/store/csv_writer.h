// Comma-separated records as RFC 4180 describes them, with line feeds as
// record ends. A field is quoted when it holds a comma, a double quote, a CR
// or LF, starts with white space, or is exactly "\.".
//
// File names are chosen by whoever wrote the files, and spreadsheets run a
// cell that starts with "=", "+", "-", "@", a tab or a CR as a formula: such
// a field gets a leading apostrophe, the usual way to keep it text.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kx {

class CsvWriter {
 public:
  explicit CsvWriter(std::ostream& out) : out_(out) {}
  // Returns false when the stream failed.
  bool Write(const std::vector<std::string>& record);
  bool Flush();

  static bool FieldNeedsQuotes(const std::string& field);
  // `field`, with the apostrophe in front when a spreadsheet would take it
  // for a formula.
  static std::string Neutralised(const std::string& field);

 private:
  std::ostream& out_;
};

}  // namespace kx
