#pragma once
// A small text-table renderer drawing the ASCII border styles of libfort
// (default, basic, basic2, simple, plain) and its double2 style (double outer
// frame, single inner lines). Cells are left-aligned unless centred, with one
// blank of padding on each side; every column is as wide as its widest cell
// and at least its minimum width. A cell may span several columns.
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tvx::wox::table {

enum class BorderStyle { Default, Basic, Basic2, Simple, Plain, Double2 };

enum class Align { Left, Center };

class FortTable {
 public:
  // Appends one row; a header row is drawn with the header separator around it.
  // Rows may differ in length: missing cells are drawn empty. A cell may hold
  // several lines separated by '\n'.
  void add_row(std::vector<std::string> cells, bool header = false);
  void set_border_style(BorderStyle style) { style_ = style; }
  BorderStyle border_style() const { return style_; }

  // The cell at (row, column) of a row already added covers `span` columns
  // from there on; the texts of the cells it covers are not drawn. Spans past
  // the last column are cut.
  void set_cell_span(size_t row, size_t column, size_t span);
  void set_cell_align(size_t row, size_t column, Align align);
  // The least width of a column's text area (padding not counted).
  void set_column_min_width(size_t column, size_t width);

  size_t row_count() const { return rows_.size(); }

  // The drawn table, every line ending in '\n'; empty when there is no cell.
  std::string to_string() const;

 private:
  struct Row {
    std::vector<std::string> cells;
    bool header = false;
    std::map<size_t, size_t> spans;
    std::map<size_t, Align> aligns;
  };

  std::vector<Row> rows_;
  std::map<size_t, size_t> min_widths_;
  BorderStyle style_ = BorderStyle::Default;
};

}  // namespace tvx::wox::table
