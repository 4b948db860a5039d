#pragma once
// A small text-table renderer drawing the ASCII border styles of libfort
// (default, basic, basic2, simple, plain). Cells are left-aligned with one
// blank of padding on each side; every column is as wide as its widest cell.
#include <string>
#include <vector>

namespace tvx::wox::table {

enum class BorderStyle { Default, Basic, Basic2, Simple, Plain };

class FortTable {
 public:
  // Appends one row; a header row is drawn with the header separator around it.
  // Rows may differ in length: missing cells are drawn empty. A cell may hold
  // several lines separated by '\n'.
  void add_row(std::vector<std::string> cells, bool header = false);
  void set_border_style(BorderStyle style) { style_ = style; }
  BorderStyle border_style() const { return style_; }

  size_t row_count() const { return rows_.size(); }

  // The drawn table, every line ending in '\n'; empty when there is no cell.
  std::string to_string() const;

 private:
  struct Row {
    std::vector<std::string> cells;
    bool header = false;
  };

  std::vector<Row> rows_;
  BorderStyle style_ = BorderStyle::Default;
};

}  // namespace tvx::wox::table
