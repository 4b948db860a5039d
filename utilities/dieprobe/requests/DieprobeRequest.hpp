#pragma once
// The chip-information request: reads the status registers the boot firmware
// fills, the chip identification, the clock tree, the sensors' codes, the
// life-cycle word and the serial flash's identification of one Zel-2 device
// straight through its register bridge, and turns them into the report's
// texts. `status` is the OR of the steps' codes; 0 when all succeeded.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chip/ChipStatus.hpp"
#include "requests/BaseHostRequest.hpp"
#include "requests/IResponse.hpp"

namespace tvx::wox::zeldevice::zel2device {
class Zel2Device;
}

namespace tvx::wox::runner {

class DieprobeResponse final : public IResponse {
 public:
  int32_t get_status() override { return status; }
  std::string get_name() override { return "DieprobeResponse"; }
  int32_t status = 0;
};

class DieprobeRequest final : public BaseHostRequest {
 public:
  static constexpr size_t JEDEC_BYTES = 32;
  static constexpr size_t JEDEC_READ_BYTES = 12;

  DieprobeRequest(uint64_t request_id, std::shared_ptr<zeldevice::zel2device::Zel2Device> device);
  ~DieprobeRequest();

  void prepare() override {}
  void execute() override;
  void finalize() override;

  void decode(const zel_chip_status& record);

  std::vector<uint8_t> jedec_id;
  uint32_t status = 0;
  std::string chip_id;
  std::string bus_id;
  std::string if_type;
  std::string chip_physical_id;
  std::string pcie_present;
  std::string usb_present;
  std::string ddr_present;
  std::string jtag_present;
  std::string sys_frequency;
  std::string neural_processor_frequency;
  std::string ddr_frequency;
  std::string control_processor_frequency;
  std::string ddr_mfr;
  std::string ddr_size;
  std::string flash_mfr;
  std::string flash_size;
  std::string num_flash_images;
  std::string dev_temp1;
  std::string dev_temp2;
  std::string dev_temp3;
  std::string voltage1;
  std::string last_power_state;
  std::string current_power_state;
  std::string voltage2;
  std::string voltage3;
  std::string boot_status;
  std::string internal_mem_size;
  std::string life_cycle;
  std::string chip_part;
  std::string firmware_version_raw;
  std::string firmware_version;
  DieprobeResponse response;
};

// Decode tables of the report, each with its fallback text.
std::string interface_type_text(int32_t interface_type);  // "UNKNOWN"
std::string power_state_text(uint32_t state);             // "NA"
std::string life_cycle_text(uint32_t word);               // "INVALID"
// On the first 12 identification bytes: the bank is the count of leading
// 0xFF bytes (at most 11), the maker the first other byte. "NA" when unknown.
std::string flash_vendor_text(const std::vector<uint8_t>& jedec);

}  // namespace tvx::wox::runner
