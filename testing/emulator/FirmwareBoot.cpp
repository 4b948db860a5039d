/*
 * Models booting the chip's firmware by hooking into the chip and the firmware frame. The
 * constructor closes queue 6 and registers every hook: an answered MCP0 boot opens the queue,
 * stopping MCP0 closes it, and writes to the image windows are counted. Handlers for the SBP and
 * MCP control commands keep their words here, and the thermal status read uses the idle words to
 * report an idle chip. This state is guarded by mutex_, which hooks take while the chip's lock may
 * already be held, so code needing both takes the chip's lock first.
 */
#include "FirmwareBoot.hpp"

#include <cstring>

#include "io/ZelioTiming.hpp"

namespace tvx::wox::emulator {

namespace {

constexpr uint64_t kBootStatusReg = map::chip::BOOT_STATUS;
constexpr uint64_t kScratchReg = map::chip::SCRATCH;

// Both ends are inclusive: a base plus 0xFFFFF spans 1 MiB.
struct Window {
  FirmwareRegion region;
  uint64_t first, last;
};
constexpr Window kMemoryWindows[] = {
    {FirmwareRegion::sys_api, map::memory::SYS_API_IMAGE, map::memory::SYS_API_IMAGE + 0xFFFFF},
    {FirmwareRegion::mcp, map::memory::MCP_IMAGE, map::memory::MCP_IMAGE + 0xFFFFF},
    {FirmwareRegion::vpu, map::memory::VPU_IMAGE, map::memory::VPU_IMAGE + 0xFFFFF},
    {FirmwareRegion::nnp_staging, map::memory::NNP_STAGING, map::memory::NNP_STAGING + 0x3FFFF},
};
constexpr Window kRegisterWindows[] = {
    {FirmwareRegion::rwcp_iram, map::memory::RWCP_IRAM, map::memory::RWCP_IRAM + 0x7FFF},
    {FirmwareRegion::rwcp_dram, map::memory::RWCP_DRAM, map::memory::RWCP_DRAM + 0x3FFF},
};

// The offset is in bytes from the start of the record, and memcpy makes the read independent of
// alignment.
uint32_t word_at(const void* record, size_t offset) {
  uint32_t word = 0;
  std::memcpy(&word, static_cast<const uint8_t*>(record) + offset, 4);
  return word;
}

void put_word(FwResponse& rsp, size_t offset, uint32_t word) { rsp.put<uint32_t>(offset, word); }

// Where a thermal command's body says the record lies; none outside external memory.
std::optional<uint64_t> record_address(const FwRequest& req, size_t size) {
  // DDR_END is exclusive, so a record may end exactly there.
  const auto address = req.get<uint64_t>(fw::req::ARG0);
  if (address < map::memory::DDR_FIRST || address + size > map::memory::DDR_END) return std::nullopt;
  return address;
}

}  // namespace

FirmwareBoot::FirmwareBoot(std::shared_ptr<Zel2Chip> chip, FirmwareFrame& frame)
    : chip_(std::move(chip)), frame_(frame) {
  // Requests on queue 6 wait in the FIFO until the MCP runs.
  chip_->hif().set_sink(fw::MCP_QUEUE, nullptr);
  chip_->mcp_boot().on_answered([this] {
    {
      // This lock must end before the queues reopen: requests that waited may run handlers on this
      // thread, and those take mutex_, which is not recursive.
      std::lock_guard<std::mutex> lock(mutex_);
      if (booted_) return;
      booted_ = true;
    }
    // Serving both queues again takes what waited on queue 6.
    frame_.set_firmware_running(false);
    // Switching off first is needed because set_firmware_running returns early when the state does
    // not change; a lone `true` would leave queue 6 without its sink.
    frame_.set_firmware_running(true);
  });
  // MCP0 held in reset or stalled again stops serving queue 6 until it
  // boots again.
  chip_->proc().on_stopped([this](uint32_t proc_id) {
    if (proc_id != map::proc::MCP0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Clearing booted_ lets the next answered boot open the queue again; a stop before any boot
    // has nothing to undo.
    if (!booted_) return;
    booted_ = false;
    chip_->hif().set_sink(fw::MCP_QUEUE, nullptr);
  });
  for (const auto& window : kMemoryWindows) {
    chip_->on_memory_write(window.first, window.last, [this, region = window.region](uint64_t addr, uint64_t size) {
      on_image(region, addr, size);
    });
  }
  for (const auto& window : kRegisterWindows) {
    chip_->on_write(window.first, window.last, [this, region = window.region](uint64_t, uint32_t, uint32_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      written_[region] += 4;
    });
  }
  const uint64_t queue6 = map::hif::req_port(fw::MCP_QUEUE);
  // A write anywhere in the queue's port block restarts the idle time, even one that does not
  // complete a request.
  chip_->on_write(queue6, queue6 + map::hif::PORT_STRIDE - 1, [this](uint64_t, uint32_t, uint32_t) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_request_ = zeldevice::io::zelio_clock().now();
  });
  chip_->on_read(ThermalModel::STATUS, [this](uint64_t, uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // idle_ holds the feature word and the idle time in milliseconds. Once quiet for that long,
    // bits 8 to 11 of the value read become 1 and the rest stay: 0x325 reads as 0x125.
    if (idle_[0] != 1) return value;
    const auto quiet = zeldevice::io::zelio_clock().now() - last_request_;
    if (quiet < std::chrono::milliseconds(idle_[1])) return value;
    return (value & ~0xF00u) | 0x100u;
  });
  // The override acts when the host writes the word, replacing what was just stored; setting the
  // knob alone leaves memory as it is until the next write.
  chip_->on_memory_write(kDdrCheckAddress, kDdrCheckAddress + 3, [this](uint64_t, uint64_t) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ddr_override_) chip_->poke_memory(kDdrCheckAddress, reinterpret_cast<const uint8_t*>(&ddr_word_), 4);
  });

  // The SBP copies the record to or from where the request's body says.
  frame_.set_handler(fw::SBP_GET_THERM_THRES, [this](Zel2Chip& c, uint32_t, const FwRequest& req, FwResponse& rsp) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto address = record_address(req, thermal_.size() * 4);
    if (!address) {
      put_word(rsp, fw::rsp::COMMAND_STATUS, 0);
      return true;
    }
    c.poke_memory(*address, reinterpret_cast<const uint8_t*>(thermal_.data()), thermal_.size() * 4);
    return true;
  });
  frame_.set_handler(fw::SBP_SET_THERM_THRES, [this](Zel2Chip& c, uint32_t, const FwRequest& req, FwResponse& rsp) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto address = record_address(req, thermal_.size() * 4);
    if (!address) {
      put_word(rsp, fw::rsp::COMMAND_STATUS, 0);
      return true;
    }
    // The host's record replaces the stored one, so a later SBP_GET_THERM_THRES returns it.
    c.peek_memory(*address, reinterpret_cast<uint8_t*>(thermal_.data()), thermal_.size() * 4);
    return true;
  });
  frame_.set_handler(fw::SBP_SOFT_RESET, [](Zel2Chip& c, uint32_t, const FwRequest&, FwResponse& rsp) {
    if (word_at(&rsp, 16) == fw::POSITIVE && rsp.status == fw::HEADER_POSITIVE) {
      const uint32_t status = c.peek(kBootStatusReg);
      // The top byte counts soft resets and wraps without touching the lower 24 bits: 0x02001234
      // becomes 0x03001234, and 0xFF001234 becomes 0x00001234.
      c.poke(kBootStatusReg, (status & 0x00FFFFFFu) | (((status >> 24) + 1) & 0xFF) << 24);
    }
    return true;
  });
  frame_.set_handler(fw::MCP_SET_THROTTLE, [this](Zel2Chip&, uint32_t, const FwRequest& req, FwResponse&) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < 6; ++i) throttle_[i] = word_at(&req, 16 + 4 * i);
    return true;
  });
  frame_.set_handler(fw::MCP_GET_THROTTLE, [this](Zel2Chip&, uint32_t, const FwRequest&, FwResponse& rsp) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The words start at byte 20, against 16 in the set request, which leaves the answer's word at
    // 16 as the frame filled it.
    for (size_t i = 0; i < 6; ++i) put_word(rsp, 20 + 4 * i, throttle_[i]);
    return true;
  });
  frame_.set_handler(fw::MCP_DYN_PWR_STATE, [this](Zel2Chip&, uint32_t, const FwRequest& req, FwResponse&) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_ = {word_at(&req, 16), word_at(&req, 20)};
    return true;
  });
}

void FirmwareBoot::on_image(FirmwareRegion region, uint64_t addr, uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  written_[region] += size;
  // One-shot: the first non-empty write after arming gets its first byte inverted, for example
  // 0x5A to 0xA5, so the value read back is sure to differ.
  if (corrupt_[region] && size > 0) {
    corrupt_[region] = false;
    uint8_t byte = 0;
    chip_->peek_memory(addr, &byte, 1);
    byte ^= 0xFF;
    chip_->poke_memory(addr, &byte, 1);
  }
}

uint64_t FirmwareBoot::bytes_written(FirmwareRegion region) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = written_.find(region);
  return it == written_.end() ? 0 : it->second;
}

bool FirmwareBoot::mcp_booted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return booted_;
}

void FirmwareBoot::power_loss(ModelFirmware* models) {
  {
    // Chip lock first, the same order as in the hooks; the reverse could deadlock with a host
    // access. The byte counts and the thermal, throttle and idle words survive the power loss.
    std::lock_guard<ChipMutex> chip_lock(chip_->mutex());
    std::lock_guard<std::mutex> lock(mutex_);
    booted_ = false;
    chip_->poke(kScratchReg, 0);
    chip_->forget_memory();
    chip_->hif().set_sink(fw::MCP_QUEUE, nullptr);
  }
  // Runs after both locks are released, so locks taken by the model firmware do not nest inside
  // them.
  if (models) models->forget_models();
}

void FirmwareBoot::corrupt_next_image(FirmwareRegion region) {
  std::lock_guard<std::mutex> lock(mutex_);
  corrupt_[region] = true;
}

void FirmwareBoot::set_ddr_check_word(uint32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  ddr_override_ = true;
  ddr_word_ = value;
}

void FirmwareBoot::set_thermal_record(const std::vector<uint32_t>& words) {
  std::lock_guard<std::mutex> lock(mutex_);
  thermal_ = words;
  // Pads a short record with zeros and cuts a long one, because the handlers take the 72 bytes
  // they copy from this size.
  thermal_.resize(18, 0);
}

std::vector<uint32_t> FirmwareBoot::thermal_record() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thermal_;
}

std::vector<uint32_t> FirmwareBoot::throttle_words() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return throttle_;
}

// Returns a copy made under the lock, so a later command does not change what the caller holds.
std::vector<uint32_t> FirmwareBoot::idle_time_words() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_;
}

}  // namespace tvx::wox::emulator
