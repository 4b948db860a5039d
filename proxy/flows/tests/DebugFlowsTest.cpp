// Debug access through a real connected client and a real device manager:
// what reaches each device, what the answer carries, and the answers to
// requests that fail.
#include <gtest/gtest.h>

#include "LogCapture.hpp"
#include "ServiceDevice.hpp"
#include "ServiceFlowFixture.hpp"
#include "flows/DebugFlows.hpp"
#include "flows/OnceAbortableFlowDecorator.hpp"

namespace {

using namespace flowtest;
namespace fl = tvx::wox::proxy::flows;

// The value argument has two uses in this suite: for register and memory writes it is the data
// word, for block transfers the byte count. Reads of a single word leave it at 0.
std::shared_ptr<proxy_req> debug_request(uint16_t code, uint64_t mask, uint64_t addr, uint32_t value = 0) {
  auto req = ServiceFlowFixture::make_request(code, mask);
  req->args.debug.addr = addr;
  req->args.debug.value = value;
  return req;
}

// Two devices with ids 0 and 1, so mask 0b01 selects zero, 0b10 selects one and 0b11 both. A
// higher bit names a device that does not exist here.
class DebugFlows : public ServiceFlowFixture {
 protected:
  void SetUp() override {
    ServiceFlowFixture::SetUp();
    zero = std::make_shared<ServiceDevice>(0);
    one = std::make_shared<ServiceDevice>(1);
    enumerate(zero);
    enumerate(one);
  }
  std::shared_ptr<ServiceDevice> zero;
  std::shared_ptr<ServiceDevice> one;
};

// Both devices are read, but the answer has room for one word, so the later device overwrites the
// earlier: 0x111 from zero is replaced by 0x222 from one.
TEST_F(DebugFlows, RegisterReadKeepsTheLastDevicesWord) {
  zero->registers[0x1000A000] = 0x111;
  one->registers[0x1000A000] = 0x222;
  const Sent s = ask(debug_request(PROXY_REQ_QUARLO_REGREAD, 0b11, 0x1000A000));
  EXPECT_EQ(s.header.status, 0u);
  EXPECT_EQ(s.header.args.read.value, 0x222u);
  EXPECT_GE(s.header.args.read.time_in_ms, 0.0f);
  EXPECT_TRUE(s.payload.empty());
  // 268476416 is 0x1000A000 in decimal. Comparing the whole list also proves that each device was
  // read exactly once.
  EXPECT_EQ(zero->taken_accesses(), std::vector<std::string>{"rr 268476416"});
  EXPECT_EQ(one->taken_accesses(), std::vector<std::string>{"rr 268476416"});
}

TEST_F(DebugFlows, WritesReachEveryDevice) {
  // The register write takes the low 32 bits of the address, the memory write all 64.
  const uint64_t wide = (uint64_t{5} << 32) | 0x80000010;
  // The address is 0x580000010, and the register write must land at 0x80000010 with the upper 5
  // dropped.
  Sent s = ask(debug_request(PROXY_REQ_QUARLO_REGWRITE, 0b11, wide, 0xABCD));
  EXPECT_EQ(s.header.status, 0u);
  EXPECT_EQ(zero->registers[0x80000010], 0xABCDu);
  EXPECT_EQ(one->registers[0x80000010], 0xABCDu);
  s = ask(debug_request(PROXY_REQ_QUARLO_MEMWRITE, 0b11, wide, 0x04030201));
  EXPECT_EQ(s.header.status, 0u);
  for (auto& d : {zero, one}) {
    // The word is stored low byte first: 0x04030201 puts 1 at the address and 4 three bytes
    // further on.
    EXPECT_EQ(d->memory[wide], 1);
    EXPECT_EQ(d->memory[wide + 3], 4);
  }
  // Mask 0b10 reads back from device one alone, at the full 64-bit address.
  s = ask(debug_request(PROXY_REQ_QUARLO_MEMREAD, 0b10, wide));
  EXPECT_EQ(s.header.status, 0u);
  EXPECT_EQ(s.header.args.read.value, 0x04030201u);
}

TEST_F(DebugFlows, BlockTransfers) {
  std::vector<uint8_t> block(4096);
  // Neighbouring bytes differ and wrap modulo 256 (index 37 gives 259, stored as 3), so a lost or
  // shifted byte shows up in the comparison.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  auto write = debug_request(PROXY_REQ_QUARLO_BLKWRITE, 0b01, 0x90000000, 4096);
  Sent s = ask(write, block);
  EXPECT_EQ(s.header.status, 0u);
  EXPECT_TRUE(s.payload.empty());
  s = ask(debug_request(PROXY_REQ_QUARLO_BLKREAD, 0b01, 0x90000000, 4096));
  EXPECT_EQ(s.header.status, 0u);
  EXPECT_EQ(s.header.payload_size, 4096u);
  EXPECT_EQ(s.payload, block);

  // The size is what the request claims and the payload is the number of bytes really sent, so a
  // row can make the two disagree.
  struct Case {
    const char* name;
    uint16_t code;
    uint64_t mask;
    uint32_t size;
    size_t payload;
    uint32_t status;
  };
  const std::vector<Case> cases{
      {"unknown endpoint, read", PROXY_REQ_QUARLO_BLKREAD, 0b100, 4096, 0, ZT_ENDPOINT_NOT_AVAILABLE},
      {"unknown endpoint, write", PROXY_REQ_QUARLO_BLKWRITE, 0b100, 16, 16, ZT_ENDPOINT_NOT_AVAILABLE},
      {"short block payload", PROXY_REQ_QUARLO_BLKWRITE, 0b01, 4096, 4095, 312},
      {"read of size 0", PROXY_REQ_QUARLO_BLKREAD, 0b01, 0, 0, ZT_INVALID_VALUE},
  };
  // Drops the accesses of the successful transfers above, so the emptiness check after the loop
  // covers the failing requests alone.
  zero->taken_accesses();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The filler 0xEE differs from block[0], which is 0, so a write that slipped through would be
    // seen in device memory.
    s = ask(debug_request(c.code, c.mask, 0x90000000, c.size), std::vector<uint8_t>(c.payload, 0xEE));
    EXPECT_EQ(s.header.status, c.status);
    EXPECT_EQ(s.header.payload_size, 0u);
    EXPECT_TRUE(s.payload.empty());
  }
  EXPECT_TRUE(zero->taken_accesses().empty()) << "no failed request reached a device";
  EXPECT_EQ(zero->memory[0x90000000], block[0]);
}

// One failing device is enough to fail the whole request, even though zero works. The reads then
// answer 0 and not the 7 that zero holds in its register.
TEST_F(DebugFlows, DeviceFailuresAreAnswered) {
  one->fail = ZT_ENDPOINT_NOT_REACHABLE;
  one->registers[0x10] = 9;
  zero->registers[0x10] = 7;
  const std::vector<uint16_t> codes{PROXY_REQ_QUARLO_REGREAD,  PROXY_REQ_QUARLO_MEMREAD, PROXY_REQ_QUARLO_REGWRITE,
                                    PROXY_REQ_QUARLO_MEMWRITE, PROXY_REQ_QUARLO_BLKREAD, PROXY_REQ_QUARLO_BLKWRITE};
  for (uint16_t code : codes) {
    SCOPED_TRACE(code);
    // The 4 serves every code in the loop: it is the data word for the word writes and the byte
    // count for the block transfers, where it matches the four payload bytes.
    const Sent s = ask(debug_request(code, 0b11, 0x10, 4), std::vector<uint8_t>(4, 1));
    EXPECT_EQ(s.header.status, static_cast<uint32_t>(ZT_ENDPOINT_NOT_REACHABLE));
    EXPECT_TRUE(s.payload.empty());
    if (code == PROXY_REQ_QUARLO_REGREAD || code == PROXY_REQ_QUARLO_MEMREAD) {
      EXPECT_EQ(s.header.args.read.value, 0u);
    }
  }
  // Over several failing devices the first one's status is answered.
  zero->fail = ZT_INVALID_VALUE;
  // Device one still fails with ZT_ENDPOINT_NOT_REACHABLE, so the answer shows that zero's status,
  // met first, is not overwritten by the later one.
  EXPECT_EQ(ask(debug_request(PROXY_REQ_QUARLO_REGWRITE, 0b11, 0x10, 1)).header.status,
            static_cast<uint32_t>(ZT_INVALID_VALUE));
  zero->fail = ZT_SUCCESS;
  // Without a good device in the mask: no device is touched.
  zero->taken_accesses();
  // Mask 0b1000 selects device 3, which was never enumerated. These word accesses answer
  // ZT_INTERNAL_ERROR there, while the block transfers answer ZT_ENDPOINT_NOT_AVAILABLE for an
  // unknown device.
  for (uint16_t code : {PROXY_REQ_QUARLO_REGREAD, PROXY_REQ_QUARLO_MEMREAD, PROXY_REQ_QUARLO_MEMWRITE}) {
    const Sent s = ask(debug_request(code, 0b1000, 0x10));
    EXPECT_EQ(s.header.status, static_cast<uint32_t>(ZT_INTERNAL_ERROR)) << code;
    EXPECT_EQ(s.header.args.read.value, 0u);
  }
  EXPECT_TRUE(zero->taken_accesses().empty());
}

class QueuedDebugFlows : public DebugFlows {
 protected:
  // The flag is set in the constructor because gtest calls SetUp after it; flows then stay queued
  // until the test itself calls manager->run().
  QueuedDebugFlows() { run_at_setup = false; }
};

// Each abort returns ZT_FLOW_ABORTED, but the answers differ by flow: the register and block reads
// keep that status, while the memory write ends with ZT_INTERNAL_ERROR.
TEST_F(QueuedDebugFlows, AbortedWhileQueuedTheyStillEndThroughTheirAnswer) {
  struct Case {
    fl::FlowType type;
    uint16_t code;
    uint32_t answer;
  };
  const std::vector<Case> cases{
      {fl::QUARLO_REG_READ_FLOW, PROXY_REQ_QUARLO_REGREAD, ZT_FLOW_ABORTED},
      {fl::QUARLO_MEM_WRITE_FLOW, PROXY_REQ_QUARLO_MEMWRITE, ZT_INTERNAL_ERROR},
      {fl::QUARLO_BLK_READ_FLOW, PROXY_REQ_QUARLO_BLKREAD, ZT_FLOW_ABORTED},
  };
  std::vector<std::shared_ptr<fl::IFlow>> flows;
  for (const auto& c : cases) {
    auto flow = factory.create_flow(c.type, debug_request(c.code, 0b1, 0x20, 4), {}, {}, {}, client, {}, {}, {}, {});
    ASSERT_TRUE(flow && *flow);
    ASSERT_TRUE(std::dynamic_pointer_cast<fl::OnceAbortableFlowDecorator>(*flow)) << "debug flows come decorated";
    (*flow)->init();
    (*flow)->run();
    EXPECT_EQ((*flow)->abort(), ZT_FLOW_ABORTED);
    flows.push_back(*flow);
  }
  // The task starts only now, after every flow was aborted, so begin and finish meet flows that
  // are already marked.
  manager->run();
  const auto got = answers(cases.size());
  ASSERT_EQ(got.size(), cases.size());
  // Matching by index relies on the answers arriving in the order in which the flows were
  // submitted.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i].header.status, cases[i].answer) << i;
  EXPECT_TRUE(zero->taken_accesses().empty());
}

}  // namespace
