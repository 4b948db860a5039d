#pragma once
// The firmware's own log on the emulated chip. Once the host has set a
// processor's log context (SBP_SET_LOG_CFG: the DDR ring, its capacity and
// level), that processor logs: its L2 ring (64 messages in its 4 KiB of the
// L2 log area) takes every message, its DDR ring those at or above the
// configured level. The SBP logs each log context it sets and each request
// it answers, MCP0 each request it answers and NNP0 each inference it runs.
//
// The messages name lines of this firmware's build; write_log_information()
// writes that build's log information (GIT_COMMIT and one lines file per
// processor kind), which a host needs to turn the messages into text.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "FirmwareFrame.hpp"
#include "FwLogWriter.hpp"
#include "Zel2Chip.hpp"

namespace tvx::wox::emulator {

class FirmwareLog {
 public:
  static constexpr uint64_t kBuildCommit = 0x2e3a11c07;
  static constexpr uint32_t kProcessors = 14;
  static constexpr uint32_t kL2PerProc = 0x1000;
  static constexpr uint32_t kL2Limit = kL2PerProc / 64;
  // Level codes as the host sends them; a message goes to the DDR ring when
  // its code is at most the configured one.
  static constexpr uint8_t kError = 3;
  static constexpr uint8_t kInfo = 5;

  explicit FirmwareLog(std::shared_ptr<Zel2Chip> chip);
  FirmwareLog(const FirmwareLog&) = delete;
  FirmwareLog& operator=(const FirmwareLog&) = delete;

  // Makes SBP_SET_LOG_CFG the frame's effect and follows every answer.
  void install(FirmwareFrame& frame);

  // Messages processor `proc` has written since its context was set.
  uint32_t written(uint32_t proc) const;

  // The build's log information in `dir` (made when missing).
  static void write_log_information(const std::filesystem::path& dir);

 private:
  struct Rings {
    std::unique_ptr<FwLogWriter> l2;
    std::unique_ptr<FwLogWriter> ddr;
    uint32_t ddr_level = 0;
    uint32_t written = 0;
  };

  bool configure(const FwRequest& req, FwResponse& rsp);
  void answered(uint32_t qid, const FwRequest& req, const FwResponse& rsp);
  void write(uint32_t proc, uint8_t level, uint32_t file_index, uint16_t line, const std::array<uint64_t, 4>& values);

  std::shared_ptr<Zel2Chip> chip_;
  mutable std::mutex mutex_;
  std::array<Rings, kProcessors> rings_;
};

}  // namespace tvx::wox::emulator
