#pragma once
// The chip's PCIe side as chip system interface operations: the four DMA
// channels (through the bridge, or through the PCIe backend's controller BAR
// for the "perf", "sgt" and status forms), the controller registers around
// them, and the system block's chip id, scratch array and command port.
// 0 on success, -3 for a bad argument (nothing written), -2 when a wait ran
// out. The BAR forms give -3 when the handle's backend is not the PCIe one.
#include <cstdint>

#include "sysapi/PcieRegisters.hpp"
#include "sysapi/SysapiCommon.hpp"

namespace tvx::wox::zeldevice {
class Zel2PcieIO;
namespace sysapi {
// The PCIe backend behind the handle, or null for any other backend.
Zel2PcieIO* pcie_backend(zelio_handle dev);
}  // namespace sysapi
}  // namespace tvx::wox::zeldevice

// DMA channels. Selectors are 0 (chip side) or 4 (host side); channel 0..3.
int32_t pcie_axi_dma_cfg(zelio_handle dev, uint64_t first, uint64_t second, uint32_t length, uint32_t channel,
                         uint32_t sel_a, uint32_t sel_b);
int32_t pcie_perf_dma_cfg(zelio_handle dev, uint64_t first, uint64_t second, uint32_t length, uint32_t channel,
                          uint32_t sel_a, uint32_t sel_b);
int32_t sys_pcie_cfg_dma(zelio_handle dev, const pcie_dma_cfg_t* cfg);
int32_t pcie_axi_dma_start(zelio_handle dev, uint32_t channel);
int32_t pcie_perf_dma_start(zelio_handle dev, uint32_t channel);
int32_t sys_pcie_start_dma(zelio_handle dev, uint32_t channel);
// a and b 0 or 4, e 0..3.
int32_t pcie_sgt_dma_start(zelio_handle dev, uint32_t channel, uint32_t a, uint32_t b, uint32_t e);
// A count of n allows n + 1 reads; -1 reads until the wait ceiling passes.
int32_t pcie_axi_dma_wait(zelio_handle dev, uint32_t channel, int32_t count);
int32_t sys_pcie_wait_dma_done(zelio_handle dev, uint32_t channel, int32_t count);
int32_t pcie_perf_dma_wait(zelio_handle dev, uint32_t channel, int32_t count);
// Sweeps channels 0..3 until no flag is left; -2 after `count` sweeps.
int32_t pcie_perf_dma_wait_all(zelio_handle dev, uint32_t pending[4], int32_t count);
// Starts channels 0..channels-1 (at most 4) and waits for all of them.
int32_t pcie_perf_dma_run(zelio_handle dev, uint32_t channels, int32_t count);
int32_t pcie_dma_status_read(zelio_handle dev, uint32_t* out, uint32_t channel);
int32_t pcie_dma_status_set_bit23(zelio_handle dev, uint32_t channel);

// TL clock and controller bits.
int32_t pcie_tl_clk_set_default(zelio_handle dev);
int32_t pcie_tl_clk_set(zelio_handle dev, uint32_t value);
// Takes PLL 2 leg 3 out of bypass and programs its frequency, only when it is bypassed.
int32_t pcie_tl_clk_program(zelio_handle dev);
int32_t pcie_ctl_write_bit14(zelio_handle dev);
int32_t pcie_ctl_set_bit14(zelio_handle dev);
int32_t pcie_ctl_enable_set(zelio_handle dev, uint32_t bit);
int32_t pcie_ctl928_set_bit0(zelio_handle dev, uint32_t bit);
int32_t pcie_ctl928_set_bit1(zelio_handle dev, uint32_t bit);
int32_t pcie_ctl_status_read(zelio_handle dev, uint32_t* w0, uint32_t* w1, uint32_t* w2, uint32_t* w3, uint32_t* w4,
                             uint64_t* v0, uint64_t* v1);
int32_t pcie_ctl_array_write(zelio_handle dev, uint32_t index, uint32_t value);
int32_t pcie_ctl_array_read(zelio_handle dev, uint32_t index, uint32_t* out);

// Window table (entries 0..31) and region tables (A 0..16, B 0..8).
int32_t pcie_win_set_addr(zelio_handle dev, uint32_t entry, uint64_t first, uint64_t second);
int32_t pcie_win_set_bit0(zelio_handle dev, uint32_t entry, uint32_t bit);
int32_t pcie_win_set_bit1(zelio_handle dev, uint32_t entry, uint32_t bit);
int32_t pcie_win_set_bit2(zelio_handle dev, uint32_t entry, uint32_t bit);
int32_t pcie_win_set_enable(zelio_handle dev, uint32_t entry, uint32_t bit);
int32_t pcie_region_a_set(zelio_handle dev, uint64_t v1, uint64_t v2, uint64_t v3, uint32_t entry);
int32_t pcie_region_b_set(zelio_handle dev, uint64_t v1, uint64_t v2, uint64_t v3, uint32_t entry);

// System block.
int32_t sys_read_chip_id(zelio_handle dev, uint32_t* out);
int32_t sys_scratch_write(zelio_handle dev, uint32_t index, uint32_t value);
int32_t sys_scratch_read(zelio_handle dev, uint32_t index, uint32_t* out);
int32_t sys_cmd_port_enable(zelio_handle dev, uint32_t bit);
int32_t sys_cmd_port_busy(zelio_handle dev, uint32_t* out);
int32_t sys_cmd_port_flag1(zelio_handle dev, uint32_t* out);
int32_t sys_cmd_port_flag2(zelio_handle dev, uint32_t* out);
int32_t sys_cmd_port_flag3(zelio_handle dev, uint32_t* out);
// Writes both words once the port is free within 10 reads; -2 (nothing written) when it stays busy.
int32_t sys_cmd_port_send(zelio_handle dev, uint32_t first, uint32_t second);
int32_t sys_cmd_port_read(zelio_handle dev, uint32_t* out);
