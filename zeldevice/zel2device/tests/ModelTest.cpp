// The device-side model record: the section layout from a base address and
// the low-32-bit log of its numbers.
#include <gtest/gtest.h>

#include "LogCapture.hpp"
#include "Model.hpp"

namespace {

using tvx::wox::zeldevice::zel2device::model::Model;
using tvx::wox::zeldevice::zel2device::model::ModelParams;
using tvx::wox::zeldevice::zel2device::model::to_hex_string;

// Each case pairs section sizes with hand-computed addresses. A section starts where the one
// before it ends, rounded up to the next 4096 bytes, so a section of size 0 shares its address
// with its successor.
TEST(ModelRecord, LaysOutTheSectionsOnPageBoundaries) {
  struct Case {
    const char* name;
    ModelParams p;
    // Expected addresses in layout order, ending just past the block. In the unaligned case the
    // base 0x80000010 is first rounded up to 0x80001000; the 3 command bytes then take one page,
    // the 4 kernel library bytes another, and the four empty sections share 0x80003000 with the
    // input.
    uint64_t qpcmds, kernel_lib, vpu_kernel_lib, weights, params, vpu_params, ip, op, scratch, end;
  };
  // Every LLM size 0, as the device object passes them: the LLM areas sit at the end of the scratch.
  const Case cases[] = {
      {"qp_size one byte over a page",
       {.base_addr = 0x12700000, .qp_size = 0x1001},
       0x12700000, 0x12702000, 0x12702000, 0x12702000, 0x12702000, 0x12702000, 0x12702000, 0x12702000,
       0x12702000, 0x12702000},
      {"unaligned base",
       {.base_addr = 0x80000010, .ip_size = 1, .op_size = 2, .qp_size = 3, .kernel_lib_size = 4},
       0x80001000, 0x80002000, 0x80003000, 0x80003000, 0x80003000, 0x80003000, 0x80003000, 0x80004000,
       0x80005000, 0x80005000},
      {"sizes of exactly a page and of 0",
       {.base_addr = 0x80000000, .ip_size = 4096, .op_size = 0, .qp_size = 4096, .kernel_lib_size = 0,
        .vpu_kernel_lib_size = 4096, .weights_size = 8192, .params_size = 1, .scratch_size = 0x200000,
        .vpu_params_size = 4095},
       0x80000000, 0x80001000, 0x80001000, 0x80002000, 0x80004000, 0x80005000, 0x80006000, 0x80007000,
       0x80007000, 0x80207000},
      {"above 4 GiB",
       {.base_addr = 0x123456000, .ip_size = 0x10, .op_size = 0x10, .qp_size = 0x10, .scratch_size = 0x10},
       0x123456000, 0x123457000, 0x123457000, 0x123457000, 0x123457000, 0x123457000, 0x123457000, 0x123458000,
       0x123459000, 0x12345A000},
  };
  for (const auto& c : cases) {
    const Model m(c.p);
    EXPECT_EQ(m.qpcmds_addr, c.qpcmds) << c.name;
    EXPECT_EQ(m.kernel_lib_addr, c.kernel_lib) << c.name;
    EXPECT_EQ(m.vpu_kernel_lib_addr, c.vpu_kernel_lib) << c.name;
    EXPECT_EQ(m.weights_addr, c.weights) << c.name;
    EXPECT_EQ(m.params_addr, c.params) << c.name;
    EXPECT_EQ(m.vpu_params_addr, c.vpu_params) << c.name;
    EXPECT_EQ(m.ip_addr, c.ip) << c.name;
    EXPECT_EQ(m.op_addr, c.op) << c.name;
    EXPECT_EQ(m.scratch_addr, c.scratch) << c.name;
    // With sizes of 0 nothing separates these areas, so each must equal the end of the scratch,
    // which is also the end of the block.
    for (uint64_t llm : {m.key_in_addr, m.key_out_addr, m.value_in_addr, m.value_out_addr, m.rope_in_addr,
                         m.key_in_scale_addr, m.key_out_scale_addr, m.value_in_scale_addr, m.value_out_scale_addr,
                         m.requant_in_addr, m.requant_in_scale_addr, m.ip_scale_addr, m.out_scale_addr, m.end_addr})
      EXPECT_EQ(llm, c.end) << c.name;
    // The extent counts from the rounded-up first section, not from base_addr: the unaligned case
    // gives 0x80005000 - 0x80001000 = 0x4000, without the 0xFF0 bytes skipped before it.
    EXPECT_EQ(Model::extent(c.p), c.end - c.qpcmds) << c.name;
  }
}

// The scratch is the only nonempty section ahead of the LLM areas, so it sits at the base and
// key_in starts one page later. Each LLM area has at least one byte and thus its own page, so two
// swapped areas would show up as swapped addresses.
TEST(ModelRecord, LlmAreasFollowEachOtherInTheirOrder) {
  ModelParams p{.base_addr = 0x80000000, .scratch_size = 0x1000};
  p.key_in_size = 1;
  p.key_out_size = 0x1000;
  // One byte over a page costs a second page: value_in starts at 0x80003000 and pushes value_out
  // to 0x80005000.
  p.value_in_size = 0x1001;
  p.value_out_size = 1;
  p.rope_in_size = 1;
  p.key_in_scale_size = 1;
  p.key_out_scale_size = 1;
  p.value_in_scale_size = 1;
  p.value_out_scale_size = 1;
  p.requant_in_size = 1;
  p.requant_in_scale_size = 1;
  p.ip_scale_size = 1;
  p.out_scale_size = 1;
  const Model m(p);
  EXPECT_EQ(m.key_in_addr, 0x80001000u);
  EXPECT_EQ(m.key_out_addr, 0x80002000u);
  EXPECT_EQ(m.value_in_addr, 0x80003000u);
  EXPECT_EQ(m.value_out_addr, 0x80005000u);
  EXPECT_EQ(m.rope_in_addr, 0x80006000u);
  EXPECT_EQ(m.key_in_scale_addr, 0x80007000u);
  EXPECT_EQ(m.key_out_scale_addr, 0x80008000u);
  EXPECT_EQ(m.value_in_scale_addr, 0x80009000u);
  EXPECT_EQ(m.value_out_scale_addr, 0x8000A000u);
  EXPECT_EQ(m.requant_in_addr, 0x8000B000u);
  EXPECT_EQ(m.requant_in_scale_addr, 0x8000C000u);
  EXPECT_EQ(m.ip_scale_addr, 0x8000D000u);
  EXPECT_EQ(m.out_scale_addr, 0x8000E000u);
  EXPECT_EQ(m.end_addr, 0x8000F000u);
  // One scratch page plus fourteen pages for the thirteen LLM areas make fifteen, 0xF000.
  EXPECT_EQ(Model::extent(p), 0xF000u);
}

TEST(ModelRecord, LogsSizesAndAddressesByTheirLow32Bits) {
  // The capture has to exist before the record is built, because the constructor writes the log
  // lines.
  LogCapture log;
  const Model m({.base_addr = 0x123456000, .qp_size = 0x1001});
  const std::string text = log.text();
  EXPECT_NE(text.find("qp_size: 0x1001"), std::string::npos) << text;
  EXPECT_NE(text.find("rearranged_weights_size: 0x0"), std::string::npos) << text;
  EXPECT_NE(text.find("qpcmds_addr: 0x23456000"), std::string::npos) << text;
  EXPECT_NE(text.find("kernel_lib_addr: 0x23458000"), std::string::npos) << text;
  // The full address must not appear: bit 32 is dropped from the log only, while the record itself
  // keeps 64-bit addresses.
  EXPECT_EQ(text.find("0x123456000"), std::string::npos) << text;
  EXPECT_EQ(to_hex_string(0), "0x0");
  EXPECT_EQ(to_hex_string(-1), "0xffffffff");
}

}  // namespace
