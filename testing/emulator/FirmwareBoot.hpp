#pragma once
// The emulated chip's firmware as the host boots it: queue 6 answers only
// once MCP0 has been released to run, has taken (1, 0) from mailbox 16 and
// has posted its two words to mailbox 0, and only while MCP0 runs on (held
// in reset or stalled again, it is silent until it boots again); the images the host writes are
// recorded; the SBP and MCP control commands answer as the firmware would.
// Knobs make the boot or a command fail the ways a real chip does.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ChipMap.hpp"
#include "FirmwareFrame.hpp"
#include "ModelFirmware.hpp"
#include "Zel2Chip.hpp"

namespace tvx::wox::emulator {

enum class FirmwareRegion { sys_api, mcp, vpu, nnp_staging, rwcp_iram, rwcp_dram };

class FirmwareBoot {
 public:
  static constexpr uint64_t kThermalRecordAddress = map::memory::THERMAL_RECORD;
  static constexpr uint64_t kDdrCheckAddress = map::memory::DDR_CHECK;

  // Holds queue 6 until MCP0 has booted; `frame` must outlive this object.
  FirmwareBoot(std::shared_ptr<Zel2Chip> chip, FirmwareFrame& frame);

  // Bytes written to each region since construction (RWCP: register words × 4).
  uint64_t bytes_written(FirmwareRegion region) const;
  bool mcp_booted() const;

  // Knobs.
  // The chip loses its power and comes back: the scratch register and device
  // memory read 0, the firmware stops (queue 6 is silent until MCP0 boots
  // again) and `models`, when given, forgets what was loaded.
  void power_loss(ModelFirmware* models = nullptr);
  // The next image written to `region` reads back with one byte changed.
  void corrupt_next_image(FirmwareRegion region);
  // The DDR check word reads back as `value`.
  void set_ddr_check_word(uint32_t value);
  // The 72-byte record SBP_GET_THERM_THRES writes (18 words).
  void set_thermal_record(const std::vector<uint32_t>& words);
  std::vector<uint32_t> thermal_record() const;
  // What the MCP stores from MCP_INFER_SET_THROT (six words) and MCP_DYN_PWR_STATE (feature, idle time).
  std::vector<uint32_t> throttle_words() const;
  std::vector<uint32_t> idle_time_words() const;
  // Once MCP_DYN_PWR_STATE turned the feature on, the chip reports the idle
  // power state (thermal field 1, state 3) when no request reached queue 6
  // for the idle time, on the access layer's clock.

 private:
  void on_image(FirmwareRegion region, uint64_t addr, uint64_t size);

  std::shared_ptr<Zel2Chip> chip_;
  FirmwareFrame& frame_;
  mutable std::mutex mutex_;
  std::map<FirmwareRegion, uint64_t> written_;
  std::map<FirmwareRegion, bool> corrupt_;
  bool booted_ = false;
  std::vector<uint32_t> thermal_ = std::vector<uint32_t>(18, 0);
  std::vector<uint32_t> throttle_ = std::vector<uint32_t>(6, 0);
  std::vector<uint32_t> idle_ = std::vector<uint32_t>(2, 0);
  bool ddr_override_ = false;
  std::chrono::nanoseconds last_request_{0};
  uint32_t ddr_word_ = 0;
};

}  // namespace tvx::wox::emulator
