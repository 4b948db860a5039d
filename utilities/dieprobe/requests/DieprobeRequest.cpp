/*
 * Gathers one device's raw status and flash identification and renders them as strings in the
 * request's own fields. execute() puts a watcher around the device's I/O and sends its chip
 * accesses through it, because a plain register read has no way to report an error. Failures seen
 * by the watcher or returned by a step are ORed into status and the run carries on. decode() comes
 * last, since it draws on both the chip record and jedec_id, and it leans on small lookup
 * functions that answer unlisted values with a fixed text.
 */
#include "requests/DieprobeRequest.hpp"

#include <fmt/format.h>

#include <map>

#include "Zel2Device.hpp"
#include "io/WatchedZelIO.hpp"
#include "chip/Pvt.hpp"
#include "chip/SlpXspi.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::runner {

namespace {

using zeldevice::zel2device::Zel2Device;
using Handle = std::unique_ptr<std::shared_ptr<zeldevice::IZelIO>>;

// Index 11 is also the last of the 12 bytes decode() passes on, so the byte after the longest
// counted run still lies within them.
constexpr size_t MAX_BANK = 11;
constexpr uint8_t CONTINUATION = 0xFF;

// Built anew on every lookup, as the table is small.
std::map<uint32_t, std::map<uint8_t, std::string>> flash_vendor_names() {
  return {{0, {{0xEF, "Winbond(Nexcom)"}}}, {6, {{0xC2, "Cypress(Ramtron)"}}}};
}

std::string bus_text(const std::shared_ptr<zeldevice::dev_info>& info) {
  if (!info) return fmt::format("{}:{}:{}", 0, 0, 0);
  return fmt::format("{}:{}:{}", info->bus, info->device, info->function);
}

}  // namespace

std::string interface_type_text(int32_t interface_type) {
  switch (interface_type) {
    case 1:
      return "PCIE";
    case 2:
      return "USB";
    case 3:
      return "JTAG";
    default:
      return "UNKNOWN";
  }
}

// States count from 1, hence the shift by one: 1 gives "L1" and 5 gives "L2", while 0 and values
// above 7 miss the table.
std::string power_state_text(uint32_t state) {
  static const char* const names[] = {"L1", "A1", "A2", "A3", "L2", "T1", "T2"};
  if (state >= 1 && state <= 7) return names[state - 1];
  return "NA";
}

// Compares the whole word, so one differing bit, such as 0x10D00 against 0x10D01, already gives
// the fallback.
std::string life_cycle_text(uint32_t word) {
  switch (word) {
    case 0:
      return "BLANK";
    case 0x500:
      return "TESTED";
    case 0x10D01:
      return "PROVISIONED";
    case 0x20010D03:
      return "MISSION";
    case 0x70010DA3:
      return "FRA";
    case 0x7C034DA3:
      return "DECOMISSIONED";
    default:
      return "INVALID";
  }
}

// Six 0xFF bytes and then 0xC2 give bank 6 and "Cypress(Ramtron)"; a leading 0xEF gives bank 0 and
// "Winbond(Nexcom)". An empty vector leaves maker 0, and twelve 0xFF bytes stop at bank 11 with
// maker 0xFF, so both end as "NA".
std::string flash_vendor_text(const std::vector<uint8_t>& jedec) {
  uint32_t bank = 0;
  while (bank < MAX_BANK && bank < jedec.size() && jedec[bank] == CONTINUATION) ++bank;
  const uint8_t maker = bank < jedec.size() ? jedec[bank] : 0;
  const auto names = flash_vendor_names();
  const auto in_bank = names.find(bank);
  if (in_bank == names.end()) return "NA";
  const auto name = in_bank->second.find(maker);
  return name == in_bank->second.end() ? "NA" : name->second;
}

DieprobeRequest::DieprobeRequest(uint64_t request_id, std::shared_ptr<Zel2Device> device)
    : BaseHostRequest(request_id, std::move(device)), jedec_id(JEDEC_BYTES, 0) {}

DieprobeRequest::~DieprobeRequest() = default;

void DieprobeRequest::execute() {
  const auto device = target_as<Zel2Device>();
  if (!device) {
    logger->error("no device in the request");
    return;
  }
  // Watched: the chip-interface reads give 0 for a failed access, which the
  // report would show as the chip's values (firmware 0.0.0).
  const auto watched = std::make_shared<zeldevice::WatchedZelIO>(device->get_io());
  // Each call allocates a new holder that lives until the end of the statement, long enough for
  // the chip call it is passed to. All holders share the one watcher, so failures collect in one
  // place.
  const auto handle_of = [&] { return Handle(new std::shared_ptr<zeldevice::IZelIO>(watched)); };
  const auto failed = [&](const char* what) { return watched->failed(*logger, what); };
  const uint32_t host_interface = zelio_reg_read(handle_of().get(), CHIP_HOST_STATUS) & CHIP_HOST_IF_ENABLED;
  if (failed("reading the host status")) status |= 1;
  // Zeroed first, because decode() runs on it even when the read below fails.
  zel_chip_status record{};
  const int32_t rc = sys_read_chip_status(handle_of().get(), &record);
  if (failed("reading the chip status")) status |= 1;
  logger->info(record.boot_ok == 1 ? "BOOT SUCCESS" : "BOOT FAILED");
  logger->info(host_interface != 0 ? "HIF IS ENABLED" : "HIF ISN'T ENABLED");
  // Codes are negative, so their OR shows that something failed but not what: -2 | -3 is
  // 0xFFFFFFFF.
  status |= static_cast<uint32_t>(rc);
  status |= static_cast<uint32_t>(slp_xspi_read_jedec_id(handle_of().get(), jedec_id.data()));
  // An id that could not be read (no buffer moves through the proxy) names
  // no maker: the report says "NA", nothing made up.
  watched->take_failure();
  for (const uint8_t byte : jedec_id) logger->debug("jedec id read: ", static_cast<unsigned>(byte));
  decode(record);
}

void DieprobeRequest::finalize() {
  if (!target_as<Zel2Device>()) logger->error("no device in the request");
}

// Needs jedec_id at its full size, as its first 12 bytes are copied for the maker lookup.
void DieprobeRequest::decode(const zel_chip_status& record) {
  const uint32_t word = record.chip_id;
  // A word of 0x01000002 becomes "Zel2 A03 ": the top byte and the low byte count from 0, bits 8
  // to 15 pick the letter, and bits 16 to 23 are ignored. The trailing space is part of the text.
  chip_id = "Zel" + fmt::format("{:d} ", ((word >> 24) & 0xFF) + 1) +
            fmt::format("{:c}", static_cast<char>(((word >> 8) & 0xFF) + 0x41)) +
            fmt::format("{:02d} ", (word & 0xFF) + 1);
  const auto device = target_as<Zel2Device>();
  const auto info = device ? device->get_io()->get_device_info() : nullptr;
  bus_id = bus_text(info);
  if_type = interface_type_text(info ? info->interface_type : 0);
  chip_physical_id = fmt::format("{}", record.strap_id);
  pcie_present = fmt::format("{}", record.pcie_present);
  usb_present = fmt::format("{}", record.usb_present);
  ddr_present = fmt::format("{}", record.ddr_present);
  jtag_present = "1";
  sys_frequency = fmt::format("{} MHz", record.sys_clock_mhz);
  neural_processor_frequency = fmt::format("{} MHz", record.nnp_clock_mhz);
  ddr_frequency = fmt::format("{} MHz", record.ddr_clock_mhz);
  control_processor_frequency = fmt::format("{} MHz", record.cp_clock_mhz);
  ddr_size = "NA";
  flash_size = "NA";
  num_flash_images = "NA";
  flash_mfr = flash_vendor_text(
      std::vector<uint8_t>(jedec_id.begin(), jedec_id.begin() + static_cast<std::ptrdiff_t>(JEDEC_READ_BYTES)));
  dev_temp1 = fmt::format("{:.2f} C", pvt_temperature_from_code(record.temperature_code[0]));
  voltage1 = fmt::format("{} V", pvt_voltage_from_code(record.voltage_code[0]));
  last_power_state = power_state_text(record.last_power_state);
  current_power_state = power_state_text(record.current_power_state);
  boot_status = fmt::format("{}", record.boot_ok);
  internal_mem_size = "8 MB";
  life_cycle = life_cycle_text(record.life_cycle);
  chip_part = record.grade == CHIP_INDUSTRIAL ? "INDUSTRIAL" : "COMMERCIAL";
  firmware_version_raw = fmt::format("{:d}", static_cast<int32_t>(record.firmware_version));
  // 0x00010203 reads as 1.2.3 here and as 66051 in the raw field. The first number takes all the
  // upper 16 bits.
  firmware_version = fmt::format("{:d}.{:d}.{:d}", record.firmware_version >> 16, (record.firmware_version >> 8) & 0xFF,
                                 record.firmware_version & 0xFF);
}

}  // namespace tvx::wox::runner
