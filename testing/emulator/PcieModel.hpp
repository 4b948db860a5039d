#pragma once
// The PCIe side of the emulated chip as the host reaches it: the regions
// behind BAR 0 (the controller block at 0x1001C000), BAR 2 (registers from
// 0x10000000) and BAR 4 (chip memory at translation window 4 of set 0); the
// DMA engine, which copies between the host's DMA buffer (by bus address)
// and chip memory; and the uio DMA node with its MSI eventfd registrations.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "EmulatedChip.hpp"
#include "InterruptModel.hpp"
#include "io/PcieSeams.hpp"

namespace tvx::wox::emulator {

struct PcieModelConfig {
  uint64_t dma_bus_address = 0x123400000;
  uint64_t dma_buffer_size = 2 * 0x200000;
  int32_t cache_management = 0;
};

class PcieModel {
 public:
  // Installs the DMA engine's hooks on `chip`, which must outlive the model.
  explicit PcieModel(EmulatedChip& chip, const PcieModelConfig& config = {});
  ~PcieModel();
  PcieModel(const PcieModel&) = delete;
  PcieModel& operator=(const PcieModel&) = delete;

  // Seams that map "resource0/2/4" onto the chip and open "uiodma" as this
  // model's node. The files must exist (as on a real tree); the region's size
  // is the file's.
  zeldevice::io::PcieSeams seams();

  // Knobs of the DMA engine: started channels end with the error bit; never
  // finish; or read busy this many status reads before finishing (0: done
  // as started).
  void set_dma_error(bool on) { dma_error_ = on; }
  void set_dma_never_done(bool on) { never_done_ = on; }
  void set_dma_delay_reads(uint32_t reads) { delay_reads_ = reads; }
  uint32_t dma_starts(uint32_t channel) const { return starts_[channel].load(); }
  // The node refuses the mapping of the DMA buffer.
  void set_refuse_map(bool on) { refuse_map_ = on; }

  // Host memory that the engine reaches by bus address.
  uint8_t* dma_memory() { return dma_memory_.data(); }
  uint64_t dma_bus_address() const { return config_.dma_bus_address; }

  // Signals every registered eventfd once (the chip's MSI).
  void raise_msi();
  // Every interrupt the chip delivers to the host becomes an MSI.
  void deliver_msi_for(InterruptModel& interrupts);
  // Live registrations: those of nodes still open.
  size_t msi_registrations() const;
  // Words written to the node that were not eventfd registrations (cache commands).
  std::vector<int32_t> node_commands() const;

 private:
  class Node;
  void on_command(uint32_t channel, uint32_t value);
  uint32_t on_status_read(uint32_t channel, uint32_t value);
  void complete(uint32_t channel);
  bool host_range(uint64_t addr, uint64_t size) const;
  void node_write(const void* node, int32_t value);
  void drop_registrations(const void* node);

  EmulatedChip& chip_;
  const PcieModelConfig config_;
  std::vector<uint8_t> dma_memory_;
  std::atomic<bool> dma_error_{false};
  std::atomic<bool> never_done_{false};
  std::atomic<uint32_t> delay_reads_{1};
  std::atomic<bool> refuse_map_{false};
  std::atomic<uint32_t> starts_[4] = {};
  // Guarded by the chip's lock (hooks run under it).
  uint32_t pending_[4] = {};
  mutable std::mutex node_mutex_;
  struct Registration {
    const void* node;  // the open node it was written to
    int fd;            // a duplicate, held as the driver holds its reference
  };
  std::vector<Registration> registrations_;
  std::vector<int32_t> commands_;
  std::shared_ptr<void> alive_ = std::make_shared<int>(0);
};

}  // namespace tvx::wox::emulator
