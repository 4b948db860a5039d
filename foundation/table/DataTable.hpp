#pragma once
// A boxed text table of string cells under one header row, drawn in one of
// four border styles.
#include <string>
#include <vector>

#include "table/FortTable.hpp"

namespace tvx::wox::table {

class DataTable {
 public:
  // Fixed underlying type: values outside the list are valid and fall back to the default style.
  enum STYLE : int { BASIC = 0, BASIC2 = 1, SIMPLE = 2, PLAIN = 3 };

  DataTable() = default;
  explicit DataTable(std::vector<std::string> headers) : headers_(std::move(headers)) {}

  void add_header(const std::string& header);
  void add_headers(const std::vector<std::string>& headers);
  // Stores the row only if it has one cell per current header; others are dropped.
  void add_row(const std::vector<std::string>& row);
  void set_style(STYLE style) { style_ = style; }
  // Applies the border style; a value outside the enumeration leaves the table as it is.
  static void set_table_style(STYLE style, FortTable& table);

  std::string tabulate() const;

 private:
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::string> headers_;
  STYLE style_ = BASIC;
};

}  // namespace tvx::wox::table
