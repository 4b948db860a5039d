// The emulated firmware's inference: outputs from the reference function of
// the model's program, the answer's fields, and the knobs.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>

#include "hif/HifRecords.hpp"
#include "EmulatorProgram.hpp"
#include "FirmwareFrame.hpp"
#include "CoreBoot.hpp"
#include "InferHandler.hpp"
#include "Zel2Chip.hpp"

namespace {

using tvx::wox::emulator::InferHandler;
using tvx::wox::emulator::Zel2Chip;
using tvx::wox::zeldevice::hif_req_t;
using hif_rsp_t = tvx::wox::emulator::FwResponse;
namespace mf = zel::testing::model_files;

// One command stream address serves every slot, so a second load in the same test replaces the
// stream of the first.
constexpr uint64_t kCmdAddr = 0x90000000;
constexpr uint32_t kCmdSize = 96;
// One address per buffer set, 1 MiB apart, so that an output written to the wrong set shows up at
// another address.
constexpr uint64_t kInputs[3] = {0x91000000, 0x91100000, 0x91200000};
constexpr uint64_t kOutputs[3] = {0x92000000, 0x92100000, 0x92200000};

// Copies bytes because fields may sit at offsets that are not aligned for T. Nothing checks the
// range: offset + sizeof(T) must stay within the vector.
template <typename T>
void put(std::vector<uint8_t>& bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

template <typename T>
T word(const hif_rsp_t& rsp, size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(&rsp) + offset, sizeof value);
  return value;
}

// Joins a chip, a table of model contexts and the handler that reads both. The handler's lookup
// captures this, so an object must stay where it was built: a copy or a move would leave the
// lookup pointing at the old one.
struct Firmware {
  Firmware() {
    handler.set_knobs({});
  }

  // A model in slot `cp_idx` whose command stream holds `program` (or none).
  void load(uint32_t cp_idx, std::optional<mf::EmulatorProgram> program) {
    std::vector<uint8_t> cmd(kCmdSize, 0);
    // The stream carries its own length at byte 20, equal to the length the context gives at byte
    // 48.
    put<uint32_t>(cmd, 20, kCmdSize);
    if (program) mf::place_emulator_program(cmd, *program);
    chip.poke_memory(kCmdAddr, cmd.data(), cmd.size());
    // Only the fields the handler's tests need are filled in: the slot at 0, the stream's address
    // at 40 and length at 48, three inputs from 88 and three outputs from 112. The last input is
    // at 88 + 16 = 104 and ends where the outputs begin.
    std::vector<uint8_t> context(InferHandler::kContextBytes, 0);
    put<uint32_t>(context, 0, cp_idx);
    put<uint64_t>(context, 40, kCmdAddr);
    put<uint32_t>(context, 48, kCmdSize);
    for (int slot = 0; slot < 3; ++slot) {
      put<uint64_t>(context, 88 + 8 * slot, kInputs[slot]);
      put<uint64_t>(context, 112 + 8 * slot, kOutputs[slot]);
    }
    // The context goes into the map that the handler's lookup reads, not into chip memory, so no
    // MODEL_LOAD is involved here.
    contexts[cp_idx] = context;
  }

  // Builds an inference request (type 258) with the model slot at byte 16 and the buffer set at
  // byte 20. Neither index is checked, which lets tests ask for slots and sets that do not exist.
  static hif_req_t infer(uint32_t model_idx, uint32_t ios_idx) {
    hif_req_t req{};
    req.cmd_id = 0xabcd0042;
    req.type = 258;
    tvx::wox::zeldevice::hif_put<16, uint32_t>(req, model_idx);
    tvx::wox::zeldevice::hif_put<20, uint32_t>(req, ios_idx);
    tvx::wox::zeldevice::hif_put<24, uint32_t>(req, 1);
    return req;
  }

  std::vector<uint8_t> memory(uint64_t addr, size_t size) {
    std::vector<uint8_t> bytes(size);
    chip.peek_memory(addr, bytes.data(), size);
    return bytes;
  }

  // Declared ahead of the handler because members are built in this order and the handler's
  // initialiser is given the chip.
  Zel2Chip chip;
  std::map<uint32_t, std::vector<uint8_t>> contexts;
  // Looks the context up at the time of the request, so a test may still change the map after
  // load(). An absent slot yields nullopt, which the handler answers with REFUSED.
  InferHandler handler{chip, [this](uint32_t cp_idx) -> std::optional<std::vector<uint8_t>> {
                         const auto it = contexts.find(cp_idx);
                         if (it == contexts.end()) return std::nullopt;
                         return it->second;
                       }};
};

TEST(InferHandler, ProgramOutputsLandInTheSlotOfTheRequest) {
  Firmware fw;
  // Reads 64 input bytes and writes 40 output bytes; the 5000 comes back at byte 28 of the answer.
  const mf::EmulatorProgram program{64, 40, 0x1234, 5000};
  fw.load(9, program);
  std::vector<uint8_t> input(64);
  // As 7 is odd, the 64 values are all different modulo 256, so swapped or shifted input bytes do
  // not go unnoticed.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 7 + 1);
  fw.chip.poke_memory(kInputs[2], input.data(), input.size());
  // The first two knob values come back at bytes 40 and 44 of the answer; the third, when true,
  // drops answers.
  fw.handler.set_knobs({11, 2, false});

  const hif_rsp_t rsp = fw.handler.answer(Firmware::infer(9, 2));

  EXPECT_EQ(fw.memory(kOutputs[2], 40), mf::emulator_reference_output(program, input.data(), input.size()));
  // The other slots are untouched.
  EXPECT_EQ(fw.memory(kOutputs[0], 40), std::vector<uint8_t>(40, 0));
  EXPECT_EQ(rsp.cmd_id, 0xabcd0042u);
  EXPECT_EQ(rsp.type, 258);
  EXPECT_EQ(word<uint32_t>(rsp, 16), 9u);
  EXPECT_EQ(word<uint32_t>(rsp, 28), 5000u);
  EXPECT_EQ(word<uint32_t>(rsp, 40), 11u);
  EXPECT_EQ(word<uint32_t>(rsp, 44), 2u);
  EXPECT_EQ(word<uint32_t>(rsp, 48), 0xFAB0FAB0u);
  EXPECT_EQ(fw.handler.computed(), 1u);
}

TEST(InferHandler, WithoutAProgramTheAnswerIsPositiveAndNothingIsWritten) {
  Firmware fw;
  fw.load(4, std::nullopt);
  const hif_rsp_t rsp = fw.handler.answer(Firmware::infer(4, 0));
  EXPECT_EQ(word<uint32_t>(rsp, 48), 0xFAB0FAB0u);
  EXPECT_EQ(word<uint32_t>(rsp, 16), 4u);
  EXPECT_EQ(word<uint32_t>(rsp, 28), 0u);
  // Memory that was not written reads as zero, so zeros in all three outputs show that nothing was
  // computed.
  for (uint64_t out : kOutputs) EXPECT_EQ(fw.memory(out, 8), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(fw.handler.computed(), 0u);
  EXPECT_EQ(fw.handler.answered_without_program(), 1u);
}

// The firmware runs only what a model load placed: an empty slot, a buffer
// set the context does not name or one past the three slots is refused.
TEST(InferHandler, RefusesSlotsAndBufferSetsNoModelLoadNamed) {
  struct Case {
    const char* name;
    bool loaded;
    bool slot_2_named;
    uint32_t ios_idx;
  };
  const std::vector<Case> cases{
      {"slot without a model", false, true, 0},
      {"buffer set past the three slots", true, true, 3},
      {"buffer set 7", true, true, 7},
      {"buffer set the context leaves empty", true, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Firmware fw;
    if (c.loaded) fw.load(4, mf::EmulatorProgram{8, 8, 1, 10});
    // Byte 88 + 16 is the input address of set 2, and zero means the set is not named. A case that
    // uses this must also have loaded set to true: otherwise operator[] would insert an empty
    // vector and put would write outside it.
    if (!c.slot_2_named) put<uint64_t>(fw.contexts[4], 88 + 16, 0);
    const hif_rsp_t rsp = fw.handler.answer(Firmware::infer(4, c.ios_idx));
    // A refusal is still an answer with its own status, unlike a dropped request, and it counts in
    // refused(), not in computed().
    EXPECT_EQ(word<uint32_t>(rsp, 48), InferHandler::REFUSED);
    EXPECT_NE(word<uint32_t>(rsp, 48), 0xFAB0FAB0u);
    EXPECT_EQ(word<uint32_t>(rsp, 0), 0xabcd0042u) << "the answer still names the request";
    for (uint64_t out : kOutputs) EXPECT_EQ(fw.memory(out, 8), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(fw.handler.computed(), 0u);
    EXPECT_EQ(fw.handler.refused(), 1u);
  }
}

TEST(InferHandler, DroppedAnswersShowThermalFailSafeUntilTheKnobIsCleared) {
  Firmware fw;
  tvx::wox::emulator::boot_cores(fw.chip);
  fw.load(1, mf::EmulatorProgram{8, 8, 1, 10});
  constexpr uint64_t kThermal = 0x1000608C;
  // Taken after the cores have booted and before the knob is set, so it is the value that clearing
  // the knob has to bring back.
  const uint32_t before = fw.chip.peek(kThermal);
  hif_rsp_t rsp{};
  EXPECT_TRUE(fw.handler.handle(Firmware::infer(1, 0), rsp));
  EXPECT_EQ(fw.chip.peek(kThermal), before);

  fw.handler.set_knobs({0, 0, true});
  // handle returns false when there is no answer to send. The second drop leaves the same code in
  // the register as the first, and neither request is computed.
  EXPECT_FALSE(fw.handler.handle(Firmware::infer(1, 0), rsp));
  EXPECT_FALSE(fw.handler.handle(Firmware::infer(1, 1), rsp));
  // Field bits 8..11 hold 7, the code the host reads as state 8; the temperature stays.
  EXPECT_EQ((fw.chip.peek(kThermal) >> 8) & 0xF, 7u);
  EXPECT_EQ(fw.chip.peek(kThermal) & ~0xF00u, before & ~0xF00u);
  EXPECT_EQ(fw.handler.computed(), 1u);
  fw.handler.set_knobs({});
  EXPECT_EQ(fw.chip.peek(kThermal), before);
  EXPECT_TRUE(fw.handler.handle(Firmware::infer(1, 0), rsp));
}

TEST(InferHandler, AnswersThroughTheFirmwareFrame) {
  Firmware fw;
  fw.load(2, std::nullopt);
  // The frame wants a shared_ptr, but the chip is a member of fw. The empty deleter keeps the
  // pointer from destroying it; fw is declared first and so outlives the frame.
  auto chip = std::shared_ptr<Zel2Chip>(&fw.chip, [](Zel2Chip*) {});
  InferHandler& handler = fw.handler;
  handler.set_knobs({5, 6, false});
  tvx::wox::emulator::FirmwareFrame frame(chip, tvx::wox::emulator::AnswerTiming::instant());
  handler.install(frame);
  tvx::wox::emulator::boot_cores(*chip);
  const hif_req_t req = Firmware::infer(2, 0);
  const auto* words = reinterpret_cast<const uint32_t*>(&req);
  // Writes the request word by word into the port of queue 6; the firmware takes a record once its
  // last word is in.
  for (size_t i = 0; i < sizeof req / 4; ++i) chip->write32(0x10000000 + 16 * 6, words[i]);
  // Waits up to 2000 * 5 ms = 10 s, but checks the count before each sleep, so an answer that is
  // already there costs no time.
  for (int i = 0; i < 2000 && frame.answers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(frame.answers(), 1u);
  const auto answer = chip->hif().response_words(6);
  ASSERT_EQ(answer.size(), 16u);
  EXPECT_EQ(answer[0], req.cmd_id);
  // Word indexes are byte offsets divided by 4: 10, 11 and 12 are the two knob values at bytes 40
  // and 44 and the status at byte 48.
  EXPECT_EQ(answer[10], 5u);
  EXPECT_EQ(answer[11], 6u);
  EXPECT_EQ(answer[12], 0xFAB0FAB0u);
  EXPECT_EQ(handler.answered_without_program(), 1u);
}

}  // namespace
