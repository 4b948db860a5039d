/*
 * Writes the PI and PHY blocks to text files or device memory, and makes reads whose values are
 * dropped. The dump and save functions pass a Block description to one shared helper, and the
 * combined ones also call the controller's versions so that all three blocks are covered. Each
 * text dump takes its sequence number from a file-wide counter without a lock, so dumps must not
 * run at the same time. A combined dump changes the PHY copy selector and does not restore the
 * earlier setting.
 */
#include "sysapi/DdrDump.hpp"

#include <array>
#include <initializer_list>

#include <fmt/format.h>

#include "sysapi/DdrCtl.hpp"
#include "sysapi/DdrRegisters.hpp"

using namespace tvx::wox::zeldevice::sysapi;
namespace regs = tvx::wox::zeldevice::sysapi::ddr;

namespace {

// PHY register-set selector: bit 16 picks the register copy; bit 8 is set once both are dumped.
constexpr uint32_t PHY_SET_SELECT = 2561;
// Covers bits 8, 16 and 17, so each selector write also clears those of the three that its value
// leaves at zero.
constexpr uint32_t PHY_SET_SELECT_MASK = 0x30100;

// Plain counters like the rest of the dumps: one bring-up dumps at a time.
int32_t pi_counter = 0;
int32_t pi_named_counter = 0;
int32_t phy_counter = 0;
int32_t phy_named_counter = 0;

struct Block {
  const char* file;
  const char* label;
  uint32_t base;
  uint32_t count;
};
constexpr Block PI{"pi_log", "PI", regs::PI_BASE, regs::NUM_PI_REGS};
constexpr Block PHY{"phy_log", "PHY", regs::PHY_BASE, regs::NUM_PHY_REGS};

// The number is taken before the file is written and moves on only on success, so a failed dump
// leaves its number for the next one. With counter 3 and no tag, the PI file is "pi_log_1_3". A
// failed file still gives SYSAPI_OK.
int32_t dump(zelio_handle dev, const Block& block, const char* tag, int32_t& counter) {
  const int32_t n = counter;
  const std::string name = tag == nullptr
                               ? fmt::format("{}_{}_{}", block.file, n % 2, n)
                               : fmt::format("{}_{}_{}_{}", block.file, ddr_dump_tag(tag), n % 2, n);
  if (ddr_write_dump_file(dev, name, block.label, block.base, block.count)) ++counter;
  return SYSAPI_OK;
}

// The caller's address moves only after the whole block is copied, so every word is placed from
// the same start.
int32_t save(zelio_handle dev, const Block& block, uint64_t* address) {
  for (uint32_t n = 0; n < block.count; ++n) {
    zelio_reg_write(dev, *address + 4ull * n, zelio_reg_read(dev, block.base + 4 * n));
  }
  *address += 4ull * block.count;
  return SYSAPI_OK;
}

// Two passes of three dumps. If the counters start even and every file is created, parity 0 in the
// file names marks copy 0 and parity 1 marks copy 1; a single dump in between shifts that pairing.
int32_t dump_all(zelio_handle dev, const char* tag) {
  for (uint32_t select : {0u, 0x10000u}) {
    // The selector must be written before the dumps, because it decides which PHY copy they read.
    ddr_masked_write(dev, regs::phy(PHY_SET_SELECT), select, PHY_SET_SELECT_MASK);
    if (tag == nullptr) {
      ddr_ctl_dump(dev);
      ddr_pi_dump(dev);
      ddr_phy_dump(dev);
    } else {
      ddr_ctl_dump_named(dev, tag);
      ddr_pi_dump_named(dev, tag);
      ddr_phy_dump_named(dev, tag);
    }
  }
  ddr_masked_write(dev, regs::phy(PHY_SET_SELECT), 0x10100, PHY_SET_SELECT_MASK);
  return SYSAPI_OK;
}

// The reads happen in list order, which is part of what a bus trace shows.
int32_t observe(zelio_handle dev, std::initializer_list<uint32_t> phy_registers) {
  for (uint32_t n : phy_registers) (void)zelio_reg_read(dev, regs::phy(n));
  return SYSAPI_OK;
}

// Indexed by member. Registers repeat on purpose of the numbering: members 1, 2 and 6 all read 68,
// so the members cannot be merged without renumbering them.
constexpr std::array<uint32_t, DDR_OBS_SLICE_MEMBERS> SLICE_OBS_REGISTERS{67, 68, 68, 69, 69, 70, 68, 71, 73, 72, 73};

}  // namespace

void ddr_dump_restart_counters() {
  pi_counter = 0;
  pi_named_counter = 0;
  phy_counter = 0;
  phy_named_counter = 0;
  ddr_ctl_dump_restart_counters();
}

int32_t ddr_pi_dump(zelio_handle dev) { return dump(dev, PI, nullptr, pi_counter); }
// A null tag becomes an empty one, because null would make dump choose the untagged file name.
int32_t ddr_pi_dump_named(zelio_handle dev, const char* tag) {
  return dump(dev, PI, tag != nullptr ? tag : "", pi_named_counter);
}
int32_t ddr_phy_dump(zelio_handle dev) { return dump(dev, PHY, nullptr, phy_counter); }
int32_t ddr_phy_dump_named(zelio_handle dev, const char* tag) {
  return dump(dev, PHY, tag != nullptr ? tag : "", phy_named_counter);
}
int32_t ddr_dump_all(zelio_handle dev) { return dump_all(dev, nullptr); }
int32_t ddr_dump_all_named(zelio_handle dev, const char* tag) { return dump_all(dev, tag != nullptr ? tag : ""); }

int32_t ddr_pi_save(zelio_handle dev, uint64_t* address) { return save(dev, PI, address); }
int32_t ddr_phy_save(zelio_handle dev, uint64_t* address) { return save(dev, PHY, address); }
// The blocks follow each other because each call advances the same address. From A, CTL starts at
// A, PI at A + 3192 and PHY at A + 5448, and the address ends at A + 16300.
int32_t ddr_save_all(zelio_handle dev, uint64_t* address) {
  ddr_ctl_save(dev, address);
  ddr_pi_save(dev, address);
  return ddr_phy_save(dev, address);
}

int32_t ddr_obs_phy2627(zelio_handle dev) { return observe(dev, {2627}); }
int32_t ddr_obs_phy2571(zelio_handle dev) { return observe(dev, {2571}); }
int32_t ddr_obs_phy2572(zelio_handle dev) { return observe(dev, {2572}); }
int32_t ddr_obs_phy2070(zelio_handle dev) { return observe(dev, {2070, 2326}); }
int32_t ddr_obs_phy2071(zelio_handle dev) { return observe(dev, {2071, 2327}); }
int32_t ddr_obs_phy2066(zelio_handle dev) { return observe(dev, {2066, 2322, 2067, 2323, 2068, 2324, 2069, 2325}); }
int32_t ddr_obs_phy2089(zelio_handle dev) { return observe(dev, {2089, 2090, 2091, 2092, 2093, 2094}); }
int32_t ddr_obs_phy2345(zelio_handle dev) { return observe(dev, {2345, 2346, 2347, 2348, 2349, 2350}); }
int32_t ddr_obs_phy2675(zelio_handle dev) { return observe(dev, {2675, 2676, 2677, 2678, 2679, 2680}); }

int32_t ddr_obs_slice(zelio_handle dev, uint32_t member) {
  if (member >= DDR_OBS_SLICE_MEMBERS) return SYSAPI_BAD_ARG;
  for (uint32_t slice = 0; slice < regs::NUM_DATA_SLICES; ++slice) {
    (void)zelio_reg_read(dev, regs::phy_slice(SLICE_OBS_REGISTERS[member], slice));
  }
  return SYSAPI_OK;
}

// Makes 11 * 8 = 88 reads, member by member; the result is ignored because member stays in range.
int32_t ddr_obs_slices_all(zelio_handle dev) {
  for (uint32_t member = 0; member < DDR_OBS_SLICE_MEMBERS; ++member) ddr_obs_slice(dev, member);
  return SYSAPI_OK;
}
