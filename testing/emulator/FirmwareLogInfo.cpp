// zel_fw_log_info DIR: writes the emulated firmware build's log information
// (GIT_COMMIT and the lines files) into DIR, where a daemon's live firmware
// logger finds it as its "./log_info".
#include <exception>
#include <iostream>
#include <string_view>

#include "FirmwareLog.hpp"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::cerr << "usage: " << argv[0] << " DIR\n";
    return argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help") ? 0 : 1;
  }
  try {
    tvx::wox::emulator::FirmwareLog::write_log_information(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << argv[0] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
