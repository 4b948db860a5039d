// What the emulated chip refuses, as the chip's firmware and hardware do:
// requests on another queue than their own and unknown types go unanswered,
// inferences and unloads need a loaded slot, a model context is read word by
// word, FIFOs hold what their size gives them, MCP0 runs only from its image
// and the thermal commands use the address their body names. Written at the
// bus with the documentation's literals.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <cstring>
#include <map>
#include <vector>

#include "FirmwareBoot.hpp"
#include "FirmwareFrame.hpp"
#include "CoreBoot.hpp"
#include "InferHandler.hpp"
#include "ModelFirmware.hpp"
#include "Zel2Chip.hpp"

namespace {

using namespace tvx::wox::emulator;

// Ports are 16 bytes apart per queue, occupancy registers 4 bytes apart: the request occupancy of
// queue 6 is at 0x10001004 + 24 = 0x1000101C.
constexpr uint64_t kReqPort = 0x10000000;
constexpr uint64_t kRspOccupancy = 0x10001104;
constexpr uint64_t kReqOccupancy = 0x10001004;

// A request as 128 raw bytes, or 32 words: cmd_id at byte 0, type at 4, queue at 6, body from 16.
// put returns the object so that body fields can be chained. The queue in the header is
// independent of the port the record is written to, so the two can disagree.
struct Request {
  std::array<uint8_t, 128> bytes{};
  Request(uint16_t type, uint32_t cmd_id, uint8_t qid = 0) {
    put<uint32_t>(0, cmd_id);
    put<uint16_t>(4, type);
    bytes[6] = qid;
  }
  template <typename T>
  Request& put(size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
    return *this;
  }
};

// Sends the record as 32 register writes to the port of qid. The last write completes the record,
// so with instant timing the firmware has dealt with it when this returns, provided it is running.
void write(EmulatedChip& chip, uint32_t qid, const Request& req) {
  uint32_t words[32];
  std::memcpy(words, req.bytes.data(), sizeof words);
  for (uint32_t w : words) chip.write32(kReqPort + 16 * qid, w);
}

// The whole answers waiting on a queue: (cmd_id, the word at `status_at`).
std::vector<std::pair<uint32_t, uint32_t>> answers(Zel2Chip& chip, uint32_t qid, size_t status_at) {
  const auto words = chip.hif().response_words(qid);
  std::vector<std::pair<uint32_t, uint32_t>> out;
  // Steps by 16 words, the length of an answer, and leaves out an incomplete one at the end.
  // response_words does not pop, so answers pile up over a test and back() is the latest.
  for (size_t i = 0; i + 16 <= words.size(); i += 16) out.emplace_back(words[i], words[i + status_at / 4]);
  return out;
}

// The frame by itself, without model or inference handlers. The chip comes first because the frame
// is built from it.
struct Chip {
  std::shared_ptr<Zel2Chip> chip = std::make_shared<Zel2Chip>();
  FirmwareFrame frame{chip, AnswerTiming::instant()};
};

TEST(Refusal, RequestsOnAnotherQueueOrOfUnknownTypeAreNotAnswered) {
  const struct {
    const char* what;
    uint16_t type;
    uint32_t qid;
  } cases[] = {
      {"MODEL_LOAD on the SBP's queue", 256, 1},
      {"INFER on the SBP's queue", 258, 1},
      {"PING_MCP_REQ on the SBP's queue", 0, 1},
      {"SBP_SOFT_RESET on the MCP's queue", 544, 6},
      {"SBP_GET_THERM_THRES on the MCP's queue", 535, 6},
      {"MCP_INFER_SET_THROT on the SBP's queue", 288, 1},
      {"unknown type 999", 999, 6},
      {"unknown type 289", 289, 6},
      {"unknown type 1 on the SBP's queue", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Chip f;
    // A fresh chip per case, so the counters checked below belong to this one request.
    write(*f.chip, c.qid, Request(c.type, 0x1234));
    EXPECT_TRUE(f.chip->hif().response_words(1).empty());
    EXPECT_TRUE(f.chip->hif().response_words(6).empty());
    EXPECT_EQ(f.frame.answers(), 0u);
    // Refused counts records that were taken and left unanswered, which tells them from records
    // still waiting in the FIFO.
    EXPECT_EQ(f.frame.refused(), 1u);
    EXPECT_EQ(f.frame.requests().size(), 1u) << "the firmware took the record all the same";
  }
  // The same requests on their own queues are answered.
  Chip f;
  write(*f.chip, 6, Request(256, 1, 6).put<uint64_t>(20, 0x8e000000));
  write(*f.chip, 1, Request(544, 2, 1));
  EXPECT_EQ(f.frame.answers(), 2u);
  EXPECT_EQ(f.frame.refused(), 0u);
}

// Ten records pushed into a queue of 64 units (256 words, eight records)
// whose firmware does not run: eight wait, the rest is lost and counted.
TEST(Refusal, AFullRequestFifoLosesWhatIsPushedIntoIt) {
  Chip f;
  // Stopped, the firmware takes no records and the FIFO fills up. The ten records are 320 words:
  // 256 fit and 320 - 256 = 64 are lost, which is exactly the last two records.
  f.frame.set_firmware_running(false);
  for (uint32_t i = 0; i < 10; ++i) write(*f.chip, 6, Request(258, 0xABCD0000 + i));
  EXPECT_EQ(f.chip->read32(kReqOccupancy + 4 * 6), 256u);
  EXPECT_EQ(f.chip->hif().lost_words(6), 64u);
  // Starting again serves what is waiting at once, in order. The last record kept is number 7, so
  // it was the newest words that were lost.
  f.frame.set_firmware_running(true);
  EXPECT_EQ(f.frame.requests().size(), 8u);
  EXPECT_EQ(f.frame.requests().back().req.cmd_id, 0xABCD0007u);
  EXPECT_EQ(f.chip->read32(kReqOccupancy + 4 * 6), 0u);
  // A queue without memory takes nothing.
  write(*f.chip, 3, Request(258, 1));
  EXPECT_EQ(f.chip->hif().lost_words(3), 32u);
  EXPECT_EQ(f.chip->read32(kReqOccupancy + 4 * 3), 0u);
}

// Answers the firmware posts into a full response FIFO wait in the firmware
// and move in as the host reads room free; none is lost.
TEST(Refusal, AFullResponseFifoHoldsTheFirmwaresAnswersBack) {
  Chip f;
  // Twenty answers of 16 words are 320 words. The FIFO takes 256 of them, or sixteen answers, and
  // the other four wait in the firmware.
  for (uint32_t i = 0; i < 20; ++i) write(*f.chip, 6, Request(0, 0xABCA0000 + i, 6));
  EXPECT_EQ(f.chip->read32(kRspOccupancy + 4 * 6), 256u);
  EXPECT_EQ(f.chip->hif().held_response_words(6), 4u * 16);
  std::vector<uint32_t> ids;
  // Reading an answer frees 16 words, and a held answer moves in before the next check. The loop
  // therefore goes round twenty times, not sixteen, and ends when both the FIFO and the held
  // answers are used up.
  while (f.chip->read32(kRspOccupancy + 4 * 6) >= 16) {
    uint32_t words[16];
    for (auto& w : words) w = f.chip->read32(0x10000400 + 16 * 6);
    ids.push_back(words[0]);
  }
  ASSERT_EQ(ids.size(), 20u);
  // The held answers come after those that were already in the FIFO, so the order of the requests
  // survives.
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(ids[i], 0xABCA0000 + i);
}

// A model context as the host writes it for cp_idx 3, and its command stream.
struct Context {
  // put returns a reference to the object itself. On a temporary, as in Context::good().put(...),
  // the result has to be copied or used within the same expression, as the case tables and load()
  // calls do.
  std::array<uint8_t, 212> bytes{};
  template <typename T>
  Context& put(size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
    return *this;
  }
  // A context the firmware accepts. What is not set stays zero, and zero is required in places:
  // bytes 52, 76, 160 to 183 and 188 are checked. The address at byte 80 depends on the stream's
  // length, 0x80100000 + 96 - 4 = 0x8010005C, so the two change together.
  static Context good() {
    Context c;
    c.put<uint32_t>(0, 3)
        .put<uint64_t>(4, 0x80101000)
        .put<uint64_t>(12, 0x80102000)
        .put<uint64_t>(20, 0x80103000)
        .put<uint32_t>(28, 0x80105000)
        .put<uint64_t>(32, 0x80104000)
        .put<uint64_t>(40, 0x80100000)
        .put<uint32_t>(48, 96)
        .put<uint32_t>(56, 7)  // the last scatter-gather ids are the host's to name
        .put<uint32_t>(64, 0x99)
        .put<uint32_t>(72, 0x42)
        .put<uint64_t>(80, 0x80100000 + 96 - 4)
        .put<uint64_t>(88, 0x80200000)
        .put<uint64_t>(112, 0x80210000)
        .put<uint64_t>(136, 0x80220000)
        .put<uint32_t>(184, 2000);
    return c;
  }
};

// A chip with the frame, both handlers and booted cores, ready for model work over queue 6. The
// inference handler takes its contexts from the model firmware, so a load over the bus makes a
// slot usable and an unload takes it away.
struct ModelChip : Chip {
  ModelChip() {
    models.install(frame);
    infer.install(frame);
    boot_cores(*chip);
    uint32_t len = 96;
    // The stream's own length at byte 20 must equal the 96 that Context::good() gives, or every
    // load would be refused.
    chip->poke_memory(0x80100000 + 20, reinterpret_cast<const uint8_t*>(&len), 4);
  }
  // Places the context, sends a MODEL_LOAD and returns the status at byte 40. The context goes to
  // 0x8e000000 whatever meta says; a caller that names another address has to fill that one
  // itself. It relies on an answer coming back: back() on an empty list is undefined, so it must
  // not be used as the first request on a chip whose cores do not run.
  uint32_t load(const Context& c, uint32_t cp_idx = 3, uint8_t header_qid = 6, uint64_t meta = 0x8e000000) {
    chip->poke_memory(0x8e000000, c.bytes.data(), c.bytes.size());
    write(*chip, 6, Request(256, 0xAAAA0000 + cp_idx, header_qid).put<uint32_t>(16, cp_idx).put<uint64_t>(20, meta));
    return answers(*chip, 6, 40).back().second;
  }
  ModelFirmware models{*chip};
  // Passes on the context recorded with the model; an empty slot becomes nullopt, and the
  // inference is refused.
  InferHandler infer{*chip, [this](uint32_t cp_idx) -> std::optional<std::vector<uint8_t>> {
                       const auto m = models.model(cp_idx);
                       if (!m) return std::nullopt;
                       return std::vector<uint8_t>(m->context.begin(), m->context.end());
                     }};
};

TEST(Refusal, AModelContextIsCheckedWordByWord) {
  // Each case spoils one thing and leaves the rest valid. For the length case this means two
  // changes: the context says 100, so the last word moves to 0x80100000 + 100 - 4, written as +
  // 96, and the mismatch with the stream's 96 is all that is left. The trailing fields have
  // defaults, so most cases name just the context.
  const struct {
    const char* what;
    Context context;
    uint8_t header_qid = 6;
    uint64_t meta = 0x8e000000;
    uint32_t cp_idx = 3;
  } cases[] = {
      {"cp_idx other than the request's", Context::good().put<uint32_t>(0, 4)},
      {"cp_idx 128", Context::good().put<uint32_t>(0, 128), 6, 0x8e000000, 128},
      {"kernel library outside DDR", Context::good().put<uint64_t>(4, 0x12000000)},
      {"command stream outside DDR", Context::good().put<uint64_t>(40, 0x1000)},
      {"word 52 not zero", Context::good().put<uint32_t>(52, 1)},
      {"word 76 not zero", Context::good().put<uint32_t>(76, 1)},
      {"word 80 not the stream's last word", Context::good().put<uint64_t>(80, 0x80100000 + 96)},
      {"slot 0 without an input", Context::good().put<uint64_t>(88, 0)},
      {"slot 1 with an input but no output", Context::good().put<uint64_t>(96, 0x80300000)},
      {"reserved bytes 160..183 not zero", Context::good().put<uint8_t>(170, 1)},
      {"word 184 not 2000", Context::good().put<uint32_t>(184, 2001)},
      {"word 188 not zero", Context::good().put<uint32_t>(188, 1)},
      {"window 0x12000000 without 577", Context::good().put<uint32_t>(192, 0x12000000)},
      {"577 without its window", Context::good().put<uint32_t>(200, 577)},
      {"MCP kernel library outside DDR", Context::good().put<uint64_t>(204, 0x40)},
      {"length the stream does not carry", Context::good().put<uint32_t>(48, 100).put<uint64_t>(80, 0x80100000 + 96)},
      {"header qid 0", Context::good(), 0},
      {"context elsewhere than 0x8e000000", Context::good(), 6, 0x8e001000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelChip f;
    // A good context is placed at the other address as well, so the refusal is due to the address
    // and not to empty memory.
    if (c.meta != 0x8e000000) f.chip->poke_memory(c.meta, c.context.bytes.data(), c.context.bytes.size());
    EXPECT_EQ(f.load(c.context, c.cp_idx, c.header_qid, c.meta), ModelFirmware::REFUSED);
    EXPECT_EQ(f.models.model_count(), 0u);
  }
  ModelChip f;
  EXPECT_EQ(f.load(Context::good()), 0xFAB0FAB0u);
  EXPECT_EQ(f.load(Context::good()), 0xFAB0FAB1u) << "already loaded";
  // The window at byte 192 and the 577 at byte 200 are refused one without the other and accepted
  // together. Slot 9 is named in context and request alike, so this is a second model and the
  // count becomes 2.
  EXPECT_EQ(f.load(Context::good().put<uint32_t>(192, 0x12000000).put<uint32_t>(200, 577).put<uint32_t>(0, 9), 9),
            0xFAB0FAB0u);
  EXPECT_EQ(f.models.model_count(), 2u);
}

TEST(Refusal, InferencesAndUnloadsNeedALoadedSlot) {
  ModelChip f;
  ASSERT_EQ(f.load(Context::good()), 0xFAB0FAB0u);
  // Slot 3 holds a model whose context names buffer set 0 alone, so set 1 is refused as unnamed
  // and sets 3 and 7 as past the three that exist.
  const struct {
    const char* what;
    uint32_t model_idx, ios_idx;
    uint32_t answer;
  } cases[] = {
      {"the loaded slot, set 0", 3, 0, 0xFAB0FAB0},
      {"an empty slot", 5, 0, InferHandler::REFUSED},
      {"ios_idx 7", 3, 7, InferHandler::REFUSED},
      {"ios_idx 3", 3, 3, InferHandler::REFUSED},
      {"a set the context leaves empty", 3, 1, InferHandler::REFUSED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(*f.chip, 6, Request(258, 0xABCD0100).put<uint32_t>(16, c.model_idx).put<uint32_t>(20, c.ios_idx));
    // An inference has its status at byte 48, a load or an unload at byte 40, hence the different
    // offsets in this test.
    EXPECT_EQ(answers(*f.chip, 6, 48).back().second, c.answer);
  }
  // Type 257 is MODEL_UNLOAD. The refusal for slot 5 leaves slot 3 alone, as the next unload,
  // which succeeds, shows.
  write(*f.chip, 6, Request(257, 0xABCD0000).put<uint32_t>(16, 5));
  EXPECT_EQ(answers(*f.chip, 6, 40).back().second, ModelFirmware::REFUSED) << "unload of an empty slot";
  write(*f.chip, 6, Request(257, 0xABCD0000).put<uint32_t>(16, 3));
  EXPECT_EQ(answers(*f.chip, 6, 40).back().second, 0xFAB0FAB0u);
  write(*f.chip, 6, Request(258, 0xABCD0101).put<uint32_t>(16, 3));
  EXPECT_EQ(answers(*f.chip, 6, 48).back().second, InferHandler::REFUSED) << "inference after the unload";
}

// A model's load and its inferences run on MCP0, the eight NNPs and VPU0:
// with any of them not running its firmware (held or stalled again, started
// elsewhere than its image, or with no image in its memory) neither is
// answered; booted again in order with their images, they answer again.
TEST(Refusal, ModelWorkNeedsEveryCoreRunningItsFirmware) {
  // Core numbers as start_core counts them, which are not the bit numbers in the reset register:
  // NNP3 is core 5 but reset bit 3, and VPU0 is core 10 but reset bit 20.
  constexpr uint32_t kNnp3 = 5, kVpu0 = 10, kMcp0 = 0;
  constexpr uint64_t kNnp3Local = 0x11000000 + 3 * 0x100000;
  // Zeroing the first 64 bytes of an image is enough for the emulated chip to treat it as missing.
  const auto erase = [](Zel2Chip& chip, uint64_t addr) {
    const std::array<uint8_t, 64> none{};
    chip.poke_memory(addr, none.data(), none.size());
  };
  // Adds bits to the register's present value, so that the other cores sharing it keep their
  // state.
  const auto set = [](Zel2Chip& chip, uint64_t addr, uint32_t bits) { chip.write32(addr, chip.peek(addr) | bits); };
  // Every spoil function acts on a chip that has already booted and loaded a model. Those that
  // erase an image start the core again afterwards, since the image matters at the start.
  const struct {
    const char* what;
    std::function<void(Zel2Chip&)> spoil;
  } cases[] = {
      {"NNP3 stalled again", [&](Zel2Chip& c) { set(c, 0x10007034, 0x2); }},
      {"NNP3 held in reset again", [&](Zel2Chip& c) { set(c, 0x1000601C, 1u << 3); }},
      {"NNP3 started without its instruction image",
       [&](Zel2Chip& c) {
         // NNP3's local memory is at 0x11000000 + 3 * 0x100000 = 0x11300000, with instructions at
         // + 0x40000 and data at + 0x60000. The two cases erase one of them each, so both must be
         // present.
         erase(c, kNnp3Local + 0x40000);
         start_core(c, kNnp3, 0);
       }},
      {"NNP3 started without its data image",
       [&](Zel2Chip& c) {
         erase(c, kNnp3Local + 0x60000);
         start_core(c, kNnp3, 0);
       }},
      {"VPU0 started from address 0", [&](Zel2Chip& c) { start_core(c, kVpu0, 0); }},
      {"VPU0 started without its image",
       [&](Zel2Chip& c) {
         erase(c, 0x83A00000);
         start_core(c, kVpu0, 0x83A00000);
       }},
      {"VPU0 held in reset again", [&](Zel2Chip& c) { set(c, 0x1000601C, 1u << 20); }},
      {"MCP0 held in reset again", [&](Zel2Chip& c) { set(c, 0x1000601C, 1u << 16); }},
      {"MCP0 stalled again", [&](Zel2Chip& c) { set(c, 0x10007020, 0x2); }},
      {"MCP0 started without its image",
       [&](Zel2Chip& c) {
         erase(c, 0x83800000);
         start_core(c, kMcp0, 0x83800000);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelChip f;
    // Loaded while all cores run, so that afterwards a missing answer cannot be blamed on an empty
    // slot.
    ASSERT_EQ(f.load(Context::good()), 0xFAB0FAB0u);
    const auto answered = [&] { return answers(*f.chip, 6, 40).size(); };
    const size_t before = answered();
    c.spoil(*f.chip);
    EXPECT_FALSE(f.chip->runs_models());
    write(*f.chip, 6, Request(256, 0xAAAA0003, 6).put<uint32_t>(16, 3).put<uint64_t>(20, 0x8e000000));
    write(*f.chip, 6, Request(258, 0xABCD0100).put<uint32_t>(16, 3));
    // Silence, not a refusal: a refused request would add an answer with a status, and here the
    // number of answers does not move.
    EXPECT_EQ(answered(), before) << "a load and an inference answered";
    EXPECT_EQ(f.infer.computed() + f.infer.answered_without_program(), 0u);
    boot_cores(*f.chip);
    EXPECT_TRUE(f.chip->runs_models());
    write(*f.chip, 6, Request(258, 0xABCD0101).put<uint32_t>(16, 3));
    // Exactly one more answer: the load and the inference sent while the core was down are not
    // made up for after the boot. That the new inference succeeds also shows that the model table
    // outlived the restart.
    ASSERT_EQ(answered(), before + 1);
    EXPECT_EQ(answers(*f.chip, 6, 48).back().second, 0xFAB0FAB0u);
  }
}

// MCP0 held in reset or stalled after its boot stops serving queue 6 (the
// SBP's queue 1 goes on): a request waits until MCP0 boots again.
TEST(Refusal, Mcp0HeldAgainAnswersNothingUntilItBootsAgain) {
  // Runs the whole test once for each way of holding MCP0: bit 16 of the reset register and bit 1
  // (0x2) of its control register.
  for (const uint64_t held_by : {0x1000601Cull, 0x10007020ull}) {
    SCOPED_TRACE(held_by == 0x1000601C ? "reset 16" : "run-stall");
    auto chip = std::make_shared<Zel2Chip>();
    FirmwareFrame frame{chip, AnswerTiming::instant()};
    FirmwareBoot boot{chip, frame};
    // The complete boot, used for the first start and for the restart: 1 and 0 through mailbox 16,
    // the image into memory, then the core started at the image's address.
    const auto boot_mcp0 = [&] {
      chip->write32(0x1000730C, 1);  // (1, 0) into mailbox 16
      chip->write32(0x1000730C, 0);
      const uint32_t image[4] = {0x5A5A0002, 1, 2, 3};
      chip->write_buffer(0x83800000, reinterpret_cast<const uint8_t*>(image), sizeof image);
      start_core(*chip, 0, 0x83800000);
    };
    boot_mcp0();
    ASSERT_TRUE(boot.mcp_booted());
    write(*chip, 6, Request(290, 0xAB000001, 6));
    ASSERT_EQ(answers(*chip, 6, 16).size(), 1u);

    // Sets the one bit on top of the register's current value, so the rest of the chip goes on
    // undisturbed.
    chip->write32(held_by, chip->peek(held_by) | (held_by == 0x1000601C ? 1u << 16 : 0x2u));
    EXPECT_FALSE(boot.mcp_booted());
    // This request stays in the queue instead of being refused or lost; it is the one whose cmd_id
    // is looked for after the second boot.
    write(*chip, 6, Request(290, 0xAB000002, 6));
    EXPECT_EQ(answers(*chip, 6, 16).size(), 1u) << "answered while held";
    write(*chip, 1, Request(0x211, 0xAB000003, 1));
    EXPECT_EQ(answers(*chip, 1, 16).size(), 1u) << "the SBP's queue";

    boot_mcp0();
    EXPECT_TRUE(boot.mcp_booted());
    // The list still includes the first answer, so two in all means that the waiting request was
    // answered once.
    const auto after = answers(*chip, 6, 16);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after.back().first, 0xAB000002u);
  }
}

// MCP0 runs its firmware only from where its image was written.
TEST(Refusal, Mcp0StartedElsewhereThanItsImageNeverAnswers) {
  // The address of the image, one word into it, and an address where nothing was written. Just the
  // first may lead to a running firmware.
  for (const uint64_t start : {0x83800000ull, 0x83800004ull, 0x83900000ull}) {
    SCOPED_TRACE(start);
    Zel2Chip chip;
    chip.write32(0x1000730C, 1);  // (1, 0) into mailbox 16
    const uint32_t image[4] = {0x5A5A0002, 1, 2, 3};  // MCP0's image, where it starts
    chip.write_buffer(0x83800000, reinterpret_cast<const uint8_t*>(image), sizeof image);
    chip.write32(0x1000730C, 0);
    chip.write32(0x10007A80, static_cast<uint32_t>(start));
    chip.write32(0x10007A84, 0);
    // Bit 0 loads the start address and bit 1 stalls the core. The address was written before
    // this, and the stall keeps the core still until the domain, clocks and resets are done.
    chip.write32(0x10007020, 0x3);  // start address loaded, stalled
    chip.write32(0x10006030, chip.peek(0x10006030) & ~(1u << 13));
    chip.write32(0x10006034, chip.peek(0x10006034) & ~(1u << 13));
    chip.write32(0x10006014, chip.peek(0x10006014) | (1u << 16) | (1u << 18));
    chip.write32(0x1000601C, chip.peek(0x1000601C) & ~((1u << 16) | (1u << 18)));
    // Drops the stall bit and keeps bit 0, which is the moment the core begins to run.
    chip.write32(0x10007020, 0x1);  // run
    const bool home = start == 0x83800000;
    // A firmware that comes up posts two words into mailbox 0. An empty mailbox together with a
    // counted wrong start means that the core ran from the wrong place.
    EXPECT_EQ(chip.read32(0x1000724C), home ? 2u : 0u) << "mailbox 0's count";
    EXPECT_EQ(chip.mcp_boot().wrong_starts(), home ? 0u : 1u);
  }
}

// MCP0 runs only when booted in the order its registers require: the start
// address written before the start-load bit latches it, the domain and the
// clocks up before its resets are released, reset 16 before reset 18.
TEST(Refusal, Mcp0BootedOutOfOrderDoesNotRunItsFirmware) {
  // Single register actions of the boot, so that a case can list them in any order. resets does in
  // one write what reset16 and reset18 do in two.
  enum Step { address, load, address_again, domain, clocks, reset16, reset18, resets, hold, stall, run };
  constexpr uint64_t kControl = 0x10007020, kResets = 0x1000601C, kClocks = 0x10006014;
  const auto step = [](Zel2Chip& chip, Step s) {
    // Bits 16 and 18, or 0x50000, stand for MCP0 in the clock register and in the reset register
    // alike. A clock runs when its bit is set, while a reset is released when its bit is cleared.
    const uint32_t mcp0 = (1u << 16) | (1u << 18);
    switch (s) {
      case address:
        chip.write32(0x10007A80, 0x83800000);
        chip.write32(0x10007A84, 0);
        break;
      case address_again:
        // Writes the low word alone; the high word is still 0 from the address step.
        chip.write32(0x10007A80, 0x83800000);
        break;
      case load:
        chip.write32(kControl, chip.peek(kControl) | 0x1);
        break;
      case domain:
        chip.write32(0x10006030, chip.peek(0x10006030) & ~(1u << 13));
        chip.write32(0x10006034, chip.peek(0x10006034) & ~(1u << 13));
        break;
      case clocks:
        chip.write32(kClocks, chip.peek(kClocks) | mcp0);
        break;
      case reset16:
        chip.write32(kResets, chip.peek(kResets) & ~(1u << 16));
        break;
      case reset18:
        chip.write32(kResets, chip.peek(kResets) & ~(1u << 18));
        break;
      case resets:
        chip.write32(kResets, chip.peek(kResets) & ~mcp0);
        break;
      case hold:
        // Undoes the boot in reverse: resets asserted first, then the clocks stopped, then the
        // domain bits set again in the opposite order to the domain step.
        chip.write32(kResets, chip.peek(kResets) | mcp0);
        chip.write32(kClocks, chip.peek(kClocks) & ~mcp0);
        chip.write32(0x10006034, chip.peek(0x10006034) | (1u << 13));
        chip.write32(0x10006030, chip.peek(0x10006030) | (1u << 13));
        break;
      case stall:
        chip.write32(kControl, chip.peek(kControl) | 0x2);
        break;
      case run:
        chip.write32(kControl, chip.peek(kControl) & ~0x2u);
        break;
    }
  };
  // answers and state are separate because there are two kinds of failure. With a start address
  // that was not latched the core runs, but not its firmware; with the resets released out of
  // order the core stays held and does not run at all. The last case shows that such a release
  // does no lasting harm once the core has been held and booted in order.
  const struct {
    const char* what;
    std::vector<Step> steps;
    bool answers;
    RunState state;
  } cases[] = {
      {"in order", {stall, address, load, domain, clocks, reset16, reset18, run}, true, RunState::running},
      {"both resets in one write", {stall, address, load, domain, clocks, resets, run}, true, RunState::running},
      {"start-load bit never set", {stall, address, domain, clocks, resets, run}, false, RunState::running},
      {"start-load bit before the address", {stall, load, address, domain, clocks, resets, run}, false,
       RunState::running},
      {"resets released before the clocks", {stall, address, load, domain, resets, clocks, run}, false,
       RunState::held},
      {"resets released before the domain", {stall, address, load, clocks, resets, domain, run}, false,
       RunState::held},
      {"reset 18 released before reset 16", {stall, address, load, domain, clocks, reset18, reset16, run}, false,
       RunState::held},
      {"held again after a release out of order, then booted in order",
       {stall, address, load, resets, domain, clocks, run, hold, stall, address_again, load, domain, clocks, resets,
        run},
       true, RunState::running},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Zel2Chip chip;
    chip.write32(0x1000730C, 1);  // (1, 0) into mailbox 16
    const uint32_t image[4] = {0x5A5A0002, 1, 2, 3};  // MCP0's image, where it starts
    chip.write_buffer(0x83800000, reinterpret_cast<const uint8_t*>(image), sizeof image);
    chip.write32(0x1000730C, 0);
    // The image and mailbox 16 are prepared before this, the same for every case, so the order of
    // the steps is all that differs.
    for (Step s : c.steps) step(chip, s);
    EXPECT_EQ(chip.read32(0x1000724C), c.answers ? 2u : 0u) << "mailbox 0's count";
    // Core 0 is MCP0. The state is checked besides the mailbox because an empty mailbox alone
    // would not tell a held core from one running elsewhere.
    EXPECT_EQ(chip.proc().state(0), c.state);
    EXPECT_EQ(chip.mcp_boot().answered(), c.answers ? 1u : 0u);
  }
}

// Host interrupt 29 (group 12) announces an answer on queue 6 when it becomes
// pending and enabled; left pending, the next answer announces nothing.
TEST(Refusal, AnInterruptLeftPendingIsNotDeliveredAgain) {
  constexpr uint64_t kStatus = 0x1000737C, kEnable = 0x100073F0;
  constexpr uint32_t kBit = 1u << 29;
  enum Step { answer, clear, enable, disable };
  // One continuous sequence on one chip, so each row builds on the state the rows before it left,
  // and delivered is a running total. A delivery takes place when pending and enabled become true
  // together, from either side: an answer while enabled, or an enable while pending.
  const struct {
    Step step;
    uint32_t delivered;  // since the start
    bool pending;
  } steps[] = {
      {answer, 0, true},    // not enabled: pending only
      {enable, 1, true},    // enabled while pending: delivered then
      {answer, 1, true},    // still pending: nothing new
      {clear, 1, false},
      {answer, 2, true},
      {answer, 2, true},
      {disable, 2, true},
      {clear, 2, false},
      {answer, 2, true},    // disabled
      {enable, 3, true},
      {clear, 3, false},
      {answer, 4, true},
  };
  Chip f;
  // Goes up with each answer step, so the trace shows the id of the next request and not the row
  // number.
  uint32_t cmd_id = 1;
  for (const auto& s : steps) {
    SCOPED_TRACE(cmd_id);
    switch (s.step) {
      case answer:
        // A ping, type 0, which the frame answers on queue 6. The answers are not read; six of
        // them take 6 * 16 = 96 of the FIFO's 256 words, so none is held back.
        write(*f.chip, 6, Request(0, cmd_id++, 6));
        break;
      case clear:
        // Clears bit 29 by writing a one to it; the answer itself stays in the FIFO.
        f.chip->write32(kStatus, kBit);
        break;
      case enable:
        f.chip->write32(kEnable, f.chip->read32(kEnable) | kBit);
        break;
      case disable:
        f.chip->write32(kEnable, f.chip->read32(kEnable) & ~kBit);
        break;
    }
    EXPECT_EQ(f.chip->interrupts().delivered(), s.delivered);
    EXPECT_EQ((f.chip->read32(kStatus) & kBit) != 0, s.pending);
  }
}

// The SBP copies the thresholds record where the request names it; an
// address outside external memory is refused.
TEST(Refusal, ThermalCommandsUseTheAddressOfTheirBody) {
  // The first two addresses are in external memory and are used as given, so the record is not
  // tied to one place. The last two are outside it and get the status 0.
  const struct {
    uint64_t address;
    uint32_t answer;
  } cases[] = {{0x84000000, 0xFAB0FAB0}, {0x84200000, 0xFAB0FAB0}, {0x10000000, 0}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Chip f;
    FirmwareBoot boot(f.chip, f.frame);
    // A record of 18 equal words, so that finding 0x55 at the requested address shows that the
    // copy was made.
    boot.set_thermal_record(std::vector<uint32_t>(18, 0x55));
    // Type 535 has the SBP write its record to the address at byte 16 of the request. The status
    // is at byte 16 of the answer, not at 40 or 48 as for model work.
    write(*f.chip, 1, Request(535, 9, 1).put<uint64_t>(16, c.address));
    EXPECT_EQ(answers(*f.chip, 1, 16).back().second, c.answer);
    // After a refusal there is no record in memory to look at or to read back.
    if (c.answer == 0) continue;
    uint32_t first = 0;
    f.chip->peek_memory(c.address, reinterpret_cast<uint8_t*>(&first), 4);
    EXPECT_EQ(first, 0x55u);
    // Set reads it back from the same place.
    const uint32_t changed = 0x66;
    // Changes the first word in chip memory but not in the SBP. Type 534 then has to fetch the
    // record from this address for 0x66 to show up in thermal_record().
    f.chip->poke_memory(c.address, reinterpret_cast<const uint8_t*>(&changed), 4);
    write(*f.chip, 1, Request(534, 9, 1).put<uint64_t>(16, c.address));
    EXPECT_EQ(answers(*f.chip, 1, 16).back().second, 0xFAB0FAB0u);
    EXPECT_EQ(boot.thermal_record()[0], 0x66u);
  }
}

}  // namespace
