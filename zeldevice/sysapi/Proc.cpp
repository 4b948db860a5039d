/*
 * Resets, clocks, stalls and starts the chip's processors. The proc_ functions take one id and
 * look up its row in the PROCS table. Reset and clock calls walk the row's reset bits through the
 * car_ functions, the domain calls use its domain, and stall, run and start address switch on its
 * kind to reach the mcp_, nnp_ or vpu_ function with the row's index. Those functions work on one
 * control word per processor, 4 bytes apart, and check the index themselves. The rwcp_ functions
 * have a single control word and so take no index.
 */
#include "sysapi/Proc.hpp"

#include "sysapi/Car.hpp"
#include "sysapi/ProcRegisters.hpp"

using namespace tvx::wox::zeldevice::sysapi;
namespace regs = tvx::wox::zeldevice::sysapi::proc;

namespace {

// Reset and clock calls accept the whole table; the domain, stall, run and start address calls use
// the limit below instead.
bool valid_reset_id(uint32_t id) { return id < regs::NUM_PROCS; }
// MAX_RUN_PROC_ID is inclusive and must stay below NUM_PROCS, because callers index PROCS straight
// after this check.
bool valid_run_id(uint32_t id) { return id <= regs::MAX_RUN_PROC_ID; }

// Shared by the one-bit operations of all three kinds. Index 2 addresses the word at control_base
// + 8; an index at or past count is refused before any access.
int32_t ctl_bit(zelio_handle dev, uint32_t control_base, uint32_t count, uint32_t index, uint32_t bit, uint32_t value) {
  if (index >= count) return SYSAPI_BAD_ARG;
  write_bit(dev, control_base + 4 * index, bit, value);
  return SYSAPI_OK;
}

// The 64-bit start address: low word, high word, then the load bit.
int32_t wide_start_address(zelio_handle dev, uint32_t address_base, uint32_t control_base, uint32_t count,
                           uint64_t address, uint32_t index) {
  if (index >= count) return SYSAPI_BAD_ARG;
  // Each processor has 8 bytes of address registers: index 3 puts its low word at +24 and its high
  // word at +28.
  zelio_reg_write(dev, address_base + 8 * index, static_cast<uint32_t>(address));
  zelio_reg_write(dev, address_base + 8 * index + 4, static_cast<uint32_t>(address >> 32));
  // The load bit comes last so that both halves of the address are in place when it is set.
  set_bits(dev, control_base + 4 * index, 1u << regs::CTL_START_LOAD_BIT);
  return SYSAPI_OK;
}

}  // namespace

// A row can list several reset bits, and each is asserted in table order.
int32_t proc_assert_reset(zelio_handle dev, uint32_t proc_id) {
  if (!valid_reset_id(proc_id)) return SYSAPI_BAD_ARG;
  for (uint32_t bit : regs::PROCS[proc_id].reset_bits) car_assert_reset(dev, bit);
  return SYSAPI_OK;
}

int32_t proc_deassert_reset(zelio_handle dev, uint32_t proc_id) {
  if (!valid_reset_id(proc_id)) return SYSAPI_BAD_ARG;
  for (uint32_t bit : regs::PROCS[proc_id].reset_bits) car_deassert_reset(dev, bit);
  return SYSAPI_OK;
}

// The reset bit numbers also select the clocks, so one list in the table serves both and a new
// entry there affects both.
int32_t proc_set_clock(zelio_handle dev, uint32_t proc_id, uint32_t on) {
  if (!valid_reset_id(proc_id) || on > 1) return SYSAPI_BAD_ARG;
  for (uint32_t bit : regs::PROCS[proc_id].reset_bits) car_set_clock_enable(dev, bit, on);
  return SYSAPI_OK;
}

// Acts on the domain in the table row, not on the processor alone: any other id whose row names
// the same domain is affected as well.
int32_t proc_set_domain_hold(zelio_handle dev, uint32_t proc_id, uint32_t on) {
  if (!valid_run_id(proc_id) || on > 1) return SYSAPI_BAD_ARG;
  car_set_domain_hold(dev, static_cast<uint32_t>(regs::PROCS[proc_id].domain), on);
  return SYSAPI_OK;
}

int32_t proc_set_domain_gate(zelio_handle dev, uint32_t proc_id, uint32_t on) {
  if (!valid_run_id(proc_id) || on > 1) return SYSAPI_BAD_ARG;
  car_set_domain_gate(dev, static_cast<uint32_t>(regs::PROCS[proc_id].domain), on);
  return SYSAPI_OK;
}

// Release drops the domain hold and gate, then turns the clock on, and lifts reset last, so the
// processor leaves reset with its clock already enabled. The other direction undoes this in
// exactly the reverse order. Keep the two sequences mirrored when changing either.
int32_t proc_reset(zelio_handle dev, uint32_t proc_id, uint32_t release) {
  if (release != 0) {
    // Results are ORed and no step stops the sequence, so a failure code can come back although
    // other steps were carried out. The four helpers return only 0 or the bad-argument code, so
    // the OR gives one of those two.
    int32_t rc = proc_set_domain_hold(dev, proc_id, 0);
    rc |= proc_set_domain_gate(dev, proc_id, 0);
    rc |= proc_set_clock(dev, proc_id, 1);
    rc |= proc_deassert_reset(dev, proc_id);
    return rc;
  }
  int32_t rc = proc_assert_reset(dev, proc_id);
  rc |= proc_set_clock(dev, proc_id, 0);
  rc |= proc_set_domain_gate(dev, proc_id, 1);
  rc |= proc_set_domain_hold(dev, proc_id, 1);
  return rc;
}

int32_t proc_stall(zelio_handle dev, uint32_t proc_id) {
  if (!valid_run_id(proc_id)) return SYSAPI_BAD_ARG;
  const auto& p = regs::PROCS[proc_id];
  switch (p.kind) {
    case regs::Kind::mcp: return mcp_stall(dev, p.index);
    case regs::Kind::nnp: return nnp_stall(dev, p.index);
    // Any kind other than mcp or nnp is treated as a vpu, so a new kind within the run range needs
    // its own case here and in the two switches below.
    default: return vpu_stall(dev, p.index);
  }
}

int32_t proc_run(zelio_handle dev, uint32_t proc_id) {
  if (!valid_run_id(proc_id)) return SYSAPI_BAD_ARG;
  const auto& p = regs::PROCS[proc_id];
  switch (p.kind) {
    case regs::Kind::mcp: return mcp_run(dev, p.index);
    case regs::Kind::nnp: return nnp_run(dev, p.index);
    default: return vpu_run(dev, p.index);
  }
}

// The address is 32 bits for every kind. It is widened for mcp and vpu, whose high address word is
// therefore written as 0; call their own functions for an address above 4 GiB.
int32_t proc_set_start_address(zelio_handle dev, uint32_t proc_id, uint32_t address) {
  if (!valid_run_id(proc_id)) return SYSAPI_BAD_ARG;
  const auto& p = regs::PROCS[proc_id];
  switch (p.kind) {
    case regs::Kind::mcp: return mcp_set_start_address(dev, address, p.index);
    case regs::Kind::nnp: return nnp_set_start_address(dev, address, p.index);
    default: return vpu_set_start_address(dev, address, p.index);
  }
}

// Stall and run are the two values of one control bit: 1 stalls, 0 runs. The nnp, vpu and rwcp
// pairs work the same way.
int32_t mcp_stall(zelio_handle dev, uint32_t index) {
  return ctl_bit(dev, regs::MCP_CONTROL, regs::NUM_MCPS, index, regs::CTL_RUN_STALL_BIT, 1);
}
int32_t mcp_run(zelio_handle dev, uint32_t index) {
  return ctl_bit(dev, regs::MCP_CONTROL, regs::NUM_MCPS, index, regs::CTL_RUN_STALL_BIT, 0);
}
int32_t nnp_stall(zelio_handle dev, uint32_t index) {
  return ctl_bit(dev, regs::NNP_CONTROL, regs::NUM_NNPS, index, regs::CTL_RUN_STALL_BIT, 1);
}
int32_t nnp_run(zelio_handle dev, uint32_t index) {
  return ctl_bit(dev, regs::NNP_CONTROL, regs::NUM_NNPS, index, regs::CTL_RUN_STALL_BIT, 0);
}
int32_t vpu_stall(zelio_handle dev, uint32_t index) {
  return ctl_bit(dev, regs::VPU_CONTROL, regs::NUM_VPUS, index, regs::CTL_RUN_STALL_BIT, 1);
}
int32_t vpu_run(zelio_handle dev, uint32_t index) {
  return ctl_bit(dev, regs::VPU_CONTROL, regs::NUM_VPUS, index, regs::CTL_RUN_STALL_BIT, 0);
}

int32_t mcp_set_start_address(zelio_handle dev, uint64_t address, uint32_t index) {
  return wide_start_address(dev, regs::MCP_START_ADDRESS, regs::MCP_CONTROL, regs::NUM_MCPS, address, index);
}

int32_t vpu_set_start_address(zelio_handle dev, uint64_t address, uint32_t index) {
  return wide_start_address(dev, regs::VPU_START_ADDRESS, regs::VPU_CONTROL, regs::NUM_VPUS, address, index);
}

// This kind has a single 32-bit address register per processor, 4 bytes apart, so it cannot use
// wide_start_address. The order is the same: address first, load bit second.
int32_t nnp_set_start_address(zelio_handle dev, uint32_t address, uint32_t index) {
  if (index >= regs::NUM_NNPS) return SYSAPI_BAD_ARG;
  zelio_reg_write(dev, regs::NNP_START_ADDRESS + 4 * index, address);
  set_bits(dev, regs::NNP_CONTROL + 4 * index, 1u << regs::CTL_START_LOAD_BIT);
  return SYSAPI_OK;
}

// The bit 2 and bit 3 functions share the control word with stall and load, and each changes just
// its own bit.
int32_t mcp_set_ctl_bit2(zelio_handle dev, uint32_t index) {
  return ctl_bit(dev, regs::MCP_CONTROL, regs::NUM_MCPS, index, regs::CTL_BIT2, 1);
}
int32_t mcp_clear_ctl_bit2(zelio_handle dev, uint32_t index) {
  return ctl_bit(dev, regs::MCP_CONTROL, regs::NUM_MCPS, index, regs::CTL_BIT2, 0);
}
int32_t mcp_set_ctl_bit3(zelio_handle dev, uint32_t index) {
  return ctl_bit(dev, regs::MCP_CONTROL, regs::NUM_MCPS, index, regs::CTL_BIT3, 1);
}
int32_t nnp_set_ctl_bit2(zelio_handle dev, uint32_t index) {
  return ctl_bit(dev, regs::NNP_CONTROL, regs::NUM_NNPS, index, regs::CTL_BIT2, 1);
}
int32_t nnp_clear_ctl_bit2(zelio_handle dev, uint32_t index) {
  return ctl_bit(dev, regs::NNP_CONTROL, regs::NUM_NNPS, index, regs::CTL_BIT2, 0);
}
int32_t vpu_set_ctl_bit3(zelio_handle dev, uint32_t index) {
  return ctl_bit(dev, regs::VPU_CONTROL, regs::NUM_VPUS, index, regs::CTL_BIT3, 1);
}

int32_t rwcp_stall(zelio_handle dev) {
  set_bits(dev, regs::RWCP_CONTROL, 1u << regs::CTL_RUN_STALL_BIT);
  return SYSAPI_OK;
}

int32_t rwcp_run(zelio_handle dev) {
  clear_bits(dev, regs::RWCP_CONTROL, 1u << regs::CTL_RUN_STALL_BIT);
  return SYSAPI_OK;
}

int32_t rwcp_set_word(zelio_handle dev, uint32_t value) {
  zelio_reg_write(dev, regs::RWCP_WORD, value);
  return SYSAPI_OK;
}

// The register gives a source number, not a processor id, so it is translated through a table. A
// number past the table's end gives NO_PROC while the call still returns 0, so callers must check
// the output and not just the result.
int32_t proc_get_current_id(zelio_handle dev, uint32_t* out) {
  const uint32_t source = zelio_reg_read(dev, regs::CURRENT_PROC);
  *out = source < regs::CURRENT_SOURCE_TO_ID.size() ? regs::CURRENT_SOURCE_TO_ID[source] : regs::NO_PROC;
  return SYSAPI_OK;
}
