// What crosses the bus seam on the real PCIe and USB backends for the
// bring-up of a device, one model load, one inference and one unload, held
// against traces written by hand from the documented sequences: the
// host-interface records in the order they reach the queue ports (read back
// by the emulated firmware), and the register accesses each step makes, in
// their order.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <vector>

#include "BootedDeviceRig.hpp"

namespace {

using namespace rigtest;
using tvx::wox::emulator::Access;
using tvx::wox::emulator::AccessKind;

// One record at a queue port: its queue, type, header qid, command id (none:
// stamped by a handle, so not fixed) and body words by offset.
struct Record {
  uint32_t queue;
  uint16_t type;
  uint8_t header_qid;
  std::optional<uint32_t> cmd_id;
  std::vector<std::pair<size_t, uint32_t>> words;
};

// Every record the firmware took since `from`, matched one for one.
void expect_records(const emu::FirmwareFrame& frame, size_t from, const std::vector<Record>& golden) {
  const auto taken = frame.requests();
  ASSERT_GE(taken.size(), from);
  std::ostringstream seen;
  for (size_t i = from; i < taken.size(); ++i) seen << taken[i].req.type << "@" << taken[i].qid << " ";
  ASSERT_EQ(taken.size() - from, golden.size()) << "records taken: " << seen.str();
  for (size_t i = 0; i < golden.size(); ++i) {
    const auto& want = golden[i];
    const auto& got = taken[from + i];
    SCOPED_TRACE(::testing::Message() << "record " << i << " type " << want.type);
    EXPECT_EQ(got.qid, want.queue);
    EXPECT_EQ(got.req.type, want.type);
    EXPECT_EQ(got.req.qid, want.header_qid);
    EXPECT_EQ(got.req.no_rsp, 0u);
    if (want.cmd_id) {
      EXPECT_EQ(got.req.cmd_id, *want.cmd_id);
    }
    for (const auto& [offset, value] : want.words) EXPECT_EQ(got.req.get<uint32_t>(offset), value) << "at " << offset;
  }
}

// A register access of the trace; `value` none: any.
struct Reg {
  AccessKind kind;
  uint64_t addr;
  std::optional<uint32_t> value;
};
constexpr AccessKind R = AccessKind::reg_read;
constexpr AccessKind W = AccessKind::reg_write;

// The golden accesses appear in the log in this order (others may come between).
::testing::AssertionResult in_order(const std::vector<Access>& log, const std::vector<Reg>& golden) {
  size_t at = 0;
  for (size_t g = 0; g < golden.size(); ++g) {
    const auto& want = golden[g];
    bool found = false;
    for (; at < log.size(); ++at) {
      const auto& a = log[at];
      if (a.kind == want.kind && a.addr == want.addr && (!want.value || a.value == *want.value)) {
        found = true;
        ++at;
        break;
      }
    }
    if (!found) {
      return ::testing::AssertionFailure() << "access " << g << " (" << (want.kind == R ? "read" : "write") << " 0x"
                                           << std::hex << want.addr << ") missing or out of order";
    }
  }
  return ::testing::AssertionSuccess();
}

// The bring-up's register steps, in their order: boot check, the MCP
// feature register, the SBP queue's flush, the MCP handshake (mailbox 16 gets
// (1, 0), MCP0's start address, mailbox 0's count and two words), the NNP
// copies' packet-id waits, the MCP queue's flush, the feature registers, the
// part type, the scratch test and the version for the power state.
std::vector<Reg> bring_up_registers(bool usb) {
  std::vector<Reg> trace = {{R, 0x10006088, {}}};
  if (usb) trace.push_back({R, 0x10006090, {}});  // the soft-reset check
  const std::vector<Reg> rest = {
      {R, 0x1000A014, {}},         {W, 0x1000A014, 0},          {R, 0x10001008, {}},         {R, 0x10001108, {}},
      {W, 0x1000730C, 1},          {W, 0x1000730C, 0},          {W, 0x10007A80, 0x83800000}, {W, 0x10007A84, 0},
      {R, 0x1000724C, {}},         {R, 0x100072CC, {}},         {R, 0x100072CC, {}},         {R, 0x10030FEC, {}},
      {R, 0x10030FEC, {}},         {R, 0x1000101C, {}},         {R, 0x1000111C, {}},         {W, 0x1000A010, 0x25},
      {W, 0x1000A014, 3},          {R, 0x10006088, {}},         {W, 0x10005114, 0xDEAD},     {W, 0x10005114, 0xFAB1},
      {R, 0x10005114, {}},         {R, 0x10006090, {}},
  };
  trace.insert(trace.end(), rest.begin(), rest.end());
  return trace;
}

// The 32 words of a request written to queue 6's port by register writes
// (the PCIe form); `cmd_id` none: any.
std::vector<Reg> port_words(std::optional<uint32_t> cmd_id, uint32_t word1, std::vector<uint32_t> body) {
  std::vector<Reg> trace = {{W, 0x10000060, cmd_id}, {W, 0x10000060, word1}, {W, 0x10000060, 0}, {W, 0x10000060, 0}};
  body.resize(28, 0);
  for (uint32_t w : body) trace.push_back({W, 0x10000060, w});
  return trace;
}

class GoldenBusTrace : public ::testing::TestWithParam<Backend> {};

TEST_P(GoldenBusTrace, BringUpLoadInferenceAndUnload) {
  const bool usb = GetParam() == Backend::real_usb;
  // A USB chip whose version predates the soft reset logs that at error level.
  auto* logs = tvx::wox::logger::LoggerFactory::get_instance();
  const int32_t max_errors = logs->get_max_error_count();
  logs->set_max_error_count(-1);
  struct Restore {
    tvx::wox::logger::LoggerFactory* logs;
    int32_t max;
    ~Restore() { logs->set_max_error_count(max); }
  } restore{logs, max_errors};
  BootedDeviceRig rig(GetParam());
  rig.start();
  if (::testing::Test::HasFatalFailure()) return;
  const auto bring_up_and_load = rig.chip->log();

  // Bring-up: power state 2 and the thresholds record from the SBP (queue 1);
  // the throttle settings, their read-back and the idle-time setting to the
  // MCP (queue 6). Then the model load: slot 0, its context at 0x8e000000;
  // it travels in a handle, which stamps the command id.
  expect_records(*rig.frame, 0,
                 {
                     {1, 529, 1, 1, {{16, 2}}},
                     {1, 535, 1, 9, {{16, 0x84000000}, {20, 0}}},
                     {6, 288, 6, 9, {{16, 1}, {20, 1000000}}},
                     {6, 290, 6, 10, {{16, 0}}},
                     {6, 305, 0, 0x51000000, {{16, 0}, {20, 0}}},
                     {6, 256, 6, {}, {{16, 0}, {20, 0x8e000000}, {24, 0}}},
                 });
  EXPECT_TRUE(in_order(bring_up_and_load, bring_up_registers(usb)));
  if (!usb) {
    // The load request as 32 register writes to queue 6's port, then the
    // answer's wait and its 16 words from the response port.
    auto load = port_words({}, 0x00060100, {0, 0x8e000000, 0});
    load.push_back({R, 0x1000111C, {}});
    for (int i = 0; i < 16; ++i) load.push_back({R, 0x10000460, {}});
    EXPECT_TRUE(in_order(bring_up_and_load, load));
  }
  // The context as the firmware read it: slot, its fixed words, slot 0's buffers.
  const auto held = rig.models->model(0);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->context[0], 0u);
  uint32_t fixed = 0;
  std::memcpy(&fixed, held->context.data() + 184, 4);
  EXPECT_EQ(fixed, 2000u);
  EXPECT_NE(held->input[0], 0u);

  // One inference: slot 0, buffer set 0, one loop, no dummy run.
  rig.chip->clear_log();
  const size_t before_inference = rig.frame->requests().size();
  const auto [status, right] = rig.infer_once();
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(right);
  expect_records(*rig.frame, before_inference, {{6, 258, 0, {}, {{16, 0}, {20, 0}, {24, 1}, {44, 0}}}});
  if (!usb) {
    EXPECT_TRUE(in_order(rig.chip->log(), port_words({}, 0x00000102, {0, 0, 1, 0, 0, 0, 0, 0})));
  }

  // One unload: slot 0, nothing at 20.
  rig.chip->clear_log();
  const size_t before_unload = rig.frame->requests().size();
  rig.unload();
  expect_records(*rig.frame, before_unload, {{6, 257, 0, {}, {{16, 0}, {20, 0}, {24, 0}}}});
  if (!usb) {
    EXPECT_TRUE(in_order(rig.chip->log(), port_words({}, 0x00000101, {0, 0, 0})));
  }
  EXPECT_EQ(rig.models->model_count(), 0u);
  if (usb) {
    // On USB every record crosses as 8 blocks of 16 bytes and every answer as 4.
    size_t writes = 0, reads = 0;
    for (const auto& a : rig.chip->log()) {
      writes += a.kind == AccessKind::buf_write && a.addr == 0x10000060 && a.size == 16;
      reads += a.kind == AccessKind::buf_read && a.addr == 0x10000460 && a.size == 16;
    }
    EXPECT_EQ(writes, 8u);
    EXPECT_EQ(reads, 4u);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, GoldenBusTrace, ::testing::Values(Backend::real_pcie, Backend::real_usb),
                         [](const auto& info) { return info.param == Backend::real_usb ? "usb" : "pcie"; });

}  // namespace
