/*
 * Reads and writes the DDR controller and PHY registers through the device handle, from single
 * masked writes up to whole preset tables, and copies the controller registers out to files or
 * device memory. Preset functions pass a table to `ddr_apply`, which turns each entry into plain
 * or masked writes, so settings live in the tables and the sequencing lives in one loop. Reset
 * helpers share one routine that walks a list of reset numbers in a given order. The two dump
 * entries share a file writer and differ in their counters and in the tag in the file name.
 */
#include "sysapi/DdrCtl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "logger/Logger.hpp"
#include "sysapi/Car.hpp"
#include "sysapi/DdrCtlRegisters.hpp"

using namespace tvx::wox::zeldevice::sysapi;
namespace regs = tvx::wox::zeldevice::sysapi::ddr;
namespace preset = tvx::wox::zeldevice::sysapi::ddr::preset;

// Value bits outside the mask are dropped and the old ones kept: with old 0xA0, value 0xFF and
// mask 0x0F, the register gets 0xAF.
int32_t ddr_masked_write(zelio_handle dev, uint32_t addr, uint32_t value, uint32_t mask) {
  const uint32_t old = zelio_reg_read(dev, addr);
  zelio_reg_write(dev, addr, (value & mask) | (old & ~mask));
  return SYSAPI_OK;
}

int32_t ddr_ctl_write(zelio_handle dev, uint32_t index, uint32_t value) {
  zelio_reg_write(dev, regs::ctl(index), value);
  return SYSAPI_OK;
}

int32_t ddr_ctl_read(zelio_handle dev, uint32_t index, uint32_t* out) {
  *out = zelio_reg_read(dev, regs::ctl(index));
  return SYSAPI_OK;
}

// For 3 to the power 5 the exponent bits are 101: the result takes 3, skips 9, then takes 81,
// giving 243.
uint32_t ddr_pow(uint32_t base, uint32_t exponent) {
  // Makes 0 to the power 0 come out as 0; the loop alone would return 1.
  if (base == 0) return 0;
  uint32_t result = 1;
  // Square and multiply: any exponent in 32 steps, wrapping like the 32-bit product.
  for (uint32_t b = base, e = exponent; e != 0; e >>= 1, b *= b) {
    if (e & 1u) result *= b;
  }
  return result;
}

namespace tvx::wox::zeldevice::sysapi {

void ddr_field_write(zelio_handle dev, uint32_t addr, uint32_t shift, uint32_t width, uint32_t value) {
  ddr_masked_write(dev, addr, regs::field_value(shift, width, value), regs::field_mask(shift, width));
}

// Entries go out in table order, so a later entry that touches the same bits wins. An `all_slices`
// entry names the register of the first data slice and is repeated at `PHY_SLICE_STRIDE` index
// steps for the others.
int32_t ddr_apply(zelio_handle dev, std::span<const regs::DdrWrite> writes) {
  for (const auto& w : writes) {
    const uint32_t copies = w.all_slices ? regs::NUM_DATA_SLICES : 1;
    for (uint32_t k = 0; k < copies; ++k) {
      const uint32_t addr = regs::reg_addr(w.block, w.index + k * regs::PHY_SLICE_STRIDE);
      // A whole write skips the read and replaces all 32 bits; otherwise the bits outside the
      // entry's mask survive.
      if (w.whole) {
        zelio_reg_write(dev, addr, w.value);
      } else {
        ddr_masked_write(dev, addr, w.value, w.mask);
      }
    }
  }
  return SYSAPI_OK;
}

}  // namespace tvx::wox::zeldevice::sysapi


namespace {

// Built on first use. Code inside the sysapi namespace must call it as `::logger()`, because plain
// `logger` would find the namespace `tvx::wox::logger` first.
const std::shared_ptr<tvx::wox::logger::LoggerFacade>& logger() {
  static const auto instance = tvx::wox::logger::LoggerFactory::make("ddr_ctl");
  return instance;
}

constexpr uint32_t RESET_WORD1 = 0x10006020;
// Reset n sits at bit n - 32 of this word: 46 gives bit 14, and 48 to 54 give bits 16 to 22.
constexpr uint32_t DDR_RESET_BITS_WORD1 = 0x007F4000;  // resets 46 and 48..54
constexpr uint32_t SYS_50F4 = 0x100050F4;
constexpr uint32_t SYS_A0B0 = 0x100020B0;
constexpr uint32_t SYS_735C = 0x1000735C;
constexpr uint32_t CTL_SAVE_BYTES = regs::NUM_CTL_REGS * 4;

std::atomic<uint32_t> dump_counter{0};
std::atomic<uint32_t> named_dump_counter{0};

// A failing reset does not stop the rest. The codes are ORed together, so zero means all
// succeeded, while a nonzero result may be a mix of several codes and not one of them.
int32_t resets_in_order(zelio_handle dev, std::initializer_list<uint32_t> bits, uint32_t value) {
  int32_t rc = SYSAPI_OK;
  for (uint32_t bit : bits) rc |= car_set_reset(dev, bit, value);
  return rc;
}

}  // namespace

int32_t ddr_ctl_common_settings(zelio_handle dev) {
  return ddr_apply(dev, preset::COMMON_SETTINGS);
}
int32_t ddr_single_rank_settings(zelio_handle dev) {
  return ddr_apply(dev, preset::SINGLE_RANK);
}
int32_t ddr_single_rank_settings_05(zelio_handle dev) {
  return ddr_apply(dev, preset::SINGLE_RANK_05);
}
int32_t ddr_phy_slice_defaults(zelio_handle dev) {
  return ddr_apply(dev, preset::SLICE_DEFAULTS);
}

namespace {
int32_t board_preset(zelio_handle dev, const preset::BoardWiring& board) {
  return ddr_apply(dev, preset::board_wiring(board));
}
}  // namespace

int32_t ddr_board_preset_tarnel(zelio_handle dev) { return board_preset(dev, preset::TARNEL); }
int32_t ddr_board_preset_colvane(zelio_handle dev) { return board_preset(dev, preset::COLVANE); }
int32_t ddr_board_preset_colvane_alt(zelio_handle dev) { return board_preset(dev, preset::COLVANE_ALT); }
int32_t ddr_board_preset_m71(zelio_handle dev) { return board_preset(dev, preset::M71); }
int32_t ddr_board_preset_m73(zelio_handle dev) { return board_preset(dev, preset::M73); }

int32_t ddr_ctl_set_field_154(zelio_handle dev, uint32_t value) {
  if (value > 127) return SYSAPI_BAD_ARG;
  set_bits(dev, regs::ctl(154), value << 16);
  return SYSAPI_OK;
}

// Selector 0 puts the value in bits 24 to 30 of register 163, after the fixed bits in 165;
// selectors 1 to 3 all lead to the same low bits of 164. A value of 0x12 with selector 0 becomes
// 0x12000000.
int32_t ddr_ctl_set_fields_163_165(zelio_handle dev, uint32_t value, uint32_t selector) {
  if (value > 127 || selector > 3) return SYSAPI_BAD_ARG;
  if (selector != 0) {
    set_bits(dev, regs::ctl(164), value);
  } else {
    set_bits(dev, regs::ctl(165), 0x7F00FF);
    set_bits(dev, regs::ctl(163), value << 24);
  }
  return SYSAPI_OK;
}

int32_t ddr_ctl_set_bit_167_25(zelio_handle dev) {
  set_bits(dev, regs::ctl(167), 1u << 25);
  return SYSAPI_OK;
}

int32_t ddr_sys_set_50f4_bit0(zelio_handle dev, uint32_t bit) {
  if (bit > 1) return SYSAPI_BAD_ARG;
  write_bit(dev, SYS_50F4, 0, bit);
  return SYSAPI_OK;
}

// Issues a mode register read and waits for it, but hands back only the status, not the data.
int32_t ddr_ctl_mode_register_peek(zelio_handle dev, uint32_t mode_register, uint32_t cs) {
  if (mode_register > 0xFF || cs > 0xFF) return SYSAPI_BAD_ARG;
  // This plain write leaves bit 24 clear, so the next step raises it with the selection already in
  // place. Mode register 5 on cs 1 gives 0x00050100 here.
  zelio_reg_write(dev, regs::ctl(186), (cs << 8) | (mode_register << 16));
  set_bits(dev, regs::ctl(186), 1u << 24);
  bool done = false;
  // The limit counts register reads, not time; no delay separates them.
  for (uint32_t reads = 0; reads < DDR_MODE_REGISTER_POLL_LIMIT && !done; ++reads) {
    done = ((zelio_reg_read(dev, regs::ctl(351)) >> 2) & 1u) != 0;
  }
  if (!done) return SYSAPI_TIMEOUT;
  // The two reads are made for their effect on the device, as their values are discarded.
  if ((zelio_reg_read(dev, regs::ctl(24)) & 1u) == 0) {
    zelio_reg_read(dev, regs::ctl(187));
    zelio_reg_read(dev, regs::ctl(188));
  }
  return SYSAPI_OK;
}

// Sets all eight bits in a single step first, then writes 0 to the lines one by one.
int32_t ddr_reset_reassert(zelio_handle dev) {
  set_bits(dev, RESET_WORD1, DDR_RESET_BITS_WORD1);
  return resets_in_order(dev, {46, 48, 49, 50, 51, 52, 53, 54}, 0);
}

int32_t ddr_set_resets(zelio_handle dev, uint32_t value) {
  if (value > 1) return SYSAPI_BAD_ARG;
  return resets_in_order(dev, {46, 48, 49, 50, 51, 52, 53, 54}, value);
}

// Same eight resets as `ddr_set_resets`, but 46 comes seventh, between 53 and 54, instead of
// first.
int32_t ddr_set_resets_alt(zelio_handle dev, uint32_t value) {
  if (value > 1) return SYSAPI_BAD_ARG;
  return resets_in_order(dev, {48, 49, 50, 51, 52, 53, 46, 54}, value);
}

// Reads one of four consecutive words, n = 3 being 0x100020BC. A larger n leaves `*out` untouched.
int32_t ddr_sys_read_a0b0(zelio_handle dev, uint32_t* out, uint32_t n) {
  if (n > 3) return SYSAPI_BAD_ARG;
  *out = zelio_reg_read(dev, SYS_A0B0 + 4 * n);
  return SYSAPI_OK;
}

int32_t ddr_sys_read_735c(zelio_handle dev, uint32_t* out) {
  *out = zelio_reg_read(dev, SYS_735C);
  return SYSAPI_OK;
}

namespace tvx::wox::zeldevice::sysapi {

// Only characters that cannot leave the dump directory or confuse a shell.
std::string ddr_dump_tag(const char* tag) {
  // A null tag counts as empty. Replacement is one for one, so the length stays the same and
  // different tags can end up equal: "a/b" and "a b" both become "a_b".
  std::string out = tag != nullptr ? tag : "";
  for (char& c : out) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) c = '_';
  }
  return out;
}

bool ddr_write_dump_file(zelio_handle dev, const std::string& name, const char* label, uint32_t base,
                         uint32_t count) {
  const std::string path = (tvx::wox::zeldevice::io::zelio_dump_dir() / name).string();
  // No following a link planted under the dump's name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    ::logger()->error(fmt::format("Error opening file {}: {}", path, std::strerror(errno)));
    return false;
  }
  // Once this succeeds the stream owns the descriptor and `fclose` closes both; on failure the
  // descriptor still has to be closed by hand.
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    ::logger()->error(fmt::format("Error opening file {}: {}", path, std::strerror(errno)));
    ::close(fd);
    return false;
  }
  for (uint32_t n = 0; n < count; ++n) {
    // Registers are read live as the lines are written, so the file is not a snapshot of one
    // instant.
    std::fprintf(file, "%s %u=0x%x\n", label, n, zelio_reg_read(dev, base + 4 * n));
  }
  std::fclose(file);
  return true;
}

}  // namespace tvx::wox::zeldevice::sysapi

// The name carries the parity and then the running number: ctl_log_0_0, ctl_log_1_1, ctl_log_0_2.
int32_t ddr_ctl_dump(zelio_handle dev) {
  const uint32_t n = dump_counter.fetch_add(1);
  ddr_write_dump_file(dev, fmt::format("ctl_log_{}_{}", n % 2, n), "CTL", regs::CTL_BASE, regs::NUM_CTL_REGS);
  return SYSAPI_OK;
}

// After a restart the numbering begins at 0 again, so new dumps overwrite earlier files of the
// same name.
void ddr_ctl_dump_restart_counters() {
  dump_counter.store(0);
  named_dump_counter.store(0);
}

int32_t ddr_ctl_dump_named(zelio_handle dev, const char* tag) {
  const uint32_t n = named_dump_counter.fetch_add(1);
  ddr_write_dump_file(dev, fmt::format("ctl_log_{}_{}_{}", ddr_dump_tag(tag), n % 2, n), "CTL", regs::CTL_BASE,
                      regs::NUM_CTL_REGS);
  return SYSAPI_OK;
}

// `*address` is a device address, written through the register path, and needs room for
// `CTL_SAVE_BYTES`. It is moved past the saved block, so a following save lands right behind this
// one; a caller who wants the block back must keep the starting address.
int32_t ddr_ctl_save(zelio_handle dev, uint64_t* address) {
  for (uint32_t n = 0; n < regs::NUM_CTL_REGS; ++n) {
    zelio_reg_write(dev, *address + 4ull * n, zelio_reg_read(dev, regs::ctl(n)));
  }
  *address += CTL_SAVE_BYTES;
  return SYSAPI_OK;
}
