#pragma once
// A temporary working directory with the firmware build's log information
// and an emulated chip whose firmware writes one ring.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "EmulatedChip.hpp"
#include "EmulatedZelIO.hpp"
#include "FwLogWriter.hpp"
#include "ScriptedIO.hpp"
#include "TempDir.hpp"

namespace zel::testing {

namespace emu = tvx::wox::emulator;

inline constexpr uint64_t kCommit = 0xabc;
inline constexpr uint32_t kFile = 0x1a;
// Header: byte0, commit, word16, word8; then the four values.
inline constexpr const char* kFormat = " [{}|{:x}|{}|{}] n={} a={} f={:.2f} z={}";

// Message k: its number in the first value, 1.5 in the low half of the third.
inline emu::FwLogMessage message(uint32_t k, uint64_t commit = kCommit, uint16_t line = 0xffff) {
  emu::FwLogMessage m;
  m.byte0 = 1;
  m.file_index = kFile;
  m.line_index = line == 0xffff ? static_cast<uint16_t>(k % 64) : line;
  m.word8 = 3;
  m.word16 = 2;
  m.git_commit = commit;
  m.values = {k, 0, 0xDEAD00003FC00000ull, ~0ull};
  return m;
}

// The line that message k decodes to, written out by hand from the format.
inline std::string decoded(const std::string& n_hex) {
  return " [1|abc|2|3] n=" + n_hex + " a=0x0 f=1.5000 z=0xffffffffffffffff";
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct FwLogFixture {
  FwLogFixture() : cwd(dir.path()) {
    std::filesystem::create_directory(dir / "log_info");
    std::filesystem::create_directory(dir / "fw_log");  // the live logger makes it; the reader does not
    std::ofstream(dir / "log_info" / "GIT_COMMIT") << "commit abc\n";
    for (const char* name : {"mcp0_lines.txt", "nnp0_lines.txt", "rwcp_lines.txt"}) {
      std::ofstream lines(dir / "log_info" / name);
      for (int k = 0; k < 64; ++k) lines << "1a " << k << kFormat << "\n";
    }
  }

  std::shared_ptr<tvx::wox::zeldevice::IZelIO> io() { return scripted; }

  TempDir dir;
  ScopedCwd cwd;
  std::shared_ptr<emu::EmulatedChip> chip = std::make_shared<emu::EmulatedChip>();
  std::shared_ptr<emu::EmulatedZelIO> emulated = emu::EmulatedZelIO::create(chip);
  std::shared_ptr<ScriptedIO> scripted = std::make_shared<ScriptedIO>(emulated);
};

}  // namespace zel::testing
