/*
 * Programs, starts and polls the PCIe block's DMA channels, and sets up its address windows,
 * regions, clock and command port. A DMA channel can be reached in two ways: over the register
 * bridge with absolute addresses, or through the handle's Zel2PcieIO with bare offsets, which
 * fails when the handle has no such backend. Both share one routine for the configuration words,
 * and a transfer runs as configure, start, then wait on the done flag in the channel's status. The
 * rest of the code uses the bridge and keeps no state between calls.
 */
#include "sysapi/Pcie.hpp"

#include "io/Zel2PcieIO.hpp"
#include "sysapi/Car.hpp"
#include "sysapi/PcieCtl.hpp"

using tvx::wox::zeldevice::Zel2PcieIO;
using namespace tvx::wox::zeldevice::sysapi;
namespace pcie = tvx::wox::zeldevice::sysapi::pcie;

namespace {

bool bad_channel(uint32_t channel) { return channel >= pcie::NUM_DMA_CHANNELS; }
// A selector names one of two sides, chip or host; another value is refused before a register is
// written.
bool bad_selector(uint32_t sel) { return sel != pcie::DMA_SIDE_CHIP && sel != pcie::DMA_SIDE_HOST; }
// Absolute address for the bridge path. The Zel2PcieIO path uses the same channel offset without
// APP_BASE, so the two forms must not be mixed.
uint32_t channel_reg(uint32_t channel, uint32_t offset) { return pcie::APP_BASE + pcie::dma_channel(channel) + offset; }

// The seven configuration words of a channel, in offset order.
template <typename Write>
void write_channel_cfg(Write&& write, uint32_t channel, uint64_t first, uint64_t second, uint32_t length,
                       uint32_t sel_a, uint32_t sel_b) {
  // Checks nothing itself: callers validate channel and selectors first. The command register is
  // left alone, so the channel does not start here.
  const uint32_t r = pcie::dma_channel(channel);
  write(r + pcie::DMA_SELECTOR_A, sel_a);
  write(r + pcie::DMA_SELECTOR_B, sel_b);
  // The 64-bit addresses are split into halves: 0x123456789 gives 0x23456789 in the low word and
  // 0x1 in the high word.
  write(r + pcie::DMA_FIRST_LO, static_cast<uint32_t>(first));
  write(r + pcie::DMA_FIRST_HI, static_cast<uint32_t>(first >> 32));
  write(r + pcie::DMA_SECOND_LO, static_cast<uint32_t>(second));
  write(r + pcie::DMA_SECOND_HI, static_cast<uint32_t>(second >> 32));
  write(r + pcie::DMA_LENGTH, length);
}

// The handle is captured by value, so the returned writer stays usable after this function ends,
// as long as the device itself does.
auto bridge_writer(zelio_handle dev) {
  return [dev](uint32_t offset, uint32_t value) { zelio_reg_write(dev, pcie::APP_BASE + offset, value); };
}

auto bar_writer(Zel2PcieIO* io) {
  return [io](uint32_t offset, uint32_t value) { io->ctrl_write32(offset, value); };
}

uint32_t bar_status(Zel2PcieIO* io, uint32_t channel) {
  return io->ctrl_read32(pcie::dma_channel(channel) + pcie::DMA_STATUS);
}

int32_t wait_bridge(zelio_handle dev, uint32_t channel, int32_t count) {
  if (bad_channel(channel)) return SYSAPI_BAD_ARG;
  // The done flag serves as both mask and expected value, so other status bits do not affect the
  // wait. The completion text is printed only on success.
  const int32_t rc = sysapi_poll_reg(dev, channel_reg(channel, pcie::DMA_STATUS), pcie::DMA_STATUS_DONE,
                                     pcie::DMA_STATUS_DONE, count);
  if (rc == SYSAPI_OK) zelio_print(" PCIE PERF DMA COMPLETED: ");
  return rc;
}

// The two public bridge starts share this and differ only in the trace text. The channel must
// already hold its configuration.
int32_t start_bridge(zelio_handle dev, uint32_t channel, const char* trace) {
  if (bad_channel(channel)) return SYSAPI_BAD_ARG;
  zelio_print(trace);
  zelio_reg_write(dev, channel_reg(channel, pcie::DMA_COMMAND), pcie::DMA_START);
  return SYSAPI_OK;
}

// Sweeps channels 0..3 in order, clearing the flag of each pending channel
// that reads done; `on_done` runs for each. -2 after `count` sweeps with a
// flag left (-1: until the wait ceiling passes).
template <typename OnDone>
int32_t sweep(Zel2PcieIO* io, uint32_t pending[4], int32_t count, OnDone&& on_done) {
  const auto any = [&] {
    for (uint32_t n = 0; n < pcie::NUM_DMA_CHANNELS; ++n) {
      if (pending[n] != 0) return true;
    }
    return false;
  };
  // Tested before `count`, so a call with nothing pending succeeds whatever the count is.
  if (!any()) return SYSAPI_OK;
  if (count < SYSAPI_POLL_NO_LIMIT) return SYSAPI_BAD_ARG;
  const tvx::wox::zeldevice::io::ZelioDeadline deadline;
  // A negative count is bounded by the deadline, otherwise by the number of sweeps; a count of 0
  // with a flag pending times out without reading a status. The counter is 64 bits wide so that a
  // long unlimited wait cannot overflow it.
  for (int64_t sweeps = 0; count < 0 ? !deadline.passed() : sweeps < count; ++sweeps) {
    for (uint32_t n = 0; n < pcie::NUM_DMA_CHANNELS; ++n) {
      if (pending[n] != 0 && (bar_status(io, n) & pcie::DMA_STATUS_DONE) != 0) {
        // Cleared so that later sweeps skip this channel and `on_done` runs once for it. With {1,
        // 0, 1, 0} and channel 2 done first, the next sweep reads only channel 0.
        pending[n] = 0;
        zelio_print(" PCIE PERF DMA COMPLETED: ");
        on_done(n);
      }
    }
    // Checked after a full sweep, so channels finishing in the last permitted sweep still count as
    // success.
    if (!any()) return SYSAPI_OK;
  }
  return SYSAPI_TIMEOUT;
}

int32_t read_cmd_port_bit(zelio_handle dev, uint32_t* out, uint32_t bit) {
  *out = (zelio_reg_read(dev, pcie::CMD_PORT_STATUS) >> bit) & 1u;
  return SYSAPI_OK;
}

// `flag_bit` is the position in the control word and `bit` the value, 0 or 1. Position 2 gives
// mask 4, and only that bit is changed by the flag step.
int32_t win_set_flag(zelio_handle dev, uint32_t entry, uint32_t flag_bit, uint32_t bit) {
  if (check_max(entry, pcie::NUM_WINDOW_ENTRIES - 1) != SYSAPI_OK || check_max(bit, 1) != SYSAPI_OK) {
    return SYSAPI_BAD_ARG;
  }
  const uint32_t reg = pcie::window_entry(entry) + pcie::WINDOW_CONTROL;
  const uint32_t mask = 1u << flag_bit;
  uint32_t value = zelio_reg_read(dev, reg);
  value = bit != 0 ? value | mask : value & ~mask;
  // WINDOW_ENABLE is added on each call, even when the flag is being cleared; pcie_win_set_enable
  // has to come afterwards if the entry is to stay off.
  zelio_reg_write(dev, reg, value | pcie::WINDOW_ENABLE);
  return SYSAPI_OK;
}

// Two separate 32-bit writes, low word first, so the register pair holds a mix of old and new
// halves in between.
void write64(zelio_handle dev, uint32_t addr, uint64_t value) {
  zelio_reg_write(dev, addr, static_cast<uint32_t>(value));
  zelio_reg_write(dev, addr + 4, static_cast<uint32_t>(value >> 32));
}

int32_t region_set(zelio_handle dev, uint32_t select, uint32_t entry_addr, uint32_t entry, uint64_t v1, uint64_t v2,
                   uint64_t v3) {
  // The select register takes a one-hot value, 4 for entry 2, and is written before the entry's
  // words. Callers bound `entry` first, which also keeps the shift in range.
  zelio_reg_write(dev, select, 1u << entry);
  // The layout differs from the argument order: v3 goes to offset 0, v1 to 8 and v2 to 16.
  write64(dev, entry_addr, v3);
  write64(dev, entry_addr + 8, v1);
  write64(dev, entry_addr + 16, v2);
  return SYSAPI_OK;
}

}  // namespace

namespace tvx::wox::zeldevice::sysapi {

// Null for a null handle, an empty one, or a backend of another type, so callers need just one
// test. The pointer is borrowed from the handle: do not delete it or keep it beyond the handle's
// life.
Zel2PcieIO* pcie_backend(zelio_handle dev) {
  if (dev == nullptr || !*dev) return nullptr;
  return dynamic_cast<Zel2PcieIO*>(dev->get());
}

}  // namespace tvx::wox::zeldevice::sysapi

int32_t pcie_axi_dma_cfg(zelio_handle dev, uint64_t first, uint64_t second, uint32_t length, uint32_t channel,
                         uint32_t sel_a, uint32_t sel_b) {
  if (bad_channel(channel) || bad_selector(sel_a) || bad_selector(sel_b)) return SYSAPI_BAD_ARG;
  write_channel_cfg(bridge_writer(dev), channel, first, second, length, sel_a, sel_b);
  return SYSAPI_OK;
}

// Same words and checks as pcie_axi_dma_cfg, but written through Zel2PcieIO, so a handle with
// another backend is refused with a bad-argument result.
int32_t pcie_perf_dma_cfg(zelio_handle dev, uint64_t first, uint64_t second, uint32_t length, uint32_t channel,
                          uint32_t sel_a, uint32_t sel_b) {
  if (bad_channel(channel) || bad_selector(sel_a) || bad_selector(sel_b)) return SYSAPI_BAD_ARG;
  Zel2PcieIO* io = pcie_backend(dev);
  if (io == nullptr) return SYSAPI_BAD_ARG;
  write_channel_cfg(bar_writer(io), channel, first, second, length, sel_a, sel_b);
  return SYSAPI_OK;
}

// The source becomes the first address and the destination the second. Channel and selectors are
// checked by pcie_axi_dma_cfg, so only the pointer needs a test here.
int32_t sys_pcie_cfg_dma(zelio_handle dev, const pcie_dma_cfg_t* cfg) {
  if (cfg == nullptr) return SYSAPI_BAD_ARG;
  return pcie_axi_dma_cfg(dev, cfg->src_addr, cfg->dst_addr, cfg->size, cfg->channel, cfg->sel_a, cfg->sel_b);
}

int32_t pcie_axi_dma_start(zelio_handle dev, uint32_t channel) {
  return start_bridge(dev, channel, " PCIE Axi DMA START    : ");
}

int32_t sys_pcie_start_dma(zelio_handle dev, uint32_t channel) {
  return start_bridge(dev, channel, " PCIE PERF DMA START    : ");
}

int32_t pcie_perf_dma_start(zelio_handle dev, uint32_t channel) {
  if (bad_channel(channel)) return SYSAPI_BAD_ARG;
  Zel2PcieIO* io = pcie_backend(dev);
  if (io == nullptr) return SYSAPI_BAD_ARG;
  zelio_print(" PCIE PERF DMA START    : ");
  io->ctrl_write32(pcie::dma_channel(channel) + pcie::DMA_COMMAND, pcie::DMA_START);
  return SYSAPI_OK;
}

int32_t pcie_sgt_dma_start(zelio_handle dev, uint32_t channel, uint32_t a, uint32_t b, uint32_t e) {
  // `e` has two bits, 24 and 25, of the command word: a value of 4 would reach bit 26, where `a`
  // begins. `b` begins at bit 29.
  if (bad_channel(channel) || bad_selector(a) || bad_selector(b) || e > 3) return SYSAPI_BAD_ARG;
  Zel2PcieIO* io = pcie_backend(dev);
  if (io == nullptr) return SYSAPI_BAD_ARG;
  zelio_print(" PCIE SGT DMA START    : ");
  io->ctrl_write32(pcie::dma_channel(channel) + pcie::DMA_COMMAND, pcie::DMA_SGT_START | (e << 24) | (a << 26) | (b << 29));
  return SYSAPI_OK;
}

int32_t pcie_axi_dma_wait(zelio_handle dev, uint32_t channel, int32_t count) { return wait_bridge(dev, channel, count); }

int32_t sys_pcie_wait_dma_done(zelio_handle dev, uint32_t channel, int32_t count) {
  return wait_bridge(dev, channel, count);
}

int32_t pcie_perf_dma_wait(zelio_handle dev, uint32_t channel, int32_t count) {
  if (bad_channel(channel)) return SYSAPI_BAD_ARG;
  Zel2PcieIO* io = pcie_backend(dev);
  if (io == nullptr) return SYSAPI_BAD_ARG;
  // Polls the same done flag as the bridge wait, but reads it through Zel2PcieIO. `count` goes
  // unchanged to poll_until.
  const int32_t rc = poll_until([&] { return (bar_status(io, channel) & pcie::DMA_STATUS_DONE) != 0; }, count);
  if (rc == SYSAPI_OK) zelio_print(" PCIE PERF DMA COMPLETED: ");
  return rc;
}

// `pending` is both input and result: nonzero marks a channel to wait for, and finished ones are
// set to 0. After a timeout the entries left nonzero name the unfinished channels, so the same
// array can be passed again.
int32_t pcie_perf_dma_wait_all(zelio_handle dev, uint32_t pending[4], int32_t count) {
  if (pending == nullptr) return SYSAPI_BAD_ARG;
  Zel2PcieIO* io = pcie_backend(dev);
  if (io == nullptr) return SYSAPI_BAD_ARG;
  return sweep(io, pending, count, [](uint32_t) {});
}

// Starts channels 0 to channels - 1, so 3 means channels 0, 1 and 2, not a bit mask. They must be
// configured beforehand, since only the command register is written here.
int32_t pcie_perf_dma_run(zelio_handle dev, uint32_t channels, int32_t count) {
  if (channels > pcie::NUM_DMA_CHANNELS) return SYSAPI_BAD_ARG;
  if (channels == 0) return SYSAPI_OK;
  Zel2PcieIO* io = pcie_backend(dev);
  if (io == nullptr) return SYSAPI_BAD_ARG;
  uint32_t pending[4] = {};
  bool timed[2] = {false, false};  // chip-side and host-side first starts
  uint64_t stamp = 0;
  for (uint32_t n = 0; n < channels; ++n) {
    // The side is read back from the channel's own configuration, so the caller need not pass it
    // again.
    const uint32_t sel_a = io->ctrl_read32(pcie::dma_channel(n) + pcie::DMA_SELECTOR_A);
    const int side = sel_a == pcie::DMA_SIDE_HOST ? 1 : 0;
    if (!timed[side]) {
      sys_timer_read64(dev, &stamp);
      timed[side] = true;
    }
    // The result can be dropped: channel and backend, its only reasons to fail, were checked
    // above.
    pcie_perf_dma_start(dev, n);
    pending[n] = 1;
  }
  // All channels are started before this wait, so their transfers may overlap and can finish in a
  // different order.
  return sweep(io, pending, count, [&](uint32_t) { sys_timer_read64(dev, &stamp); });
}

int32_t pcie_dma_status_read(zelio_handle dev, uint32_t* out, uint32_t channel) {
  if (bad_channel(channel) || out == nullptr) return SYSAPI_BAD_ARG;
  Zel2PcieIO* io = pcie_backend(dev);
  if (io == nullptr) return SYSAPI_BAD_ARG;
  *out = bar_status(io, channel);
  return SYSAPI_OK;
}

int32_t pcie_dma_status_set_bit23(zelio_handle dev, uint32_t channel) {
  if (bad_channel(channel)) return SYSAPI_BAD_ARG;
  Zel2PcieIO* io = pcie_backend(dev);
  if (io == nullptr) return SYSAPI_BAD_ARG;
  // Reads the status and writes it back with bit 23 added; the other bits go back as they were
  // read.
  io->ctrl_write32(pcie::dma_channel(channel) + pcie::DMA_STATUS, bar_status(io, channel) | pcie::DMA_STATUS_BIT23);
  return SYSAPI_OK;
}

int32_t pcie_tl_clk_set_default(zelio_handle dev) { return pcie_tl_clk_set(dev, pcie::TL_CLOCK_DEFAULT); }

int32_t pcie_tl_clk_set(zelio_handle dev, uint32_t value) {
  const uint32_t kept = zelio_reg_read(dev, pcie::TL_CLOCK) & ~pcie::TL_CLOCK_VALUE.mask();
  zelio_reg_write(dev, pcie::TL_CLOCK, kept + value);
  return SYSAPI_OK;
}

// Acts only when the clock's PLL leg is bypassed: it takes the leg out of bypass, then puts that
// leg's frequency into the clock field. The frequencies are read after the bypass is lifted, and a
// second call finds no bypass and changes nothing.
int32_t pcie_tl_clk_program(zelio_handle dev) {
  uint32_t bypass = 0;
  car_get_pll_leg_bypass(dev, &bypass, pcie::TL_CLOCK_PLL, pcie::TL_CLOCK_LEG);
  if (bypass != 1) return SYSAPI_OK;
  car_set_pll_leg_bypass(dev, 0, pcie::TL_CLOCK_PLL, pcie::TL_CLOCK_LEG);
  uint32_t f[4] = {};
  car_get_pll_freqs(dev, pcie::TL_CLOCK_PLL, &f[0], &f[1], &f[2], &f[3]);
  update_field(dev, pcie::TL_CLOCK, pcie::TL_CLOCK_VALUE, f[pcie::TL_CLOCK_LEG]);
  return SYSAPI_OK;
}

// Replaces the whole word with 0x4000, so the other bits are written as 0; pcie_ctl_set_bit14 goes
// through set_bits instead.
int32_t pcie_ctl_write_bit14(zelio_handle dev) {
  zelio_reg_write(dev, pcie::CTL_640, 1u << 14);
  return SYSAPI_OK;
}

int32_t pcie_ctl_set_bit14(zelio_handle dev) {
  set_bits(dev, pcie::CTL_640, 1u << 14);
  return SYSAPI_OK;
}

// `bit` is the value to store, 0 or 1, not a position; the position is fixed at 0.
int32_t pcie_ctl_enable_set(zelio_handle dev, uint32_t bit) {
  if (check_max(bit, 1) != SYSAPI_OK) return SYSAPI_BAD_ARG;
  write_bit(dev, pcie::CTL_ENABLE, 0, bit);
  return SYSAPI_OK;
}

int32_t pcie_ctl928_set_bit0(zelio_handle dev, uint32_t bit) {
  if (check_max(bit, 1) != SYSAPI_OK) return SYSAPI_BAD_ARG;
  write_bit(dev, pcie::CTL_928, 0, bit);
  return SYSAPI_OK;
}

int32_t pcie_ctl928_set_bit1(zelio_handle dev, uint32_t bit) {
  if (check_max(bit, 1) != SYSAPI_OK) return SYSAPI_BAD_ARG;
  write_bit(dev, pcie::CTL_928, 1, bit);
  return SYSAPI_OK;
}

int32_t pcie_ctl_status_read(zelio_handle dev, uint32_t* w0, uint32_t* w1, uint32_t* w2, uint32_t* w3, uint32_t* w4,
                             uint64_t* v0, uint64_t* v1) {
  uint32_t* words[5] = {w0, w1, w2, w3, w4};
  for (int i = 0; i < 5; ++i) {
    const uint32_t value = zelio_reg_read(dev, pcie::CTL_STATUS_WORDS[i]);
    // A null pointer skips the store but not the read, so the device sees the same sequence of
    // reads whatever the caller asks for.
    if (words[i] != nullptr) *words[i] = value;
  }
  uint64_t* values[2] = {v0, v1};
  for (int i = 0; i < 2; ++i) {
    // One register, read twice: low word first, then high word.
    const uint64_t low = zelio_reg_read(dev, pcie::CTL_STATUS_VALUES[i]);
    // The order of these two reads decides which half is which: 1 followed by 2 gives 0x200000001.
    // Do not merge or swap them.
    const uint64_t high = zelio_reg_read(dev, pcie::CTL_STATUS_VALUES[i]);
    if (values[i] != nullptr) *values[i] = (high << 32) | low;
  }
  return SYSAPI_OK;
}

int32_t pcie_ctl_array_write(zelio_handle dev, uint32_t index, uint32_t value) {
  zelio_reg_write(dev, pcie::ctl_array(index), value);
  return SYSAPI_OK;
}

int32_t pcie_ctl_array_read(zelio_handle dev, uint32_t index, uint32_t* out) {
  *out = zelio_reg_read(dev, pcie::ctl_array(index));
  return SYSAPI_OK;
}

// Puts `first` at offset 0 and `second` at offset 8 of the entry. The control word is not touched,
// so flags and enable need their own calls.
int32_t pcie_win_set_addr(zelio_handle dev, uint32_t entry, uint64_t first, uint64_t second) {
  if (check_max(entry, pcie::NUM_WINDOW_ENTRIES - 1) != SYSAPI_OK) return SYSAPI_BAD_ARG;
  write64(dev, pcie::window_entry(entry), first);
  write64(dev, pcie::window_entry(entry) + 8, second);
  return SYSAPI_OK;
}

int32_t pcie_win_set_bit0(zelio_handle dev, uint32_t entry, uint32_t bit) { return win_set_flag(dev, entry, 0, bit); }
int32_t pcie_win_set_bit1(zelio_handle dev, uint32_t entry, uint32_t bit) { return win_set_flag(dev, entry, 1, bit); }
int32_t pcie_win_set_bit2(zelio_handle dev, uint32_t entry, uint32_t bit) { return win_set_flag(dev, entry, 2, bit); }

int32_t pcie_win_set_enable(zelio_handle dev, uint32_t entry, uint32_t bit) {
  if (check_max(entry, pcie::NUM_WINDOW_ENTRIES - 1) != SYSAPI_OK || check_max(bit, 1) != SYSAPI_OK) {
    return SYSAPI_BAD_ARG;
  }
  write_bit(dev, pcie::window_entry(entry) + pcie::WINDOW_CONTROL, 3, bit);
  return SYSAPI_OK;
}

int32_t pcie_region_a_set(zelio_handle dev, uint64_t v1, uint64_t v2, uint64_t v3, uint32_t entry) {
  // The bound protects both the entry address and the one-hot select value that region_set builds
  // from it.
  if (check_max(entry, pcie::NUM_REGION_A - 1) != SYSAPI_OK) return SYSAPI_BAD_ARG;
  return region_set(dev, pcie::REGION_A_SELECT, pcie::region_a_entry(entry), entry, v1, v2, v3);
}

int32_t pcie_region_b_set(zelio_handle dev, uint64_t v1, uint64_t v2, uint64_t v3, uint32_t entry) {
  if (check_max(entry, pcie::NUM_REGION_B - 1) != SYSAPI_OK) return SYSAPI_BAD_ARG;
  return region_set(dev, pcie::REGION_B_SELECT, pcie::region_b_entry(entry), entry, v1, v2, v3);
}

int32_t sys_read_chip_id(zelio_handle dev, uint32_t* out) {
  *out = zelio_reg_read(dev, pcie::CHIP_ID);
  return SYSAPI_OK;
}

int32_t sys_scratch_write(zelio_handle dev, uint32_t index, uint32_t value) {
  zelio_reg_write(dev, pcie::scratch(index), value);
  return SYSAPI_OK;
}

int32_t sys_scratch_read(zelio_handle dev, uint32_t index, uint32_t* out) {
  *out = zelio_reg_read(dev, pcie::scratch(index));
  return SYSAPI_OK;
}

int32_t sys_cmd_port_enable(zelio_handle dev, uint32_t bit) {
  if (check_max(bit, 1) != SYSAPI_OK) return SYSAPI_BAD_ARG;
  // Writes the full control word, 3 or 0, rather than changing single bits.
  zelio_reg_write(dev, pcie::CMD_PORT_CONTROL, bit != 0 ? 3u : 0u);
  return SYSAPI_OK;
}

int32_t sys_cmd_port_busy(zelio_handle dev, uint32_t* out) { return read_cmd_port_bit(dev, out, 0); }
int32_t sys_cmd_port_flag1(zelio_handle dev, uint32_t* out) { return read_cmd_port_bit(dev, out, 1); }
int32_t sys_cmd_port_flag2(zelio_handle dev, uint32_t* out) { return read_cmd_port_bit(dev, out, 2); }
int32_t sys_cmd_port_flag3(zelio_handle dev, uint32_t* out) { return read_cmd_port_bit(dev, out, 3); }

int32_t sys_cmd_port_send(zelio_handle dev, uint32_t first, uint32_t second) {
  bool free = false;
  // Reads the status at most CMD_PORT_BUSY_READS times, without a delay, and stops at the first
  // read that shows the port free.
  for (uint32_t reads = 0; reads < pcie::CMD_PORT_BUSY_READS && !free; ++reads) {
    free = (zelio_reg_read(dev, pcie::CMD_PORT_STATUS) & pcie::CMD_PORT_BUSY) == 0;
  }
  // A caller told "sent" for words that never left would wait for an answer that cannot come.
  if (!free) return SYSAPI_TIMEOUT;
  // Both words go to the same register, so their order is the only thing that tells them apart.
  // The busy flag is not checked again between them.
  zelio_reg_write(dev, pcie::CMD_PORT_DATA_IN, first);
  zelio_reg_write(dev, pcie::CMD_PORT_DATA_IN, second);
  return SYSAPI_OK;
}

int32_t sys_cmd_port_read(zelio_handle dev, uint32_t* out) {
  *out = zelio_reg_read(dev, pcie::CMD_PORT_DATA_OUT);
  return SYSAPI_OK;
}
