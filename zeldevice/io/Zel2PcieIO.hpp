#pragma once
// The PCIe backend of a Zel-2 chip, entirely from user space: the function's
// sysfs folder, its three BARs, its configuration file and the uio DMA
// driver's nodes. Register accesses inside the register window go straight to
// BAR 2; everything else moves through the DMA channels (aligned bodies above
// 128 bytes) or the movable memory window of BAR 4.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "io/IZelIO.hpp"
#include "io/PcieSeams.hpp"
#include "logger/Logger.hpp"
#include "sysapi/PcieRegisters.hpp"

namespace tvx::wox::zeldevice {

struct ChannelTexts;

class Zel2PcieIO final : public IZelIO, public std::enable_shared_from_this<Zel2PcieIO> {
 public:
  static constexpr uint64_t REGISTER_WINDOW_FIRST = 0x10000000;
  static constexpr uint64_t REGISTER_WINDOW_LAST = 0x1005FFFF;
  static constexpr uint64_t MEMORY_WINDOW_START = 0x12000000;
  static constexpr uint64_t DMA_ALIGN = 128;
  static constexpr zt_status_code READ_FAILED = static_cast<zt_status_code>(900);
  static constexpr zt_status_code WRITE_FAILED = static_cast<zt_status_code>(901);
  static constexpr zt_status_code NO_RESOURCE = static_cast<zt_status_code>(233);
  static constexpr zt_status_code NO_UIODMA = static_cast<zt_status_code>(551);

  // The folder ends with "/". The seams default to the platform's files.
  Zel2PcieIO(std::string name, std::string folder, std::filesystem::path second_path, bool host_windows_on,
             bool dma_on, uint64_t channel_count, uint64_t chunk_size, bool continue_without_uiodma,
             io::PcieSeams seams = io::production_pcie_seams());
  ~Zel2PcieIO();
  Zel2PcieIO(const Zel2PcieIO&) = delete;
  Zel2PcieIO& operator=(const Zel2PcieIO&) = delete;

  using IZelIO::reg_read;
  zt_status_code reg_read(uint64_t addr, uint32_t& value, const ContextPtr& ctx) override;
  zt_status_code reg_write(uint64_t addr, uint32_t value, const ContextPtr& ctx) override;
  // 0, or 900 (read) / 901 (write) when a part of the transfer failed.
  zt_status_code buf_read(uint64_t addr, uint8_t* buf, uint64_t size, const ContextPtr& ctx) override;
  zt_status_code buf_write(uint64_t addr, const uint8_t* buf, uint64_t size, const ContextPtr& ctx) override;
  std::string get_instance_name() override { return name_; }
  zt_status_code initialize_hw() override { return ZT_SUCCESS; }
  std::shared_ptr<dev_info> get_device_info() override { return info_; }
  zt_status_code on_system_resume() override { return ZT_SUCCESS; }
  zt_status_code init_read_strap_id_from_dev() override;
  zt_status_code init() override;
  zt_status_code run() override { return ZT_SUCCESS; }
  zt_status_code exit() override { return ZT_SUCCESS; }

  // Configuration space through the folder's "config" file; false while it is not open.
  bool read_config(uint64_t offset, void* buf, uint64_t size, const ContextPtr& ctx = {});
  bool write_config(uint64_t offset, const void* buf, uint64_t size, const ContextPtr& ctx = {});
  uint32_t config_read32(uint64_t offset);  // 0xFFFFFFFF when nothing was read
  bool config_write32(uint64_t offset, uint32_t value);

  // The controller BAR; false (or 0xFFFFFFFF) while it is not mapped or the
  // access lies outside it.
  bool ctrl_read(uint64_t offset, void* buf, uint64_t size, const ContextPtr& ctx = {});
  bool ctrl_write(uint64_t offset, uint32_t value, uint64_t size);
  uint32_t ctrl_read32(uint64_t offset);
  int32_t ctrl_write32(uint64_t offset, uint32_t value);

  void configure_atu(uint64_t src, uint64_t dst, uint32_t size_code, uint32_t index, uint32_t set);

  // The channel programming of the transfers, on the controller BAR.
  int32_t pcie_cfg_dma(const pcie_dma_cfg_t& cfg);
  int32_t pcie_start_dma(uint32_t channel);
  // 0 done, -1 error status or no done within `count` polls; -1 polls until
  // the wait ceiling passes on the timing seam's clock.
  int32_t pcie_wait_dma_done(uint32_t channel, int32_t count);

  // Buffer transfers of 129 bytes or more use DMA while this is set.
  void set_dma_enabled(bool enabled) { dma_on_.store(enabled); }
  bool dma_enabled() const { return dma_on_.load(); }

  std::optional<uint64_t> dma_address() const;
  io::IDmaBuffer* dma_buffer() const { return dma_buffer_view_.load(std::memory_order_acquire); }
  // The DMA node's descriptor, -1 while it is not open.
  // It stays open from the first `init` on: it holds the MSI registration.
  int dma_node_descriptor() const { return dma_node_ ? dma_node_->fd() : -1; }
  io::IDmaNode* dma_node() const { return dma_node_.get(); }
  int32_t cache_management() const { return cache_management_.load(); }
  // Forwards command 1 or 2 to the driver when it reports cache management.
  void cache_command(int32_t command);
  uint64_t window_base() const { return window_base_.load(); }
  uint64_t memory_window_size() const { return bars_mapped() ? memory_bar_->size() : 0; }

 private:
  enum class Dir { read, write };

  void fill_device_info();
  void open_config();
  bool bars_mapped() const { return bars_mapped_.load(std::memory_order_acquire); }
  zt_status_code setup_bars();
  void query_cache_management();
  void setup_host_windows();
  void setup_dma_buffer();
  zt_status_code transfer(uint64_t addr, uint8_t* buf, uint64_t size, const ContextPtr& ctx, Dir dir);
  // Bytes moved by DMA, in chunks of at most the chunk size; less on failure.
  uint64_t dma_chunks(uint64_t addr, uint8_t* buf, uint64_t size, Dir dir);
  // One chunk: its size, or -1.
  int64_t dma_chunk(uint64_t addr, uint8_t* buf, uint32_t size, Dir dir);
  int32_t run_channel(const pcie_dma_cfg_t& cfg, const ChannelTexts& texts, const std::function<void()>& wait_failed);
  int32_t bar_transfer(uint64_t addr, uint8_t* buf, uint64_t size, Dir dir);

  std::shared_ptr<logger::LoggerFacade> logger_;
  std::recursive_mutex read_mutex_;
  std::recursive_mutex write_mutex_;
  std::mutex dma_read_mutex_;
  std::mutex dma_write_mutex_;
  const std::string name_;
  bool host_windows_on_;
  std::atomic<bool> dma_on_;
  const bool continue_without_uiodma_;
  const uint64_t channel_count_;
  const uint64_t chunk_size_;
  std::atomic<int32_t> cache_management_{0};
  const std::string folder_;
  const std::filesystem::path second_path_;
  io::PcieSeams seams_;
  std::unique_ptr<io::IDmaNode> dma_node_;
  std::mutex config_mutex_;
  std::shared_ptr<std::fstream> config_;
  // Mapped once, by the first set-up that finds all three, and kept for the
  // backend's life: a re-initialisation (host resume) runs while other
  // threads reach the registers, so it reprograms the windows instead.
  std::unique_ptr<io::IMmioRegion> ctrl_bar_;
  std::unique_ptr<io::IMmioRegion> reg_bar_;
  std::unique_ptr<io::IMmioRegion> memory_bar_;
  std::atomic<bool> bars_mapped_{false};
  std::shared_mutex window_mutex_;
  std::shared_ptr<dev_info> info_;
  std::atomic<uint64_t> window_base_{MEMORY_WINDOW_START};
  std::atomic<int64_t> dma_address_{-1};
  // Mapped once as well; the view is what transfers look at.
  std::unique_ptr<io::IDmaBuffer> dma_buffer_;
  std::atomic<io::IDmaBuffer*> dma_buffer_view_{nullptr};
  std::vector<uint64_t> host_window_addresses_;
  std::vector<std::unique_ptr<io::IDmaBuffer>> host_window_buffers_;
  bool initialised_ = false;
};

}  // namespace tvx::wox::zeldevice
