/*
 * Turns register and buffer calls into commands of the auxiliary board and folds the board's
 * integer status, where 0 is success, into the ZT codes. Buffer reads are built on reg_read, while
 * a buffer write hands the board one contiguous word array. init has to run before any access: it
 * describes the TAP chain, opens the channel and resets the bridge.
 */
#include "io/Zel2JtagIO.hpp"

#include <fmt/format.h>

#include <cstring>
#include <utility>
#include <vector>

#include "conf_mgmnt/ConfigDb.hpp"
#include "io/ZelioTiming.hpp"

namespace tvx::wox::zeldevice {

namespace {

constexpr uint32_t kIrBits = 7;
constexpr uint32_t kDrBits = 32;

// Each call makes a new object, so when init replaces device_info, callers holding the earlier one
// keep it unchanged.
std::shared_ptr<dev_info> jtag_info(uint32_t bus, uint32_t device, uint32_t function) {
  auto info = std::make_shared<dev_info>();
  info->interface_type = INTERFACE_TYPE_JTAG;
  info->bus = bus;
  info->device = device;
  info->function = function;
  return info;
}

}  // namespace

Zel2JtagIO::Zel2JtagIO(std::string instance_name_in, std::shared_ptr<aux::AuxFtdiBoard> board_in)
    : logger(logger::LoggerFactory::make("zel2_jtag_io")),
      instance_name(std::move(instance_name_in)),
      board(std::move(board_in)),
      device_info(jtag_info(0, 0, 0)) {}

zt_status_code Zel2JtagIO::reg_read(uint64_t addr, uint32_t& value, const ContextPtr&) {
  const int32_t status = board->jtag_reg_read(static_cast<uint32_t>(addr), &value);
  return status == 0 ? ZT_SUCCESS : ZT_TENSOR_READ_FAILURE;
}

zt_status_code Zel2JtagIO::reg_write(uint64_t addr, uint32_t value, const ContextPtr&) {
  const int32_t status = board->jtag_zel2_reg_write(static_cast<uint32_t>(addr), value);
  return status == 0 ? ZT_SUCCESS : ZT_TENSOR_WRITE_FAILURE;
}

zt_status_code Zel2JtagIO::buf_read(uint64_t addr, uint8_t* buf, uint64_t size, const ContextPtr& ctx) {
  // Checked before the first access: a size of 6 is refused with buf untouched.
  if (size % 4 != 0) {
    logger->error("buf_read for jtag is expected with word aligned sizes");
    return ZT_TENSOR_READ_FAILURE;
  }
  // A size of 12 reads addr, addr + 4 and addr + 8; a size of 0 reads nothing and succeeds. After
  // a failure the words already read stay in buf.
  for (uint64_t k = 0; k < size / 4; ++k) {
    uint32_t word = 0;
    if (reg_read(addr + 4 * k, word, ctx) != ZT_SUCCESS) return ZT_TENSOR_READ_FAILURE;
    std::memcpy(buf + 4 * k, &word, 4);
  }
  return ZT_SUCCESS;
}

zt_status_code Zel2JtagIO::buf_write(uint64_t addr, const uint8_t* buf, uint64_t size, const ContextPtr&) {
  if (size % 4 != 0) {
    logger->error("buf_write for jtag is expected with word aligned sizes");
    return ZT_TENSOR_WRITE_FAILURE;
  }
  if (size == 0) return ZT_SUCCESS;
  // The board takes the byte count in 32 bits; 4294967296 would be cut to 0 by the cast below.
  if (size > UINT32_MAX) return ZT_TENSOR_WRITE_FAILURE;
  // The caller's bytes need not be word-aligned in memory.
  std::vector<uint32_t> words(size / 4);
  std::memcpy(words.data(), buf, size);
  // The length is passed in bytes, so 8 words go as 32.
  const int32_t status =
      board->jtag_buf_write(static_cast<uint32_t>(addr), words.data(), static_cast<uint32_t>(size));
  return status == 0 ? ZT_SUCCESS : ZT_TENSOR_WRITE_FAILURE;
}

zt_status_code Zel2JtagIO::init() {
  logger->info("Jtag init called");
  const uint32_t taps = conf_mgmnt::ConfigDb::get_uint32("JTAG.NUM_TAPS").value_or(1);
  const uint32_t tap_idx = conf_mgmnt::ConfigDb::get_uint32("JTAG.TAP_IDX").value_or(0);
  logger->debug(fmt::format("Number of taps: {}, tap_idx: {}", taps, tap_idx));
  int32_t refused = board->set_max_taps(taps);
  // The first refusal ends the loop and also skips the choice of the active TAP, so the error line
  // below covers all three steps.
  for (uint32_t i = 0; refused == 0 && i < taps; ++i) refused |= board->set_tap_config(i, kIrBits, kDrBits);
  if (refused == 0) refused = board->set_active_tap(tap_idx);
  if (refused != 0) {
    logger->error(fmt::format("jtag chain set-up refused: {} taps, tap index {}", taps, tap_idx));
    return ZT_INVALID_VALUE;
  }
  board->clear_gpio6();
  board->jtag_init();
  zelio_sleep_ms(1000);
  board->jtag_open();
  if (board->jtag_reset() != 0) {
    logger->error("jtag bridge registers could not be cleared");
    return ZT_INVALID_VALUE;
  }
  // Throws std::bad_weak_ptr when no shared pointer owns this object; by then the chain is already
  // up.
  auto self = shared_from_this();
  self->device_info = jtag_info(get_bus_number(), get_device_number(), get_function_number());
  return ZT_SUCCESS;
}

uint32_t Zel2JtagIO::get_bus_number() {
  logger->warn("Not implemented");
  return 0;
}

uint32_t Zel2JtagIO::get_device_number() {
  logger->warn("Not implemented");
  return 0;
}

std::shared_ptr<void> Zel2JtagIO::record_driver_version() {
  logger->warn("record_driver_version is not implemented");
  return {};
}

}  // namespace tvx::wox::zeldevice
