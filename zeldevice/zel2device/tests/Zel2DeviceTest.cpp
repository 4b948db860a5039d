// The device object over the emulated chip: register access, host-driven
// model placement with its read-back check, and inference over the
// streaming engine, checked against hand-written access traces.
#include <gtest/gtest.h>

#include <vector>

#include "EmulatedDevice.hpp"
#include "LogCapture.hpp"
#include "LogLimits.hpp"
#include "TraceAssert.hpp"
#include "Zel2Device.hpp"
#include "Zel2TestModel.hpp"

namespace {

using namespace zel2_test;
using tvx::wox::emulator::Access;
using tvx::wox::emulator::AccessKind;
using tvx::wox::emulator::EmulatedDevice;
using tvx::wox::emulator::no_access;
using tvx::wox::emulator::RegWrite;
using tvx::wox::emulator::writes_are;
using tvx::wox::zeldevice::zel2device::Zel2Device;
using zel::testing::model_files::emulator_reference_output;
using zel::testing::model_files::EmulatorProgram;

// Where the small model lands in an empty window (hand-computed from the
// section sizes, each padded to 4096): the block spans 0x209000 bytes with
// its 2 MiB scratch, and an inference's input and output follow it.
constexpr uint64_t BASE = 0x80000000;
constexpr uint64_t KERNEL_LIB = 0x80001000;
constexpr uint64_t VPU_KERNEL_LIB = 0x80002000;
// The 5000 weight bytes need two pages, hence the gap of 0x2000 before the parameters.
constexpr uint64_t WEIGHTS = 0x80003000;
constexpr uint64_t PARAMS = 0x80005000;
constexpr uint64_t VPU_PARAMS = 0x80006000;
// The pages at 0x80007000 and 0x80008000 are the block's own input and output sections; the
// scratch follows them.
constexpr uint64_t SCRATCH = 0x80009000;
// 0x80009000 plus the 2 MiB scratch, the first address after the block.
constexpr uint64_t INPUT_AREA = 0x80209000;
constexpr uint64_t OUTPUT_AREA = 0x8020A000;
constexpr uint64_t PKID_REG_Q5 = 0x10031000;  // 0x10030FEC + 4 * 5

class DeviceTest : public ::testing::Test {
 protected:
  // Looks into the chip's memory directly rather than through the device object, so a check does
  // not depend on the code under test.
  std::vector<uint8_t> bytes_at(uint64_t addr, size_t n) {
    std::vector<uint8_t> out(n);
    d.chip->peek_memory(addr, out.data(), n);
    return out;
  }
  size_t buffer_writes() const {
    size_t n = 0;
    for (const auto& a : d.chip->log()) n += a.kind == AccessKind::buf_write;
    return n;
  }

  ScopedNoLogLimits no_limits_;
  // Members are built in declaration order: the device needs the io of the emulated chip, and the
  // buffer is serialized from the model. A test that changes the model afterwards has to call
  // build again, since the buffer keeps the original bytes.
  EmulatedDevice d;
  std::shared_ptr<Zel2Device> dev = std::make_shared<Zel2Device>(d.io);
  TestModel model = small_model();
  std::vector<uint8_t> buffer = build(model);
};

TEST_F(DeviceTest, RegisterAccessAndStrapId) {
  d.chip->set_strap(0x25);
  // Only the low digit of the strap value 0x25 reaches the id, and the call also stores it in the
  // strap_id member.
  EXPECT_EQ(dev->get_strap_id(), "5");
  EXPECT_EQ(dev->strap_id, "5");
  EXPECT_EQ(dev->reg_write(0x10006000, 0x1234, {}), 0);
  EXPECT_EQ(dev->reg_read_value(0x10006000, {}), 0x1234u);
  d.io->fail_next_access();
  // reg_read_value has no status to return, so a failed read comes back as all ones. A caller that
  // must tell this from a register really holding 0xFFFFFFFF needs reg_read, which passes the
  // status on as below.
  EXPECT_EQ(dev->reg_read_value(0x10006000, {}), 0xFFFFFFFFu);
  d.io->fail_next_access(ZT_TENSOR_READ_FAILURE);
  uint32_t value = 0;
  EXPECT_EQ(dev->reg_read(0x10006000, value, {}), ZT_TENSOR_READ_FAILURE);

  EXPECT_EQ(dev->get_io(), d.io);
  auto* handle = dev->new_sysapi_handle();
  EXPECT_EQ(handle->get(), d.io.get());
  // The handle is a heap object that belongs to the caller; deleting it leaves the device's own io
  // in place.
  delete handle;
  EXPECT_EQ(dev->get_endpoint_id(), 0);
  EXPECT_TRUE(dev->is_available());
  EXPECT_EQ(dev->clear_status(), 0);
  EXPECT_EQ(dev->get_status(), 0u);
  // The window is 0x40000000 bytes from 0x80000000. A range may end exactly at its end, but one
  // byte more, or a start one byte below it, is out.
  EXPECT_TRUE(Zel2Device::is_ddr_range(0x80000000, 0x40000000));
  EXPECT_FALSE(Zel2Device::is_ddr_range(0x80000000, 0x40000001));
  EXPECT_FALSE(Zel2Device::is_ddr_range(0x7FFFFFFF, 1));
}

TEST_F(DeviceTest, LoadPlacesEverySectionOnceAndASecondLoadWritesNothing) {
  ASSERT_EQ(dev->load_model(buffer), 0);
  EXPECT_TRUE(dev->has_model(model.crc));
  const auto& cs = *model.sections[kCmdStream];
  // The 28-byte header of the command stream stays on the host: device memory at the base holds
  // only the 64 command bytes, taken from offsets 28 to 91 of the section.
  EXPECT_EQ(bytes_at(BASE, 64), std::vector<uint8_t>(cs.begin() + 28, cs.begin() + 92));
  EXPECT_EQ(bytes_at(KERNEL_LIB, 100), *model.sections[kKernelLib]);
  EXPECT_EQ(bytes_at(VPU_KERNEL_LIB, 40), *model.sections[kVpuKernelLib]);
  EXPECT_EQ(bytes_at(WEIGHTS, 5000), *model.sections[kWeights]);
  EXPECT_EQ(bytes_at(PARAMS, 50), *model.sections[kParams]);
  EXPECT_EQ(bytes_at(VPU_PARAMS, 30), *model.sections[kVpuParams]);
  const auto record = *dev->models.at(model.crc);
  // The queue, command and packet ids come from the last 32 command bytes, the final descriptor;
  // infer later polls that queue for that packet id.
  EXPECT_EQ(record->qid, 5u);
  EXPECT_EQ(record->cmdid, 8u);
  EXPECT_EQ(record->pkid, 0xC0FFEEu);
  EXPECT_EQ(record->qpcmds_size, 64u);
  EXPECT_EQ(record->scratch_addr, SCRATCH);
  // One write for each of the six sections that carry data. The input, output and scratch sections
  // only reserve space.
  EXPECT_EQ(buffer_writes(), 6u);

  // Clearing the log here lets the check below speak for the second load alone, which must not
  // even read the sections back.
  d.chip->clear_log();
  LogCapture log;
  EXPECT_EQ(dev->load_model(buffer), 0);
  EXPECT_TRUE(no_access(*d.chip));
  EXPECT_NE(log.text().find("model already loaded to device"), std::string::npos);
}

TEST_F(DeviceTest, WithoutIoSizesInputOutputAndScratchCoincide) {
  // A missing size counts as 0, so these sections take no page and fall together with the scratch.
  // This differs from a missing io description, which is refused.
  model.ip_size.reset();
  model.op_size.reset();
  ASSERT_EQ(dev->load_model(build(model)), 0);
  const auto record = *dev->models.at(model.crc);
  EXPECT_EQ(record->ip_addr, record->op_addr);
  EXPECT_EQ(record->op_addr, record->scratch_addr);
}

TEST_F(DeviceTest, AFailedReadBackLeavesNoRecordAndFreesTheBlock) {
  LogCapture log;
  // Memory that corrupts the weights as they land.
  d.chip->on_memory_write(WEIGHTS, WEIGHTS + 5000, [this](uint64_t addr, uint64_t size) {
    // The hook acts only on one write of the whole weights section. The size test also keeps it
    // off the second model below, whose weights start at the same address but are 4000 bytes long.
    if (addr != WEIGHTS || size != 5000) return;
    uint8_t b = 0;
    d.chip->peek_memory(addr + 17, &b, 1);
    // Flipping one bit changes the byte whatever its value, so the read-back is certain to differ
    // from the file.
    b ^= 0x01;
    d.chip->poke_memory(addr + 17, &b, 1);
  });
  EXPECT_EQ(dev->load_model(buffer), ZT_MODEL_LOAD_FAILURE);
  EXPECT_NE(log.text().find("model integrity check failed for weights"), std::string::npos) << log.text();
  // The result is reported per section, so damage to the weights does not taint a section that
  // arrived intact.
  EXPECT_NE(log.text().find("model integrity check passed for vpu_kernel_lib"), std::string::npos);
  EXPECT_FALSE(dev->has_model(model.crc));

  // The block was given back: another model takes the same base.
  TestModel other = small_model();
  other.crc = 0x2;
  other.sections[kWeights] = pattern(4000, 9);
  ASSERT_EQ(dev->load_model(build(other)), 0);
  // Had the failed load kept its block, this model could not have landed on the base.
  EXPECT_EQ((*dev->models.at(0x2))->base_addr, BASE);
}

TEST_F(DeviceTest, BadHeadersAreRefusedBeforeAnyAccess) {
  // Both helpers start from a fresh small model, so each case has exactly one defect and the
  // expected status cannot come from another one.
  const auto without = [](Section s) {
    TestModel m = small_model();
    m.sections[s].reset();
    return build(m);
  };
  const auto with = [](auto change) {
    TestModel m = small_model();
    change(m);
    return build(m);
  };
  std::vector<uint8_t> truncated = buffer;
  truncated.resize(truncated.size() / 2);
  std::vector<uint8_t> bad_root = buffer;
  // A flatbuffer begins with the little-endian offset of its root table. Setting its two low bytes
  // to 0xFF makes it at least 65535, far past this buffer of some 5 KB.
  bad_root[0] = 0xFF;
  bad_root[1] = 0xFF;
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"truncated", truncated},
      {"root offset past the end", bad_root},
      {"no kernel library", without(kKernelLib)},
      {"no parameters", without(kParams)},
      {"no vpu parameters", without(kVpuParams)},
      {"no vpu kernel library", without(kVpuKernelLib)},
      {"no weights", without(kWeights)},
      {"no command stream", without(kCmdStream)},
      {"no io description", with([](TestModel& m) { m.with_meta = false; })},
      {"negative input size", with([](TestModel& m) { m.ip_size = -1; })},
      {"command stream shorter than its header", with([](TestModel& m) { m.sections[kCmdStream] = pattern(20, 0); })},
      {"command count past the section", with([](TestModel& m) {
         auto cs = cmd_stream(64, 8, 5, 1);
         // The header still announces 64 command bytes while only 63 follow it, so trusting the
         // count would read past the section.
         cs.resize(28 + 63);
         m.sections[kCmdStream] = cs;
       })},
      {"fewer commands than one descriptor", with([](TestModel& m) { m.sections[kCmdStream] = cmd_stream(31, 8, 5, 1); })},
      {"final descriptor on no stream", with([](TestModel& m) { m.sections[kCmdStream] = cmd_stream(64, 8, 64, 1); })},
  };
  for (const auto& c : cases) {
    d.chip->clear_log();
    EXPECT_EQ(dev->load_model(c.bytes), ZT_MODEL_INVALID_MODEL_FILE) << c.name;
    // The header has to be checked in full before memory is reserved or written; a refusal halfway
    // through would leave traces in this log.
    EXPECT_TRUE(no_access(*d.chip)) << c.name;
  }
  EXPECT_TRUE(dev->models.empty());
  // Trailing bytes after the commands are allowed.
  model.sections[kCmdStream] = cmd_stream(64, 8, 5, 0xC0FFEE, 12);
  EXPECT_EQ(dev->load_model(build(model)), 0);
}

TEST_F(DeviceTest, AModelThatFitsNowhereIsRefused) {
  LogCapture log;
  // The size is positive and the header well formed, so the failure comes from placement and has
  // its own status, unlike the negative size above.
  model.ip_size = 0x7FFFFFFF;  // more than the whole window
  EXPECT_EQ(dev->load_model(build(model)), ZT_MODEL_LOAD_FAILURE);
  EXPECT_NE(log.text().find("couldn't fetch contiguous memory space in device"), std::string::npos);
  EXPECT_FALSE(dev->has_model(model.crc));
}

TEST_F(DeviceTest, UnloadGivesTheBlockBack) {
  // An id that was never loaded gets the same status as one already unloaded, further down.
  EXPECT_EQ(dev->unload_model(model.crc), ZT_MODEL_INVALID_HANDLE);
  ASSERT_EQ(dev->load_model(buffer), 0);
  EXPECT_EQ(dev->unload_model(model.crc), 0);
  EXPECT_FALSE(dev->has_model(model.crc));
  std::vector<uint8_t> input(0x300), output(0x40);
  EXPECT_EQ(dev->infer(model.crc, input, output), ZT_MODEL_INVALID_HANDLE);
  EXPECT_EQ(dev->unload_model(model.crc), ZT_MODEL_INVALID_HANDLE);
  ASSERT_EQ(dev->load_model(buffer), 0);
  // The reload takes the base again, which it could not if unload had dropped only the record and
  // kept the block reserved.
  EXPECT_EQ((*dev->models.at(model.crc))->base_addr, BASE);
}

TEST_F(DeviceTest, InferDrivesTheEngineInItsGoldenOrderAndGetsTheReferenceOutput) {
  // The commands carry a program: the engine computes the output from the input area.
  const EmulatorProgram program{0x300, 0x40, 0x5EED, 1000};
  // The program goes into the command stream, so it has to be placed before the model is
  // serialized.
  put_program(model, program);
  ASSERT_EQ(dev->load_model(build(model)), 0);
  const auto input = pattern(0x300, 0x11);
  const auto planted = pattern(0x40, 0x99);
  // A known pattern in the output area shows later that the result was written by the engine and
  // is not what lay there before.
  d.chip->poke_memory(OUTPUT_AREA, planted.data(), planted.size());
  std::vector<uint8_t> output(0x40);
  d.chip->clear_log();

  ASSERT_EQ(dev->infer(model.crc, input, output), 0);

  // Start packet (cmdid 8, qid 5, pkid 0) to queue 5's port; the idle read;
  // the base registers; the command-stream descriptor (cmdid 20, qid 59,
  // pkid 0x40000000, the commands' address and size) to queue 59's port; the
  // completion read; the output.
  std::vector<Access> golden = {{AccessKind::buf_write, INPUT_AREA, 0, 0x300}};
  const auto w = [&golden](uint64_t addr, uint32_t value) { golden.push_back({AccessKind::reg_write, addr, value, 4}); };
  // The first word holds the command id in its low byte and the queue id in the next: 5 << 8 | 8 =
  // 0x0508. All eight words go to one port address, 0x10030000 + 16 * 5.
  const uint32_t start[8] = {0x0508, 0, 0, 0, 0, 0, 0, 0};
  for (uint32_t word : start) w(0x10030050, word);
  golden.push_back({AccessKind::reg_read, PKID_REG_Q5, 0, 4});
  // Base registers in index order: 0 stays zero, then kernel library, weights, input, parameters,
  // output, scratch and VPU parameters. Each is a pair of 32-bit halves, low half first; the high
  // halves are 0 because the addresses lie below 4 GiB.
  const uint32_t bases[8] = {0, 0x80001000, 0x80003000, 0x80209000, 0x80005000, 0x8020A000, 0x80009000, 0x80006000};
  for (uint32_t k = 0; k < 8; ++k) {
    w(0x10031BB0 + 8 * k, bases[k]);
    w(0x10031BB4 + 8 * k, 0);
  }
  // The fields are not word-aligned. The packet id starts at byte 5, so the top byte of 0x40000000
  // falls into word 2 as 0x40. The address starts at byte 18, which puts its 0x80 in byte 21 and
  // makes word 5 0x8000. The size 64 at byte 26 makes word 6 0x400000. The port is 0x10030000 + 16
  // * 59.
  const uint32_t desc[8] = {0x3b14, 0, 0x40, 0, 0, 0x8000, 0x400000, 0};
  for (uint32_t word : desc) w(0x100303B0, word);
  // Completion is recognised by the packet id of the model's own final descriptor appearing in
  // queue 5's register.
  golden.push_back({AccessKind::reg_read, PKID_REG_Q5, 0xC0FFEE, 4});
  golden.push_back({AccessKind::buf_read, OUTPUT_AREA, 0, 0x40});

  const auto log = d.chip->log();
  // Fatal on purpose: the loop below indexes both lists by the golden length.
  ASSERT_EQ(log.size(), golden.size());
  for (size_t i = 0; i < golden.size(); ++i) {
    EXPECT_EQ(log[i].kind, golden[i].kind) << i;
    EXPECT_EQ(log[i].addr, golden[i].addr) << i;
    EXPECT_EQ(log[i].size, golden[i].size) << i;
    // Values are compared for register writes and for the completion read, which is the last entry
    // but one. The idle read and the buffer accesses are matched by kind, address and size only.
    if (golden[i].kind == AccessKind::reg_write || i == golden.size() - 2) {
      EXPECT_EQ(log[i].value, golden[i].value) << i;
    }
  }
  EXPECT_EQ(bytes_at(INPUT_AREA, 0x300), input);
  EXPECT_EQ(output, emulator_reference_output(program, input.data(), input.size()));
  EXPECT_NE(output, planted);
  EXPECT_EQ(d.chip->tse().programs_computed(), 1u);
}

TEST_F(DeviceTest, CommandsWithoutAProgramLeaveTheOutputAreaAlone) {
  ASSERT_EQ(dev->load_model(buffer), 0);
  const auto planted = pattern(0x40, 0x99);
  d.chip->poke_memory(OUTPUT_AREA, planted.data(), planted.size());
  std::vector<uint8_t> input(0x300), output(0x40);
  ASSERT_EQ(dev->infer(model.crc, input, output), 0);
  // The engine still reports completion, and infer hands back whatever the output area holds
  // without clearing it first.
  EXPECT_EQ(output, planted);
  EXPECT_EQ(d.chip->tse().programs_computed(), 0u);
}

TEST_F(DeviceTest, InferRunsAgainWhateverTheFinalCommandId) {
  // Command ids that are no descriptor type of the engine still start the
  // queue afresh, so the second inference finds it idle again.
  for (uint8_t cmdid : {uint8_t{7}, uint8_t{8}, uint8_t{0xEE}}) {
    // A new device object has no models yet, so the same crc is loaded again with the changed
    // command stream instead of being taken as already present.
    auto device = std::make_shared<Zel2Device>(d.io);
    model.sections[kCmdStream] = cmd_stream(64, cmdid, 5, 0x1234);
    ASSERT_EQ(device->load_model(build(model)), 0) << int{cmdid};
    std::vector<uint8_t> input(0x300), output(0x40);
    for (int run = 0; run < 3; ++run) EXPECT_EQ(device->infer(model.crc, input, output), 0) << int{cmdid} << " " << run;
    // The register keeps the last packet id after a run. It is not 0, so the next inference
    // depends on its start packet to bring the queue back to idle.
    EXPECT_EQ(d.chip->peek(PKID_REG_Q5), 0x1234u);
  }
}

TEST_F(DeviceTest, InferWaitsForTheQueueToBeIdleBeforeTouchingTheEngine) {
  ASSERT_EQ(dev->load_model(buffer), 0);
  LogCapture log;
  // Any value but 0 means busy here. The first two reads return 7 and 3, the third sees the real
  // 0, and the fourth is the completion read, which gives the count of 4 below.
  d.chip->script_reads(PKID_REG_Q5, {7, 3});
  std::vector<uint8_t> input(0x300), output(0x40);
  d.chip->clear_log();
  ASSERT_EQ(dev->infer(model.crc, input, output), 0);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, PKID_REG_Q5), 4u);
  EXPECT_NE(log.text().find("pkid : rdAddr-> 0x10031000, rdVal-> 0x7"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("pkid : rdAddr-> 0x10031000, rdVal-> 0x3"), std::string::npos);
  // The three idle reads all come before the first base register write.
  const auto entries = d.chip->log();
  size_t reads_before = 0;
  for (const auto& a : entries) {
    if (a.kind == AccessKind::reg_write && a.addr == 0x10031BB0) break;
    reads_before += a.kind == AccessKind::reg_read;
  }
  EXPECT_EQ(reads_before, 3u);
}

TEST_F(DeviceTest, InferFailuresAreBoundedAndReported) {
  ASSERT_EQ(dev->load_model(buffer), 0);
  std::vector<uint8_t> input(0x300), output(0x40), short_input(0x2FF), short_output(0x3F);
  EXPECT_EQ(dev->infer(0x999, input, output), ZT_MODEL_INVALID_HANDLE);
  // One byte less than the model's size is enough to be refused, for the input as well as for the
  // output.
  EXPECT_EQ(dev->infer(model.crc, short_input, output), ZT_MODEL_INVALID_PARAMS);
  EXPECT_EQ(dev->infer(model.crc, input, short_output), ZT_MODEL_INVALID_PARAMS);

  // An engine that never completes: the completion poll gives up.
  d.chip->tse().set_never_completes(true);
  d.chip->clear_log();
  EXPECT_EQ(dev->infer(model.crc, input, output), ZT_INFER_TIME_OUT);
  // One idle read, then the full number of completion polls. The output is not fetched after a
  // timeout, so the caller gets the status alone.
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, PKID_REG_Q5), 1u + Zel2Device::PKID_POLLS);
  EXPECT_EQ(d.chip->count(AccessKind::buf_read, OUTPUT_AREA), 0u);
  d.chip->tse().set_never_completes(false);

  // A queue that never goes idle.
  d.chip->on_read(PKID_REG_Q5, [](uint64_t, uint32_t) { return 1u; });
  d.chip->clear_log();
  EXPECT_EQ(dev->infer(model.crc, input, output), ZT_INFER_TIME_OUT);
  // Without an idle queue the descriptor must not reach queue 59's port, or the commands would
  // start while earlier work is still running.
  EXPECT_EQ(d.chip->count(AccessKind::reg_write, 0x100303B0), 0u);
}

TEST_F(DeviceTest, AFailedPacketIdReadReturnsItsStatus) {
  ASSERT_EQ(dev->load_model(buffer), 0);
  std::vector<uint8_t> input(0x300), output(0x40);
  d.io->fail_reads_of(PKID_REG_Q5, ZT_TENSOR_READ_FAILURE);
  d.chip->clear_log();
  // The status of the failed read is returned unchanged and at once, not turned into a timeout.
  EXPECT_EQ(dev->infer(model.crc, input, output), ZT_TENSOR_READ_FAILURE);
  EXPECT_EQ(d.chip->count(AccessKind::reg_write, 0x100303B0), 0u);

  // Failing only once the descriptor is in: the completion poll's read.
  d.io->fail_reads_of(PKID_REG_Q5, ZT_SUCCESS);
  // The first descriptor word arms the failure. By then the idle read is done, so the next read of
  // the register is the completion poll.
  d.chip->on_write(0x100303B0, [this](uint64_t, uint32_t, uint32_t) {
    d.io->fail_reads_of(PKID_REG_Q5, ZT_ENDPOINT_NOT_AVAILABLE);
  });
  d.chip->clear_log();
  EXPECT_EQ(dev->infer(model.crc, input, output), ZT_ENDPOINT_NOT_AVAILABLE);
  EXPECT_EQ(d.chip->count(AccessKind::buf_read, OUTPUT_AREA), 0u);
}

TEST_F(DeviceTest, TwoModelsAndTheirIoAreasNeverOverlapAndEachGetsItsOwnOutput) {
  TestModel second = small_model();
  second.crc = 0xABCD0002;
  // Different queue, packet id, program and input size, so a mix-up of the two records would show
  // in the result.
  second.sections[kCmdStream] = cmd_stream(96, 10, 7, 0x77);
  second.ip_size = 0x2000;
  const EmulatorProgram programs[] = {{0x300, 0x40, 0x1111, 10}, {0x2000, 0x40, 0x2222, 20}};
  put_program(model, programs[0]);
  put_program(second, programs[1]);
  ASSERT_EQ(dev->load_model(build(model)), 0);
  ASSERT_EQ(dev->load_model(build(second)), 0);
  struct Range {
    uint64_t first, end;
  };
  std::vector<Range> ranges;
  for (uint32_t id : {model.crc, second.crc}) {
    const auto r = *dev->models.at(id);
    ranges.push_back({r->base_addr, r->end_addr});
  }
  // Ranges exclude their end, so two blocks that touch are still disjoint.
  const auto disjoint = [](const Range& a, const Range& b) { return a.end <= b.first || b.end <= a.first; };
  EXPECT_TRUE(disjoint(ranges[0], ranges[1]));
  // Alternating runs: an input area on top of the other model's commands
  // would wipe its program, and its next output would not be computed.
  const std::tuple<uint32_t, uint32_t, uint32_t, size_t> runs[] = {
      {model.crc, 0x300u, 0x40u, 0}, {second.crc, 0x2000u, 0x40u, 1}, {model.crc, 0x300u, 0x40u, 0}};
  uint8_t seed = 0x21;
  for (const auto& [id, ip, op, which] : runs) {
    // A new seed for each run gives the third run another input than the first, so a result left
    // over from the first cannot pass for it.
    const auto input = pattern(ip, seed++);
    std::vector<uint8_t> output(op);
    d.chip->clear_log();
    ASSERT_EQ(dev->infer(id, input, output), 0);
    EXPECT_EQ(output, emulator_reference_output(programs[which], input.data(), input.size())) << id;
    // The input and output base registers name the areas this inference used.
    uint64_t in = 0, out = 0;
    for (const auto& wr : tvx::wox::emulator::register_writes(*d.chip)) {
      // These are the low halves of base registers 3 and 5: 0x10031BB0 + 8 * 3 and 0x10031BB0 + 8
      // * 5. They are enough because the window ends below 4 GiB.
      if (wr.addr == 0x10031BC8) in = wr.value;
      if (wr.addr == 0x10031BD8) out = wr.value;
    }
    const Range areas[] = {{in, in + ip}, {out, out + op}};
    EXPECT_TRUE(disjoint(areas[0], areas[1])) << id;
    for (const auto& area : areas)
      for (size_t m = 0; m < 2; ++m) EXPECT_TRUE(disjoint(area, ranges[m])) << id << " model " << m;
  }
}

TEST_F(DeviceTest, NoRoomForAnInputOrOutputGives240) {
  // A first model whose input area takes nearly the whole window, then the
  // small model (0x209000 bytes) with `slack` bytes left behind it.
  const struct {
    // Bytes free behind both models. With 0 the input already finds no page; with 0x1000 the input
    // takes the only page and the output finds none.
    uint64_t slack;
    const char* message;
  } cases[] = {{0, "no space to load inputs"}, {0x1000, "no space to load output"}};
  for (const auto& c : cases) {
    auto device = std::make_shared<Zel2Device>(d.io);
    TestModel big = small_model();
    big.crc = 0xB16;
    // 0x7000 of sections, one output page and the 2 MiB scratch besides the input.
    big.ip_size = static_cast<int32_t>(0x40000000 - 0x209000 - 0x7000 - 0x1000 - 0x200000 - c.slack);
    ASSERT_EQ(device->load_model(build(big)), 0);
    ASSERT_EQ(device->load_model(buffer), 0);
    LogCapture log;
    std::vector<uint8_t> input(0x300), output(0x40);
    d.chip->clear_log();
    EXPECT_EQ(device->infer(model.crc, input, output), ZT_MODEL_INVALID_PARAMS) << c.message;
    EXPECT_NE(log.text().find(c.message), std::string::npos) << c.message;
    // Both areas have to be reserved before the input is written; otherwise the case that fails on
    // the output would already show a buffer write.
    EXPECT_TRUE(no_access(*d.chip)) << c.message;
    // The areas of a refused inference are given back: freeing the big model makes room.
    ASSERT_EQ(device->unload_model(big.crc), 0);
    EXPECT_EQ(device->infer(model.crc, input, output), 0) << c.message;
  }
}

}  // namespace
