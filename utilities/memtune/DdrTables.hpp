#pragma once
// The DDR tools' tables: engine codes by name, and board codes to the names
// the DDR engine knows ("m77" is the board it calls "tarnel").
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace tvx::wox::utils::memtune {

inline const std::unordered_map<int32_t, std::string> ddr_error_names = {
    {0, ""},
    {2, "TVX_INV_FILE"},
    {3, "TVX_INV_VAR"},
    {4, "TVX_PLL_LOCK"},
    {5, "TVX_ALLOC_ISSUE"},
    {6, "TVX_INV_BOARD"},
    {7, "TVX_DT_CHK_FAILED"},
    {256, "TVX_CTL_BIST_FAIL"},
    {512, "TVX_PI_BIST_FAIL"},
    {10, "DDR_FREQ_CHANGE_TIMEOUT"},
    {11, "DDR_INIT_TIMEOUT"},
};

inline const std::map<std::string, int32_t> board_index_by_name = {
    {"quennet", 4}, {"m71", 1}, {"m73", 2}, {"m75", 3}, {"m77", 0}};
inline const std::map<int32_t, std::string> board_name_by_index = {
    {0, "tarnel"}, {1, "m71"}, {2, "m73"}, {3, "m75"}, {4, "quennet"}};

// The engine's name for a board code; "unknown" (refused by the engine) for any other.
std::string normalize_board_name(const std::string& name);
// The table's name of an engine code, or "Unknown error".
std::string ddr_error_name(int32_t code);

}  // namespace tvx::wox::utils::memtune
