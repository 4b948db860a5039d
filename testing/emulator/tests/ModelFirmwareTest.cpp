// The emulated firmware's model table: what MODEL_LOAD reads, checks, records
// and answers, MODEL_UNLOAD, and the knobs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hif/HifRecords.hpp"
#include "CoreBoot.hpp"
#include "ModelFirmware.hpp"
#include "Zel2Chip.hpp"

namespace tvx::wox::emulator {
namespace {

using zeldevice::hif_req_t;
using zeldevice::hif_rsp_t;

// The 212 bytes of a model context. put copies bytes because 64-bit fields sit at offsets such as
// 4 and 12; it does not check that the field ends within the array.
struct Context {
  std::array<uint8_t, 212> bytes{};
  template <typename T>
  void put(size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
  }
};

// A context as the device writes it for cp_idx 5: sections from 0x80100000 up.
Context good_context(uint32_t cp_idx) {
  // Everything not set below stays zero. Inputs, outputs and scratch buffers are three arrays of
  // 64-bit addresses at 88, 112 and 136, indexed by slot: slot 1 has its input at 88 + 8 = 96.
  // Slot 2 is left unnamed.
  Context c;
  c.put<uint32_t>(0, cp_idx);
  c.put<uint64_t>(4, 0x80101000);    // nnp kernel
  c.put<uint64_t>(12, 0x80102000);   // weights
  c.put<uint64_t>(20, 0x80103000);   // params
  // Just 32 bits wide, since the next field starts at byte 32.
  c.put<uint32_t>(28, 0x80105000);   // vpu kernel, low 32 bits
  c.put<uint64_t>(32, 0x80104000);   // vpu params
  c.put<uint64_t>(40, 0x80100000);   // command stream
  c.put<uint32_t>(48, 64);           // its length
  c.put<uint64_t>(88, 0x80200000);   // slot 0 input
  c.put<uint64_t>(112, 0x80210000);  // slot 0 output
  c.put<uint64_t>(136, 0x80220000);  // slot 0 scratch
  c.put<uint64_t>(96, 0x80300000);   // slot 1 input
  c.put<uint64_t>(120, 0x80310000);  // slot 1 output
  // Has to follow the length at byte 48: 0x80100000 + 64 - 4 = 0x8010003C. A test that changes the
  // length must move this address too.
  c.put<uint64_t>(80, 0x80100000 + 64 - 4);  // the command stream's last word
  c.put<uint32_t>(184, 2000);
  return c;
}

// Builds a load or an unload. The slot is at byte 16 in both, but just a load gets the context
// address at byte 20; an LLM unload needs its region there, which the test puts in itself.
hif_req_t load_request(uint32_t cp_idx, uint16_t type = zeldevice::MODEL_LOAD) {
  hif_req_t req;
  req.cmd_id = 0xABCD0042;
  req.type = type;
  req.qid = 6;
  zeldevice::hif_put<16, uint32_t>(req, cp_idx);
  if (type == zeldevice::MODEL_LOAD) zeldevice::hif_put<20, uint64_t>(req, 0x8e000000);
  return req;
}

class ModelFirmwareTest : public ::testing::Test {
 protected:
  // The context, and the length its command stream carries at byte 20 unless a test placed one.
  void write_context(const Context& c) {
    // The same address that load_request names, so a new context replaces the last one.
    chip.poke_memory(0x8e000000, c.bytes.data(), c.bytes.size());
    uint64_t cmd = 0;
    uint32_t len = 0, carried = 0;
    std::memcpy(&cmd, c.bytes.data() + 40, 8);
    std::memcpy(&len, c.bytes.data() + 48, 4);
    // A stream whose length word is still zero gets the context's length. One that a test has
    // placed keeps its own, so the two can be made to differ.
    chip.peek_memory(cmd + 20, reinterpret_cast<uint8_t*>(&carried), 4);
    if (carried == 0) chip.poke_memory(cmd + 20, reinterpret_cast<const uint8_t*>(&len), 4);
  }
  // Calls the firmware directly, without queues or frame; the answer is stored before send
  // returns.
  void send(const hif_req_t& req) { answers.push_back(firmware.answer(req)); }
  // Reads 32 bits at a byte offset of answer i. at() throws if that answer does not exist, so a
  // missing answer fails the test instead of reading stray memory.
  uint32_t word(size_t i, size_t at) const {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(&answers.at(i)) + at, 4);
    return v;
  }

  // Shared because a frame takes the chip by shared_ptr. The order of the members matters: the
  // reference and the firmware are initialised from those above them.
  std::shared_ptr<Zel2Chip> chip_ptr = std::make_shared<Zel2Chip>();
  Zel2Chip& chip = *chip_ptr;
  ModelFirmware firmware{chip};
  std::vector<hif_rsp_t> answers;
};

TEST_F(ModelFirmwareTest, LoadRecordsTheContextAndTheProgramAndAnswersPositively) {
  // The buffer is longer than the stream on purpose: the program is found from the length 64 at
  // byte 20, not from where the data ends. Counted from byte 69 it would be looked for at 45
  // instead of 40.
  std::vector<uint8_t> cmd(69, 0);
  cmd[20] = 64;
  // Program at 64 - 4 - 20 = 40: magic "GORP", lengths 16 and 8, seed 3, cycles 99.
  const uint8_t program[20] = {0x47, 0x4F, 0x52, 0x50, 16, 0, 0, 0, 8, 0, 0, 0, 3, 0, 0, 0, 99, 0, 0, 0};
  std::memcpy(cmd.data() + 40, program, 20);
  chip.poke_memory(0x80100000, cmd.data(), cmd.size());
  write_context(good_context(5));
  send(load_request(5));

  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].cmd_id, 0xABCD0042u);
  EXPECT_EQ(answers[0].type, 256);
  EXPECT_EQ(word(0, 16), 5u);
  EXPECT_EQ(word(0, 40), 0xFAB0FAB0u);
  const auto m = firmware.model(5);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd_stream_addr, 0x80100000u);
  EXPECT_EQ(m->cmd_stream_len, 64u);
  EXPECT_EQ(m->input[0], 0x80200000u);
  EXPECT_EQ(m->output[0], 0x80210000u);
  EXPECT_EQ(m->scratch[0], 0x80220000u);
  EXPECT_EQ(m->input[1], 0x80300000u);
  EXPECT_EQ(m->input[2], 0u);
  ASSERT_TRUE(m->program);
  EXPECT_EQ(m->program->input_length, 16u);
  EXPECT_EQ(m->program->output_length, 8u);
  EXPECT_EQ(m->program->seed, 3u);
  EXPECT_EQ(m->program->cycles, 99u);

  // The same slot again: already loaded, the first record stays.
  send(load_request(5));
  // A second load is answered with 0xFAB0FAB1 rather than 0xFAB0FAB0, and the count stays at 1.
  EXPECT_EQ(word(1, 40), 0xFAB0FAB1u);
  EXPECT_EQ(firmware.model_count(), 1u);
}

TEST_F(ModelFirmwareTest, LoadsAFirmwareWouldRejectAreRefusedAndNotRecorded) {
  // Each case overwrites one field of a good context: value goes to byte at, and width chooses
  // between a 32-bit and a 64-bit write.
  struct Case {
    const char* what;
    uint32_t request_cp_idx;
    size_t at;
    uint64_t value;
    size_t width;
  };
  const Case cases[] = {
      {"cp_idx 128", 128, 0, 128, 4},
      {"context of another slot", 5, 0, 6, 4},
      {"weights outside DDR", 5, 12, 0x12000000, 8},
      {"command stream at 0", 5, 40, 0, 8},
      {"no input slot", 5, 88, 0, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answers.clear();
    // Built for the slot the request names, so that in the case of slot 128 context and request
    // agree and the range alone is wrong. Slot 1 keeps its buffers when the input of slot 0 is
    // cleared: a load needs slot 0 even then.
    auto ctx = good_context(c.request_cp_idx);
    if (c.width == 4) ctx.put<uint32_t>(c.at, static_cast<uint32_t>(c.value));
    else ctx.put<uint64_t>(c.at, c.value);
    write_context(ctx);
    send(load_request(c.request_cp_idx));
    ASSERT_EQ(answers.size(), 1u);
    // Both codes are excluded because 0xFAB0FAB1 would mean that an earlier case had left a model
    // in the slot.
    EXPECT_NE(word(0, 40), 0xFAB0FAB0u);
    EXPECT_NE(word(0, 40), 0xFAB0FAB1u);
    EXPECT_EQ(firmware.model_count(), 0u);
  }
}

TEST_F(ModelFirmwareTest, UnloadForgetsTheSlotAndRefusesAnEmptyOne) {
  write_context(good_context(2));
  send(load_request(2));
  send(load_request(2, zeldevice::MODEL_UNLOAD));
  send(load_request(2, zeldevice::MODEL_UNLOAD));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(word(1, 40), 0xFAB0FAB0u);
  EXPECT_NE(word(2, 40), 0xFAB0FAB0u);
  EXPECT_FALSE(firmware.model(2));
  // The counters count requests by type, refused ones included: the second unload found the slot
  // empty and still makes it 2.
  EXPECT_EQ(firmware.count(zeldevice::MODEL_LOAD), 1u);
  EXPECT_EQ(firmware.count(zeldevice::MODEL_UNLOAD), 2u);
}

TEST_F(ModelFirmwareTest, AnLlmUnloadNamesTheLlmRegionAndARefusedUnloadKeepsTheModel) {
  struct Case {
    const char* what;
    uint16_t type;
    uint64_t region;
    // The status the unload knob is set to; nullopt leaves the decision to the firmware.
    std::optional<uint32_t> refusal;
    uint32_t answer;
    bool kept;
  };
  const Case cases[] = {
      {"LLM unload", zeldevice::LLM_MODEL_UNLOAD, 0x90000000, std::nullopt, 0xFAB0FAB0, false},
      {"LLM unload without its region", zeldevice::LLM_MODEL_UNLOAD, 0, std::nullopt, ModelFirmware::REFUSED, true},
      {"refused by the knob", zeldevice::MODEL_UNLOAD, 0, 0xFAB0FAB1, 0xFAB0FAB1, true},
  };
  write_context(good_context(3));
  send(load_request(3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    firmware.set_unload_status(c.refusal);
    auto req = load_request(3, c.type);
    // An LLM unload with 0 here is refused and keeps its model.
    zeldevice::hif_put<20, uint64_t>(req, c.region);
    send(req);
    EXPECT_EQ(word(answers.size() - 1, 40), c.answer);
    EXPECT_EQ(word(answers.size() - 1, 16), 3u);
    EXPECT_EQ(static_cast<bool>(firmware.model(3)), c.kept);
    // An unloaded model is loaded again, as the following cases expect slot 3 to be in use. The
    // context is still in chip memory.
    if (!c.kept) send(load_request(3));
  }
}

TEST_F(ModelFirmwareTest, ARefusingFirmwareRecordsNothing) {
  write_context(good_context(1));
  // The knob's value is returned as the status just as it is, and the otherwise good model is not
  // recorded.
  firmware.set_load_status(0x12345678);
  send(load_request(1));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(word(0, 40), 0x12345678u);
  EXPECT_EQ(firmware.model_count(), 0u);
  firmware.set_load_status(std::nullopt);
  // Answered with 0xFAB0FAB0 and not 0xFAB0FAB1, which shows that the refused attempt left nothing
  // behind.
  send(load_request(1));
  EXPECT_EQ(word(1, 40), 0xFAB0FAB0u);
}

TEST_F(ModelFirmwareTest, InTheFrameTheAnswerComesBackOnQueue6) {
  FirmwareFrame frame(chip_ptr, AnswerTiming::instant());
  // The handlers go into the frame, and the cores are booted, before the request is written: model
  // work is not answered while a core it needs is not running.
  firmware.install(frame);
  tvx::wox::emulator::boot_cores(chip);
  write_context(good_context(4));
  const auto words = zeldevice::hif_words(load_request(4));
  for (uint32_t w : words) chip.write32(0x10000000 + 16 * 6, w);
  // With instant timing the answer is in the FIFO as soon as the last word of the request is
  // written, so there is nothing to wait for.
  const auto rsp = chip.hif().response_words(6);
  ASSERT_EQ(rsp.size(), 16u);
  EXPECT_EQ(rsp[0], 0xABCD0042u);
  EXPECT_EQ(rsp[4], 4u);           // model_id at 16
  EXPECT_EQ(rsp[10], 0xFAB0FAB0u);  // status at 40
  EXPECT_TRUE(firmware.model(4));
}

}  // namespace
}  // namespace tvx::wox::emulator
