// The simulator backend through a small completing subclass: the register
// window through IZelIO, the memory window beside it, whole-access bounds
// checks, and forward.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "LogCapture.hpp"
#include "LogLimits.hpp"
#include "io/Zel2DeviceSIM.hpp"

namespace {

using tvx::wox::zeldevice::ContextPtr;
using tvx::wox::zeldevice::dev_info;
using tvx::wox::zeldevice::ISimSpace;
using tvx::wox::zeldevice::ISimulator;
using tvx::wox::zeldevice::Zel2DeviceSIM;

// Checks the simulator backend against two 4096-byte arrays that stand for its register and memory
// windows. The fixture hands both arrays and a recording simulator to a small concrete subclass;
// the tests then go through the backend and look directly into the arrays, the recorded calls and
// the captured log. An access has to lie wholly inside its window, or it is refused with an error
// line and moves nothing.
class Space final : public ISimSpace {
 public:
  uint8_t* host_address() override { return bytes.data(); }
  std::vector<uint8_t> bytes = std::vector<uint8_t>(0x1000);
};

// Records what forward receives and answers with a fixed pointer, so a test can see both
// directions of the call.
class Simulator final : public ISimulator {
 public:
  void* forward(uint64_t request, void* argument) override {
    requests.push_back(request);
    arguments.push_back(argument);
    return shared_memory;
  }
  std::vector<uint64_t> requests;
  std::vector<void*> arguments;
  // Any recognisable address would do; it is only compared, and here it points at this object's
  // own list.
  void* shared_memory = &requests;
};

// What an integration adds: the operations the base leaves open.
class TestSim final : public Zel2DeviceSIM {
 public:
  using Zel2DeviceSIM::Zel2DeviceSIM;
  // The overrides here only report success and move no data, so the tests use the register and
  // memory_ functions instead.
  zt_status_code buf_read(uint64_t, uint8_t*, uint64_t, const ContextPtr&) override { return ZT_SUCCESS; }
  zt_status_code buf_write(uint64_t, const uint8_t*, uint64_t, const ContextPtr&) override { return ZT_SUCCESS; }
  std::string get_instance_name() override { return "sim"; }
  zt_status_code initialize_hw() override { return ZT_SUCCESS; }
  std::shared_ptr<dev_info> get_device_info() override { return {}; }
  zt_status_code init_read_strap_id_from_dev() override { return ZT_SUCCESS; }
  zt_status_code init() override { return ZT_SUCCESS; }
  zt_status_code run() override { return ZT_SUCCESS; }
  zt_status_code exit() override { return ZT_SUCCESS; }
};

class SimBackendTest : public ::testing::Test {
 protected:

  // Reads the array directly, past the backend; memcpy avoids any demand on the alignment of the
  // bytes.
  uint32_t reg_at(uint32_t offset) const {
    uint32_t v = 0;
    std::memcpy(&v, registers->bytes.data() + offset, 4);
    return v;
  }

  std::shared_ptr<Simulator> simulator = std::make_shared<Simulator>();
  std::shared_ptr<Space> memory = std::make_shared<Space>();
  std::shared_ptr<Space> registers = std::make_shared<Space>();
  // Members are initialised in the order of declaration, so this one has to stay below the three
  // it is built from.
  std::shared_ptr<TestSim> sim = std::make_shared<TestSim>(simulator, memory, registers);
  const ContextPtr none;
  ScopedNoLogLimits no_limits_;
};

// The window runs from 0x10000000 to 0x10000FFF. A register takes four bytes, so 0x10000FFC is the
// last address accepted.
TEST_F(SimBackendTest, RegisterAccessesAndTheirBounds) {
  const struct {
    uint64_t addr;
    bool inside;
    uint32_t offset;
  } cases[] = {
      {0x10000000, true, 0},
      {0x10000FFC, true, 0xFFC},
      {0x110000000ull, true, 0},  // the upper half is ignored
      {0x10001000, false, 0},
      {0x0FFFFFFC, false, 0},
      // The last three byte offsets would reach past the window.
      {0x10000FFD, false, 0},
      {0x10000FFF, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.addr));
    // Emptied for each case; otherwise a value from an earlier row would spoil the test that a
    // refused write changed nothing.
    std::fill(registers->bytes.begin(), registers->bytes.end(), 0);
    LogCapture log;
    EXPECT_EQ(sim->reg_write(c.addr, 0xA1B2C3D4, none), c.inside ? ZT_SUCCESS : ZT_TENSOR_WRITE_FAILURE);
    uint32_t value = 0x55;
    EXPECT_EQ(sim->reg_read(c.addr, value, none), c.inside ? ZT_SUCCESS : ZT_TENSOR_READ_FAILURE);
    // This form has no status to return, so a refused read shows as 0.
    EXPECT_EQ(sim->reg_read(c.addr, none), c.inside ? 0xA1B2C3D4u : 0u);
    if (c.inside) {
      EXPECT_EQ(value, 0xA1B2C3D4u);
      EXPECT_EQ(reg_at(c.offset), 0xA1B2C3D4u);
      EXPECT_TRUE(log.lines().empty()) << log.text();
    } else {
      EXPECT_EQ(value, 0x55u);  // nothing stored
      EXPECT_TRUE(std::all_of(registers->bytes.begin(), registers->bytes.end(), [](uint8_t b) { return b == 0; }));
      // One line per refused access.
      const auto lines = log.lines();
      // One write and two reads were refused above, which makes three lines.
      ASSERT_EQ(lines.size(), 3u) << log.text();
      EXPECT_NE(lines[0].find("[E:"), std::string::npos);
      EXPECT_NE(lines[0].find("[ztsim_io] Out of bound access"), std::string::npos) << lines[0];
    }
  }
}

TEST_F(SimBackendTest, MemoryWindowChecksStartAndEnd) {
  std::vector<uint8_t> data(0x20, 0x7E);
  // 0x80000FE0 + 0x20 is exactly the window's end, so this is the highest start that 32 bytes can
  // have.
  EXPECT_EQ(sim->memory_write(0x80000FE0, data.data(), data.size()), ZT_SUCCESS);
  EXPECT_EQ(memory->bytes[0xFE0], 0x7E);
  EXPECT_EQ(memory->bytes[0xFFF], 0x7E);
  std::vector<uint8_t> back(0x20);
  EXPECT_EQ(sim->memory_read(0x80000FE0, back.data(), back.size()), ZT_SUCCESS);
  EXPECT_EQ(back, data);

  // The last row's end wraps in 64 bits to 0x8000000F, which looks like an address inside the
  // range. It must be refused before any copying, since the host buffers hold only 32 bytes.
  const struct {
    uint64_t addr;
    uint64_t size;
  } refused[] = {
      {0x80000FF0, 0x20},                                   // runs past the end
      {0x80001000, 1},                                      // starts at the end
      {0x7FFFFFFF, 2},                                      // starts before the window
      {0x80000010, std::numeric_limits<uint64_t>::max()},  // start + size wraps
  };
  LogCapture log;
  for (const auto& r : refused) {
    EXPECT_EQ(sim->memory_read(r.addr, back.data(), r.size), ZT_TENSOR_READ_FAILURE) << r.addr;
    EXPECT_EQ(sim->memory_write(r.addr, data.data(), r.size), ZT_TENSOR_WRITE_FAILURE) << r.addr;
  }
  // Four rows, each with one refused read and one refused write.
  EXPECT_EQ(log.lines().size(), 8u) << log.text();
  // Registers are no memory, and the memory window no registers.
  EXPECT_EQ(sim->memory_read(0x10000000, back.data(), 4), ZT_TENSOR_READ_FAILURE);
  EXPECT_EQ(sim->reg_write(0x80000000, 1, none), ZT_TENSOR_WRITE_FAILURE);
}

TEST_F(SimBackendTest, ForwardPassesItsArgumentsAndResult) {
  int token = 0;
  EXPECT_EQ(sim->forward(42, &token), &simulator->requests);
  // Called without arguments, the backend passes a null argument on, as the second recorded entry
  // shows.
  EXPECT_EQ(sim->forward(), &simulator->requests);
  ASSERT_EQ(simulator->requests.size(), 2u);
  EXPECT_EQ(simulator->requests[0], 42u);
  EXPECT_EQ(simulator->arguments[0], &token);
  EXPECT_EQ(simulator->arguments[1], nullptr);
  EXPECT_EQ(sim->on_system_resume(), ZT_SUCCESS);
  // Recognised by its type behind the interface.
  std::shared_ptr<tvx::wox::zeldevice::IZelIO> io = sim;
  // The cast succeeds only if the object behind the interface really is a simulator backend.
  EXPECT_NE(dynamic_cast<Zel2DeviceSIM*>(io.get()), nullptr);
}

}  // namespace
