/*
 * Stands in for the PCIe link between a host backend and the emulated chip. seams() hands out
 * regions whose accesses become chip reads and writes, and a DMA node that shares the model's host
 * buffer and registrations. A transfer begins in on_command, when the host writes a channel's
 * command register, and ends in complete(), reached at once or through later status reads. The DMA
 * hooks run under the chip's lock; node_mutex_ guards the registrations and recorded commands.
 */
#include "PcieModel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "ChipMap.hpp"

namespace tvx::wox::emulator {

namespace pcie = map::pcie;
using zeldevice::io::IDmaBuffer;
using zeldevice::io::IDmaNode;
using zeldevice::io::IMmioRegion;

namespace {

// A BAR whose offsets land at chip address base() + offset.
class ChipRegion final : public IMmioRegion {
 public:
  ChipRegion(EmulatedChip& chip, uint64_t size, std::function<uint64_t()> base)
      : chip_(chip), size_(size), base_(std::move(base)) {}
  uint64_t size() const override { return size_; }
  uint32_t read32(uint64_t offset) override { return chip_.read32(base_() + offset); }
  void write32(uint64_t offset, uint32_t value) override { chip_.write32(base_() + offset, value); }
  void read_bytes(uint64_t offset, uint8_t* buf, uint64_t size) override {
    chip_.read_buffer(base_() + offset, buf, size);
  }
  void write_bytes(uint64_t offset, const uint8_t* buf, uint64_t size) override {
    chip_.write_buffer(base_() + offset, buf, size);
  }
  const void* address() const override { return this; }

 private:
  EmulatedChip& chip_;
  uint64_t size_;
  std::function<uint64_t()> base_;
};

// Borrows the model's DMA memory and frees nothing, so it must not be used once the model is gone.
class HostBuffer final : public IDmaBuffer {
 public:
  HostBuffer(uint8_t* data, uint64_t size) : data_(data), size_(size) {}
  uint8_t* data() override { return data_; }
  uint64_t size() const override { return size_; }

 private:
  uint8_t* data_;
  uint64_t size_;
};

// The proc link of an eventfd reads anon_inode:[eventfd]. A number that is no open descriptor
// makes readlink fail and gives false. readlink writes no terminator; the zeroed array and the
// byte held back supply it.
bool is_eventfd(int fd) {
  char target[64] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 && std::strstr(target, "eventfd") != nullptr;
}

// A file whose size cannot be read counts as empty, and map_region gives no region for either.
uint64_t size_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace

// The uio node: a real descriptor of the tree's "uiodma" file, with the
// driver's behaviour behind it.
class PcieModel::Node final : public IDmaNode {
 public:
  Node(PcieModel& model, int fd) : model_(model), alive_(model.alive_), fd_(fd) {}
  // The driver forgets the registrations made through a descriptor when it
  // closes (a backend may outlive the model in a test's teardown).
  ~Node() override {
    // The weak pointer expires with the model, whose destructor closes the duplicates itself;
    // without this test a late node would lock a destroyed mutex.
    if (alive_.lock()) model_.drop_registrations(this);
  }
  int fd() const override { return fd_.get(); }
  bool read_word(int32_t& value) override {
    value = model_.config_.cache_management;
    return true;
  }
  bool write_word(int32_t value) override {
    model_.node_write(this, value);
    return true;
  }
  std::unique_ptr<IDmaBuffer> map(uint64_t, uint64_t length) override {
    // A granted mapping covers the whole buffer: with the default 0x400000 bytes, a request for
    // 0x200000 gets a buffer whose size() is 0x400000.
    if (model_.refuse_map_ || length > model_.dma_memory_.size()) return nullptr;
    return std::make_unique<HostBuffer>(model_.dma_memory_.data(), model_.dma_memory_.size());
  }

 private:
  PcieModel& model_;
  std::weak_ptr<void> alive_;
  utils::UniqueFd fd_;
};

PcieModel::PcieModel(EmulatedChip& chip, const PcieModelConfig& config)
    : chip_(chip), config_(config), dma_memory_(config.dma_buffer_size) {
  for (uint32_t n = 0; n < pcie::NUM_DMA_CHANNELS; ++n) {
    const uint64_t channel = pcie::dma_channel(n);
    chip_.on_write(channel + pcie::DMA_COMMAND, [this, n](uint64_t, uint32_t, uint32_t value) { on_command(n, value); });
    chip_.on_read(channel + pcie::DMA_STATUS, [this, n](uint64_t, uint32_t value) { return on_status_read(n, value); });
  }
}

PcieModel::~PcieModel() {
  for (const auto& r : registrations_) ::close(r.fd);
}

zeldevice::io::PcieSeams PcieModel::seams() {
  zeldevice::io::PcieSeams seams;
  seams.map_region = [this](const std::filesystem::path& path) -> std::unique_ptr<IMmioRegion> {
    if (!std::filesystem::exists(path)) return nullptr;
    const uint64_t size = size_of(path);
    if (size == 0) return nullptr;
    const auto name = path.filename().string();
    if (name == "resource0") return std::make_unique<ChipRegion>(chip_, size, [] { return pcie::APP_BASE; });
    // BARs 2 and 4 land where translation windows 2 and 4 of set 0 point, as
    // the backend programs them; an unprogrammed window points at address 0.
    // The target is read on every access: from the registers' cells, without the chip's lock.
    const auto window_target = [this](uint32_t window) {
      const uint64_t region = pcie::region(window, 0);
      const std::atomic<uint32_t>* lo = &chip_.register_cell(region + pcie::REGION_TARGET_LO);
      const std::atomic<uint32_t>* hi = &chip_.register_cell(region + pcie::REGION_TARGET_HI);
      return [lo, hi] {
        // With 0x80000000 in the low register and 1 in the high one, offset 0x10 of the BAR
        // reaches chip address 0x180000010.
        return uint64_t{lo->load(std::memory_order_acquire)} | (uint64_t{hi->load(std::memory_order_acquire)} << 32);
      };
    };
    if (name == "resource2") return std::make_unique<ChipRegion>(chip_, size, window_target(pcie::REGISTER_WINDOW));
    if (name == "resource4") return std::make_unique<ChipRegion>(chip_, size, window_target(pcie::MEMORY_WINDOW));
    return nullptr;
  };
  seams.open_dma_node = [this](const std::filesystem::path& path) -> std::unique_ptr<IDmaNode> {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<Node>(*this, fd);
  };
  return seams;
}

void PcieModel::node_write(const void* node, int32_t value) {
  std::lock_guard<std::mutex> lock(node_mutex_);
  if (value >= 0 && is_eventfd(value)) {
    // The duplicate keeps the eventfd signalable after the caller closes its own descriptor. If
    // duplicating fails, the word is neither registered nor recorded as a command. An eventfd
    // written twice is held twice and signalled twice per MSI.
    const int held = ::fcntl(value, F_DUPFD_CLOEXEC, 0);
    if (held >= 0) registrations_.push_back({node, held});
    return;
  }
  commands_.push_back(value);
}

void PcieModel::drop_registrations(const void* node) {
  std::lock_guard<std::mutex> lock(node_mutex_);
  for (auto it = registrations_.begin(); it != registrations_.end();) {
    if (it->node == node) {
      ::close(it->fd);
      it = registrations_.erase(it);
    } else {
      ++it;
    }
  }
}

void PcieModel::raise_msi() {
  std::lock_guard<std::mutex> lock(node_mutex_);
  const uint64_t one = 1;
  for (const auto& r : registrations_) {
    // An eventfd adds the 8-byte value to its counter, so signals raised before the host reads add
    // up. Writing under the lock keeps drop_registrations from closing the descriptor meanwhile.
    [[maybe_unused]] const ssize_t n = ::write(r.fd, &one, sizeof one);
  }
}

void PcieModel::deliver_msi_for(InterruptModel& interrupts) {
  interrupts.on_interrupt([this](uint32_t, uint32_t) { raise_msi(); });
}

size_t PcieModel::msi_registrations() const {
  std::lock_guard<std::mutex> lock(node_mutex_);
  return registrations_.size();
}

std::vector<int32_t> PcieModel::node_commands() const {
  std::lock_guard<std::mutex> lock(node_mutex_);
  return commands_;
}

void PcieModel::on_command(uint32_t channel, uint32_t value) {
  const uint64_t status = pcie::dma_channel(channel) + pcie::DMA_STATUS;
  // Only the low byte decides whether a write starts a transfer; other commands leave the status
  // and any pending transfer as they are.
  if ((value & 0xFF) != pcie::DMA_START && (value & 0xFF) != pcie::DMA_SGT_START) return;
  starts_[channel].fetch_add(1);
  // Clears the result of the previous transfer, which a polling host would otherwise take for this
  // one's.
  chip_.poke(status, 0);
  pending_[channel] = 0;
  if (never_done_) return;
  if (delay_reads_ > 0) {
    // The extra one stands for the read that finishes: with a delay of 2 the count starts at 3,
    // two reads find the channel busy, and the third completes it. The bytes move only then, using
    // the channel's registers as they are at that read.
    pending_[channel] = delay_reads_ + 1;
    return;
  }
  complete(channel);
}

// The transfer ends once its status has been read busy the knob's number of times.
uint32_t PcieModel::on_status_read(uint32_t channel, uint32_t value) {
  if (pending_[channel] == 0) return value;
  if (pending_[channel] > 1) {
    --pending_[channel];
    return value;
  }
  pending_[channel] = 0;
  complete(channel);
  // The value passed in was taken before complete() changed the status, so the register is read
  // again.
  return chip_.peek(pcie::dma_channel(channel) + pcie::DMA_STATUS);
}

bool PcieModel::host_range(uint64_t addr, uint64_t size) const {
  // Testing the lower bound first keeps the unsigned difference from wrapping. With the default
  // configuration, 0x1000 bytes at 0x1237FF000 end exactly at the buffer's end and pass; one byte
  // more is refused.
  return addr >= config_.dma_bus_address && addr - config_.dma_bus_address + size <= dma_memory_.size();
}

void PcieModel::complete(uint32_t channel) {
  const uint64_t r = pcie::dma_channel(channel);
  const uint64_t status = r + pcie::DMA_STATUS;
  if (dma_error_) {
    chip_.poke(status, pcie::DMA_ERROR);
    return;
  }
  const uint32_t sel_a = chip_.peek(r + pcie::DMA_SELECTOR_A);
  const uint32_t sel_b = chip_.peek(r + pcie::DMA_SELECTOR_B);
  const uint64_t first = chip_.peek(r + pcie::DMA_FIRST_LO) | (uint64_t{chip_.peek(r + pcie::DMA_FIRST_HI)} << 32);
  const uint64_t second = chip_.peek(r + pcie::DMA_SECOND_LO) | (uint64_t{chip_.peek(r + pcie::DMA_SECOND_HI)} << 32);
  const uint32_t length = chip_.peek(r + pcie::DMA_LENGTH);
  // The first address is on the side selector B names, the second on selector A's.
  const bool from_host = sel_b == pcie::DMA_SIDE_HOST;
  const bool to_host = sel_a == pcie::DMA_SIDE_HOST;
  // Both ends are checked before a byte moves, so a refused transfer changes no memory.
  if ((from_host && !host_range(first, length)) || (to_host && !host_range(second, length))) {
    chip_.poke(status, pcie::DMA_ERROR);  // outside the DMA buffer: the link would fault
    return;
  }
  const auto host = [this](uint64_t bus) { return dma_memory_.data() + (bus - config_.dma_bus_address); };
  if (from_host && !to_host) {
    chip_.poke_memory(second, host(first), length);
  } else if (!from_host && to_host) {
    chip_.peek_memory(first, host(second), length);
  } else if (from_host) {
    // Both ranges lie in the same buffer and may overlap, which memcpy does not allow.
    std::memmove(host(second), host(first), length);
  } else {
    std::vector<uint8_t> data(length);
    chip_.peek_memory(first, data.data(), length);
    chip_.poke_memory(second, data.data(), length);
  }
  // Set after the copy, so a host that reads done finds the bytes in place.
  chip_.poke(status, pcie::DMA_DONE);
}

}  // namespace tvx::wox::emulator
