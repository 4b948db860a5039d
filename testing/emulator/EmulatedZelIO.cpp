/*
 * Answers register and buffer accesses from an emulated chip, letting tests make chosen ones fail.
 * The four access methods first use up the one-shot failure; register accesses then check the
 * failure armed for their address, and what passes goes on to the chip. The device record is
 * filled by init from the strap, the chip id and the clocks, and changes to it are made under
 * info_mutex_, which is not held during a chip access.
 */
#include "EmulatedZelIO.hpp"

#include "CarModel.hpp"
#include "ChipMap.hpp"

namespace tvx::wox::emulator {

namespace chipregs = map::chip;
namespace car = map::car;

std::shared_ptr<EmulatedZelIO> EmulatedZelIO::create(std::shared_ptr<EmulatedChip> chip, std::string name,
                                                     int32_t interface_type) {
  return std::shared_ptr<EmulatedZelIO>(new EmulatedZelIO(std::move(chip), std::move(name), interface_type));
}

EmulatedZelIO::EmulatedZelIO(std::shared_ptr<EmulatedChip> chip, std::string name, int32_t interface_type)
    : chip_(std::move(chip)), name_(std::move(name)), info_(std::make_shared<zeldevice::dev_info>()) {
  info_->interface_type = interface_type;
}

// The exchange reads and clears the knob in one step, so of several threads accessing at once just
// one gets the failure.
zt_status_code EmulatedZelIO::take_failure() { return static_cast<zt_status_code>(fail_next_.exchange(ZT_SUCCESS)); }

zt_status_code EmulatedZelIO::reg_read(uint64_t addr, uint32_t& value, const zeldevice::ContextPtr&) {
  if (const auto failure = take_failure(); failure != ZT_SUCCESS) return failure;
  // The status is tested first because the address starts at 0: with the knob off, a read of
  // address 0 must still reach the chip.
  if (const auto failure = failing_read_status_.load(); failure != ZT_SUCCESS && failing_read_addr_.load() == addr)
    return static_cast<zt_status_code>(failure);
  value = chip_->read32(addr);
  return ZT_SUCCESS;
}

zt_status_code EmulatedZelIO::reg_write(uint64_t addr, uint32_t value, const zeldevice::ContextPtr&) {
  if (const auto failure = take_failure(); failure != ZT_SUCCESS) return failure;
  // The countdown comes last in the condition, so other addresses do not use it up. With `after`
  // 2, fetch_sub returns 2 and 1 for the writes let through, then 0 and below for the failing
  // ones.
  if (const auto failure = failing_write_status_.load();
      failure != ZT_SUCCESS && failing_write_addr_.load() == addr && writes_before_failing_.fetch_sub(1) <= 0) {
    return static_cast<zt_status_code>(failure);
  }
  chip_->write32(addr, value);
  return ZT_SUCCESS;
}

zt_status_code EmulatedZelIO::buf_read(uint64_t addr, uint8_t* buf, uint64_t size, const zeldevice::ContextPtr&) {
  if (const auto failure = take_failure(); failure != ZT_SUCCESS) return failure;
  chip_->read_buffer(addr, buf, size);
  return ZT_SUCCESS;
}

zt_status_code EmulatedZelIO::buf_write(uint64_t addr, const uint8_t* buf, uint64_t size,
                                        const zeldevice::ContextPtr&) {
  if (const auto failure = take_failure(); failure != ZT_SUCCESS) return failure;
  chip_->write_buffer(addr, buf, size);
  return ZT_SUCCESS;
}

// Callers share the record itself, so what init stores later shows up in it too.
std::shared_ptr<zeldevice::dev_info> EmulatedZelIO::get_device_info() {
  std::lock_guard<std::mutex> lock(info_mutex_);
  return info_;
}

void EmulatedZelIO::fail_reads_of(uint64_t addr, zt_status_code status) {
  failing_read_addr_.store(addr);
  failing_read_status_.store(status);
}

// The status is stored last: a write that sees the knob armed also sees its address and count.
void EmulatedZelIO::fail_writes_of(uint64_t addr, uint32_t after, zt_status_code status) {
  failing_write_addr_.store(addr);
  writes_before_failing_.store(after);
  failing_write_status_.store(status);
}

void EmulatedZelIO::set_interface_type(int32_t type) {
  std::lock_guard<std::mutex> lock(info_mutex_);
  info_->interface_type = type;
}

zt_status_code EmulatedZelIO::init_read_strap_id_from_dev() {
  const uint32_t strap = reg_read(chipregs::STRAP, zeldevice::ContextPtr{});
  std::lock_guard<std::mutex> lock(info_mutex_);
  info_->strap_id = static_cast<int32_t>(chipregs::STRAP_ID.get(strap));
  return ZT_SUCCESS;
}

zt_status_code EmulatedZelIO::init() {
  ++init_calls_;
  init_read_strap_id_from_dev();
  // What a backend's initialisation learns from the chip: its id and clocks.
  const uint32_t chip_id = reg_read(chipregs::CHIP_ID, zeldevice::ContextPtr{});
  uint32_t clocks[car::NUM_CLOCKS] = {};
  {
    // One hold of the chip's lock over the loop keeps the clocks a single snapshot. It ends before
    // info_mutex_ is taken, so the two locks do not nest here.
    std::lock_guard<ChipMutex> chip_lock(chip_->mutex());
    for (uint32_t i = 0; i < car::NUM_CLOCKS; ++i) clocks[i] = CarModel::clock_mhz(*chip_, i);
  }
  std::lock_guard<std::mutex> lock(info_mutex_);
  info_->chip_id = chip_id;
  info_->ep_core_clk = clocks[car::CLOCK_SYS];
  info_->ep_sbp_clk = clocks[car::CLOCK_SBP];
  info_->ep_nnp_clk = clocks[car::CLOCK_NNP];
  info_->ep_ddr_clk = clocks[car::CLOCK_DDR];
  return ZT_SUCCESS;
}

}  // namespace tvx::wox::emulator
