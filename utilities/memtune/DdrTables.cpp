/*
 * Both lookups use find, so an unlisted key yields a fallback string; a board goes through its
 * index, m77 to 0 to tarnel.
 */
#include "DdrTables.hpp"

namespace tvx::wox::utils::memtune {

std::string normalize_board_name(const std::string& name) {
  const auto index = board_index_by_name.find(name);
  if (index == board_index_by_name.end()) return "unknown";
  return board_name_by_index.at(index->second);
}

std::string ddr_error_name(int32_t code) {
  const auto name = ddr_error_names.find(code);
  return name == ddr_error_names.end() ? "Unknown error" : name->second;
}

}  // namespace tvx::wox::utils::memtune
