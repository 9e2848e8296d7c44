// A bordered text table for the console, aligned by display width: East
// Asian wide characters (Chinese among them) take two columns, so a table
// with Chinese words stays straight.
//
//   +----------+----------+--------+
//   |   TYPE   | DEEPSCAN | AMOUNT |
//   +----------+----------+--------+
//   | BLACK    |        0 |      2 |
//   | SUSPIOUS |        0 |      1 |
//   +----------+----------+--------+
//   |          |  TOTAL   |   3    |
//   +----------+----------+--------+
//
// Header and footer are centred and upper-cased (ASCII letters only); body
// cells that hold a number are right-aligned, others left-aligned.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kx::cli {

// Columns that `text` (UTF-8) takes on a terminal. Bytes that are not valid
// UTF-8 count one column each; control characters none.
size_t DisplayWidth(std::string_view text);

class TextTable {
 public:
  using Row = std::vector<std::string>;

  void SetHeader(Row header) { header_ = std::move(header); }
  void Append(Row row) { rows_.push_back(std::move(row)); }
  void SetFooter(Row footer) { footer_ = std::move(footer); }

  // The whole table, each line ending in "\n". Rows shorter than the widest
  // one are padded with empty cells.
  std::string Render() const;

 private:
  Row header_;
  std::vector<Row> rows_;
  Row footer_;
};

}  // namespace kx::cli
