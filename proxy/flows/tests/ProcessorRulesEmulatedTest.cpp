// The host's bring-up and inferences on a chip whose processors are not all
// running their firmware: a processor held again, or started without its
// image, answers nothing, and the host fails cleanly.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

#include <gtest/gtest.h>

#include "BootedDeviceRig.hpp"
#include "CoreBoot.hpp"
#include "LogCapture.hpp"

namespace {

using namespace rigtest;
namespace emu = tvx::wox::emulator;

constexpr uint64_t kResets = 0x1000601C;
constexpr uint64_t kMcpImage = 0x83800000;
constexpr uint64_t kSysApiImage = 0x83900000;
constexpr uint64_t kMcp0Control = 0x10007020;

void set_bits(emu::Zel2Chip& chip, uint64_t addr, uint32_t bits) { chip.write32(addr, chip.peek(addr) | bits); }

// After the boot and the model's load, one processor stops: the inference is
// not answered and fails (the time-out's status, or the flow's abort when the
// time-out ends its wait), the device stays; started again in order with its
// image, the processor runs its firmware again.
TEST(ProcessorRules, AnInferenceOnAChipWithAProcessorStoppedFailsCleanly) {
  // The failed inferences log at error level; the limit would end the test there.
  zel::testing::LogCapture logs;
  const struct {
    const char* what;
    uint32_t proc;
    uint64_t start;
    std::function<void(emu::Zel2Chip&)> stop;
  } cases[] = {
      {"NNP3 held in reset", 5, 0, [](emu::Zel2Chip& c) { set_bits(c, kResets, 1u << 3); }},
      {"NNP7 stalled", 9, 0, [](emu::Zel2Chip& c) { set_bits(c, 0x10007044, 0x2); }},
      {"VPU0 held in reset", 10, 0x83A00000, [](emu::Zel2Chip& c) { set_bits(c, kResets, 1u << 20); }},
      {"MCP0 held in reset", 0, kMcpImage, [](emu::Zel2Chip& c) { set_bits(c, kResets, 1u << 16); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BootedDeviceRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_EQ(rig.infer_once(), std::make_pair(0u, true));
    rig.config.inference.inf_timeout_us = 300000;
    c.stop(*rig.chip);
    EXPECT_FALSE(rig.chip->runs_models());
    const auto [status, right] = rig.infer_once();
    EXPECT_TRUE(status == uint32_t{ZT_ENDPOINT_NOT_REACHABLE} || status == uint32_t{ZT_FLOW_ABORTED}) << status;
    EXPECT_FALSE(right);
    if (c.proc == 0) {
      EXPECT_FALSE(rig.boot->mcp_booted());
    }
    // Its image is still where it was written.
    emu::start_core(*rig.chip, c.proc, c.start);
    EXPECT_TRUE(rig.chip->runs_models());
  }
}

// An image that never lands (the write lost on the way): the processor
// starts on memory that holds nothing. MCP0 then never answers its boot and
// the bring-up stops with the boot failure; a VPU without its image lets the
// bring-up through (nothing checks it there), but the chip runs no model.
TEST(ProcessorRules, AProcessorStartedWithoutItsImageAnswersNothing) {
  // The failed boot logs at error level; the limit would end the test there.
  zel::testing::LogCapture logs;
  {
    SCOPED_TRACE("MCP0's image lost");
    BootedDeviceRig rig;
    rig.chip->on_memory_write(kMcpImage, kMcpImage + 0xFFFFF, [chip = rig.chip.get()](uint64_t addr, uint64_t size) {
      const std::vector<uint8_t> none(size, 0);
      chip->poke_memory(addr, none.data(), none.size());
    });
    rig.make_device();
    EXPECT_EQ(rig.device->init(), ZT_ENDPOINT_FIRMWARE_BOOT_FAILURE);
    EXPECT_FALSE(rig.boot->mcp_booted());
    EXPECT_EQ(rig.chip->mcp_boot().answered(), 0u);
  }
  {
    SCOPED_TRACE("VPU0's image lost");
    BootedDeviceRig rig;
    constexpr uint64_t kVpuImage = 0x83A00000;
    // Lost after the host's read-back, as the host stalls the VPU to start it.
    rig.chip->on_write(0x10007A78, [chip = rig.chip.get()](uint64_t, uint32_t old_value, uint32_t new_value) {
      if ((old_value & 0x2) != 0 || (new_value & 0x2) == 0) return;
      const std::array<uint8_t, 64> none{};
      chip->poke_memory(kVpuImage, none.data(), none.size());
    });
    rig.make_device();
    ASSERT_EQ(rig.device->init(), ZT_SUCCESS);
    ASSERT_EQ(rig.device->run(), ZT_SUCCESS);
    EXPECT_FALSE(rig.chip->runs_models());
    EXPECT_EQ(rig.models->model_count(), 0u);
  }
}

// MCP0 stopped again once its boot has answered, before the bring-up's first
// command to it (the sys api image is written right after the boot): the
// command waits unanswered in queue 6 and the bring-up fails there with the
// read's status, before the device's tasks and memory managers exist.
TEST(ProcessorRules, MCP0StoppedAfterItsBootFailsTheBringUp) {
  // The failed bring-up logs at error level; the limit would end the test there.
  zel::testing::LogCapture logs;
  const struct {
    const char* what;
    uint64_t addr;
    uint32_t bits;
  } cases[] = {
      {"MCP0 stalled", kMcp0Control, 0x2},
      {"MCP0 held in reset", kResets, 1u << 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs.clear();
    BootedDeviceRig rig;
    bool stopped = false;
    rig.chip->on_memory_write(kSysApiImage, kSysApiImage + 0xFFFFF,
                              [&stopped, &c, chip = rig.chip.get()](uint64_t, uint64_t) {
                                if (stopped) return;
                                stopped = true;
                                set_bits(*chip, c.addr, c.bits);
                              });
    rig.make_device();
    EXPECT_EQ(rig.device->init(), ZT_HIF_POP_FAILED);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(rig.chip->mcp_boot().answered(), 1u);
    EXPECT_FALSE(rig.boot->mcp_booted());
    EXPECT_STREQ(rig.device->current_bring_up_step(), "MCP throttle settings");
    EXPECT_TRUE(logs.contains("throttling values could not be overwritten, status: ZT_HIF_POP_FAILED"))
        << logs.text();
    // The throttle request is still where the host wrote it, untaken.
    const auto waiting = rig.chip->hif().request_words(emu::fw::MCP_QUEUE);
    ASSERT_EQ(waiting.size(), 32u);
    EXPECT_EQ(waiting[1] & 0xFFFF, emu::fw::MCP_SET_THROTTLE);
    EXPECT_TRUE(rig.frame->requests_of_type(emu::fw::MCP_SET_THROTTLE).empty());
    // No task was made and no memory manager set up.
    EXPECT_FALSE(logs.contains("response processing is active"));
    EXPECT_EQ(rig.device->get_tensor_manager(), nullptr);
    EXPECT_EQ(rig.device->outstanding_requests(), 0u);
  }
}

}  // namespace
