/*
 * Collects headers and rows as plain strings and builds a fresh FortTable on each tabulate() call,
 * so drawing changes nothing here and can be repeated.
 */
#include "table/DataTable.hpp"

namespace tvx::wox::table {

void DataTable::add_header(const std::string& header) { headers_.push_back(header); }

void DataTable::add_headers(const std::vector<std::string>& headers) {
  headers_.insert(headers_.end(), headers.begin(), headers.end());
}

void DataTable::add_row(const std::vector<std::string>& row) {
  // Compared with the headers present now, so headers should come first; rows stored earlier are
  // not checked again when headers are added.
  if (row.size() == headers_.size()) rows_.push_back(row);
}

void DataTable::set_table_style(STYLE style, FortTable& table) {
  switch (style) {
    case BASIC:
      table.set_border_style(BorderStyle::Basic);
      break;
    case BASIC2:
      table.set_border_style(BorderStyle::Basic2);
      break;
    case SIMPLE:
      table.set_border_style(BorderStyle::Simple);
      break;
    case PLAIN:
      table.set_border_style(BorderStyle::Plain);
      break;
    default:
      break;
  }
}

std::string DataTable::tabulate() const {
  FortTable table;
  set_table_style(style_, table);
  table.add_row(headers_, true);
  for (const auto& row : rows_) table.add_row(row);
  return table.to_string();
}

}  // namespace tvx::wox::table
