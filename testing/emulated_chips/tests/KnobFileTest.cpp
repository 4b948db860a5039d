// The emulated build's knob file: what it makes the emulated firmware do,
// and the files it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "KnobFile.hpp"
#include "TempDir.hpp"

namespace {

using namespace tvx::wox;
using emulator::FrameKnob;

// Copies the first 128 bytes of the request as 32 words and pushes them one by one into queue 6,
// whose request port is 0x10000000 + 16 x 6 = 0x10000060. The address stays the same for each
// word, so the order of the writes is the order in the queue. Fields other than cmd_id and type
// keep their defaults.
void write_request(emulator::Zel2Chip& chip, uint16_t type, uint32_t cmd_id) {
  emulator::FwRequest req;
  req.cmd_id = cmd_id;
  req.type = type;
  uint32_t words[32];
  std::memcpy(words, &req, sizeof words);
  for (uint32_t w : words) chip.write32(0x10000000 + 16 * 6, w);
}

// cmd_id and the status word at offset 48 (an inference answer) of each waiting answer.
std::vector<std::pair<uint32_t, uint32_t>> answers(emulator::Zel2Chip& chip) {
  const auto words = chip.hif().response_words(6);
  std::vector<std::pair<uint32_t, uint32_t>> out;
  // An answer takes 16 words, and byte offset 48 is word 12 of it. The bound i + 16 leaves out a
  // tail shorter than a whole answer.
  for (size_t i = 0; i + 16 <= words.size(); i += 16) out.emplace_back(words[i], words[i + 12]);
  return out;
}

// Occurrences count per type, from 1. An entry without an occurrence covers the requests of its
// type that no numbered entry claims, so the first three requests of type 258 are not duplicated.
TEST(KnobFile, KnobsByTypeAndOccurrenceReachTheFirmware) {
  zel::testing::TempDir dir;
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before it is read.
  std::ofstream(dir / "knobs.yaml") << "answers:\n"
                                       "  - {type: 258, occurrence: 1, action: drop}\n"
                                       "  - {type: 258, occurrence: 2, action: negative_status, value: 0xDEAD0001}\n"
                                       "  - {type: 258, occurrence: 3, action: stray_id, value: 77}\n"
                                       "  - {type: 258, action: duplicate_id}\n"
                                       "  - {type: 256, action: delay, delay_us: 3600000000}\n";
  const auto knobs = emulator::read_knob_file(dir / "knobs.yaml");
  ASSERT_EQ(knobs.answers.size(), 5u);
  EXPECT_EQ(knobs.answers[3].occurrence, 0u);
  // One hour in microseconds is beyond a signed 32-bit integer, so the delay has to be parsed and
  // kept wider than that.
  EXPECT_EQ(knobs.answers[4].knob.delay, std::chrono::microseconds(3600000000LL));

  auto chip = std::make_shared<emulator::Zel2Chip>();
  emulator::FirmwareFrame frame(chip, emulator::AnswerTiming::instant());
  // The knobs must be on the frame before the first request goes in, as instant timing answers a
  // request while it is being written.
  knobs.apply(frame);
  for (uint32_t id = 1; id <= 4; ++id) write_request(*chip, 258, id);
  write_request(*chip, 256, 9);  // delayed past the test
  // Request 1 is dropped, 2 carries the status from the file, 3 answers under id 77 with the
  // normal status 0xFAB0FAB0, and 4 is answered twice. Request 9 adds nothing, since its answer is
  // an hour away.
  const std::vector<std::pair<uint32_t, uint32_t>> expected{
      {2, 0xDEAD0001}, {77, 0xFAB0FAB0}, {4, 0xFAB0FAB0}, {4, 0xFAB0FAB0}};
  EXPECT_EQ(answers(*chip), expected);
}

TEST(KnobFile, AKnobForOneChipActsOnThatChipOnly) {
  zel::testing::TempDir dir;
  std::ofstream(dir / "knobs.yaml") << "answers:\n"
                                       "  - {type: 258, chip: 1, action: negative_status, value: 0xDEAD0002}\n";
  const auto knobs = emulator::read_knob_file(dir / "knobs.yaml");
  ASSERT_EQ(knobs.answers.size(), 1u);
  // Each index gets a fresh chip and frame, so the index handed to apply is the only difference
  // between the two rounds.
  for (uint32_t index : {0u, 1u}) {
    auto chip = std::make_shared<emulator::Zel2Chip>();
    emulator::FirmwareFrame frame(chip, emulator::AnswerTiming::instant());
    knobs.apply(frame, index);
    write_request(*chip, 258, 5);
    const std::vector<std::pair<uint32_t, uint32_t>> expected{{5, index == 1 ? 0xDEAD0002u : 0xFAB0FAB0u}};
    EXPECT_EQ(answers(*chip), expected) << index;
  }
}

TEST(KnobFile, FirmwareStoppedAndFullFifo) {
  zel::testing::TempDir dir;
  std::ofstream(dir / "knobs.yaml") << "firmware_running: false\nfifo_full: true\n";
  const auto knobs = emulator::read_knob_file(dir / "knobs.yaml");
  auto chip = std::make_shared<emulator::Zel2Chip>();
  emulator::FirmwareFrame frame(chip, emulator::AnswerTiming::instant());
  knobs.apply(frame);
  write_request(*chip, 0, 1);
  EXPECT_TRUE(answers(*chip).empty());
  // A full FIFO takes nothing more: the pushed words are lost, as on the chip.
  EXPECT_TRUE(chip->hif().request_words(6).empty());
  // All 32 words of the one request count as lost, not one per request.
  EXPECT_EQ(chip->hif().lost_words(6), 32u);
  // The request occupancy reads four times the queue size: never room.
  EXPECT_EQ(chip->read32(0x10001004 + 4 * 6), 4u * 64u);
}

// Several failures listed for the same chip add up: chip 1 shows them together, while chip 0, read
// from the same file, boots normally.
TEST(KnobFile, BootFailuresReachTheirChipOnly) {
  zel::testing::TempDir dir;
  std::ofstream(dir / "knobs.yaml") << "boot:\n"
                                       "  - {chip: 1, fail: boot_check}\n"
                                       "  - {chip: 1, fail: version, value: 0x00010203}\n"
                                       "  - {chip: 1, fail: mcp_error, value: 3}\n"
                                       "  - {chip: 1, fail: vpu_image}\n";
  const auto knobs = emulator::read_knob_file(dir / "knobs.yaml");
  ASSERT_EQ(knobs.boot.size(), 4u);
  for (uint32_t index : {0u, 1u}) {
    SCOPED_TRACE(index);
    auto chip = std::make_shared<emulator::Zel2Chip>();
    emulator::FirmwareFrame frame(chip, emulator::AnswerTiming::instant());
    emulator::FirmwareBoot boot(chip, frame);
    knobs.apply_boot(*chip, boot, index);
    const bool failing = index == 1;
    // Bit 0 of the boot status is the passed boot check; the next register holds the firmware
    // version, 0x00002210 unless the file sets one.
    EXPECT_EQ(chip->read32(0x10006088) & 1u, failing ? 0u : 1u);
    EXPECT_EQ(chip->read32(0x10006090), failing ? 0x00010203u : 0x00002210u);
    // The VPU image reads back with one byte changed.
    const uint8_t image[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    chip->write_buffer(0x83A00000, image, sizeof image);
    uint8_t back[8] = {};
    chip->read_buffer(0x83A00000, back, sizeof back);
    // The comparison runs both ways: chip 0 must read back exactly what was written, and chip 1
    // must not.
    EXPECT_EQ(std::memcmp(image, back, sizeof image) != 0, failing);
  }
}

// The chip's own timing unless the file asks for instant completion.
TEST(KnobFile, TimingChipOrInstant) {
  zel::testing::TempDir dir;
  for (const bool instant : {false, true}) {
    SCOPED_TRACE(instant);
    std::ofstream(dir / "knobs.yaml", std::ios::trunc) << (instant ? "timing: instant\n" : "timing: chip\n");
    const auto knobs = emulator::read_knob_file(dir / "knobs.yaml");
    EXPECT_EQ(knobs.instant, instant);
    auto chip = std::make_shared<emulator::Zel2Chip>();
    // No timing is passed here, unlike in the tests above, so what the frame shows after apply
    // comes from the file.
    emulator::FirmwareFrame frame(chip);
    emulator::FirmwareBoot boot(chip, frame);
    knobs.apply(frame);
    knobs.apply_boot(*chip, boot);
    // The chip's own: each answer after its time; instant: as it is made.
    EXPECT_EQ(frame.timing().time.count() == 0, instant);
    // A PLL released reads locked at once only when instant.
    const uint32_t control = chip->peek(0x10006004);
    // 0x2800 is bits 11 and 13, the hold bits of PLL 0. Setting them drops the lock, and clearing
    // them in the next write starts the relock; a write that never set them would leave the old
    // lock standing.
    chip->write32(0x10006004, control | 0x2800);
    chip->write32(0x10006004, control);
    // Bit 16 is the lock of PLL 0. One read is enough to tell the timings apart, because with a
    // wait of at least one look the first read still shows it unlocked.
    EXPECT_EQ((chip->read32(0x1000602C) >> 16) & 1u, instant ? 1u : 0u);
  }
}

// Looks by kind: each reaches its block, over the timing's.
TEST(KnobFile, LooksByKind) {
  zel::testing::TempDir dir;
  std::ofstream(dir / "knobs.yaml") << "timing: instant\n"
                                       "looks: {answers: 4, copies: 5, dma: 6, pll: 3, ddr: 7, mcp_reply: 8}\n";
  const auto knobs = emulator::read_knob_file(dir / "knobs.yaml");
  EXPECT_EQ(knobs.looks.copies, 5u);
  EXPECT_EQ(knobs.looks.ddr, 7u);
  EXPECT_EQ(knobs.looks.mcp_reply, 8u);
  // The look count from the file wins over the 0 that instant timing gives by itself, as the end
  // of this test shows.
  EXPECT_EQ(knobs.dma_delay_reads(), 6u);
  auto chip = std::make_shared<emulator::Zel2Chip>();
  emulator::FirmwareFrame frame(chip);
  emulator::FirmwareBoot boot(chip, frame);
  knobs.apply(frame);
  knobs.apply_boot(*chip, boot);
  // Answers take their looks and still come in their time.
  EXPECT_EQ(frame.timing().polls, 4u);
  // Looks for answers bring a waiting time with them, even though this file asks for instant
  // timing.
  EXPECT_GT(frame.timing().time.count(), 0);
  const uint32_t control = chip->peek(0x10006004);
  chip->write32(0x10006004, control | 0x2800);
  chip->write32(0x10006004, control);
  // Counts the reads that still show PLL 0 unlocked. The limit of 100 ends the loop if the lock
  // never comes.
  uint32_t unlocked = 0;
  while ((chip->read32(0x1000602C) & (1u << 16)) == 0 && unlocked < 100) ++unlocked;
  // With pll: 3 the wait goes 3, 2, 1, 0 over three unlocked reads, and the fourth read shows the
  // lock.
  EXPECT_EQ(unlocked, 3u);

  // Without looks the timing decides.
  std::ofstream(dir / "plain.yaml") << "timing: chip\n";
  // No value means the file leaves the DMA delay alone, which differs from the explicit 0 of
  // instant timing.
  EXPECT_EQ(emulator::read_knob_file(dir / "plain.yaml").dma_delay_reads(), std::nullopt);
  std::ofstream(dir / "instant.yaml") << "timing: instant\n";
  EXPECT_EQ(emulator::read_knob_file(dir / "instant.yaml").dma_delay_reads(), 0u);
}

// Many looks are waited out in full: the answer's time beside them does not
// cut them short, however fast the host looks. A host that stops looking
// for longer than that time (here: a look put off by a loaded machine) is
// one waiting for the interrupt, and gets the answer; such a round says
// nothing of the looks and is not counted.
TEST(KnobFile, SlowLooksAreNotCutShortByTheAnswersTime) {
  zel::testing::TempDir dir;
  std::ofstream(dir / "knobs.yaml") << "looks: {answers: 1000}\n";
  const auto knobs = emulator::read_knob_file(dir / "knobs.yaml");
  int counted = 0;
  for (uint32_t round = 0; round < 20; ++round) {
    auto chip = std::make_shared<emulator::Zel2Chip>();
    chip->set_logging(false);
    emulator::FirmwareFrame frame(chip);
    knobs.apply(frame);
    // Taken after apply, so it is the answer's time that goes with the looks from the file.
    const auto quiet = frame.timing().time;
    write_request(*chip, 0, 0xABCA0000 + round);
    // Starts at 1 because the look that finds the answer ends the loop without being counted in
    // it. An answer seen on the 1000th look gives 999 increments and so 1000.
    uint32_t looks = 1;
    auto last = std::chrono::steady_clock::now();
    auto longest = std::chrono::steady_clock::duration::zero();
    // This is the response occupancy of queue 6 in words, and 16 words are one whole answer. The
    // upper limit keeps a missing answer from hanging the test.
    while (chip->read32(0x10001104 + 4 * 6) < 16 && looks < 100000) {
      const auto now = std::chrono::steady_clock::now();
      longest = std::max(longest, now - last);
      last = now;
      ++looks;
    }
    // Checked ahead of the skip below, so a round with a long pause must still have produced its
    // one answer.
    EXPECT_EQ(frame.answers(), 1u);
    if (longest >= quiet) continue;
    ++counted;
    EXPECT_GE(looks, 1000u) << "round " << round;
  }
  std::cout << counted << " of 20 rounds looked without a pause as long as the answer's time\n";
}

TEST(KnobFile, RefusedFiles) {
  struct Case {
    const char* text;
    const char* says;
  };
  // Each text holds one mistake, and says is a part of the message that must name it. List entries
  // are numbered from 0. Values that do not convert, such as -1 or maybe, are only required to
  // mention the knob file.
  const Case cases[] = {
      {"answer: []\n", "unknown key \"answer\""},
      {"answers: {type: 1}\n", "answers is not a list"},
      {"answers:\n  - {action: drop}\n", "answers[0]: needs type and action"},
      {"answers:\n  - {type: 1, action: explode}\n", "answers[0]: unknown action"},
      {"answers:\n  - {type: 70000, action: drop}\n", "answers[0]: type above 65535"},
      {"answers:\n  - {type: 1, action: delay}\n", "answers[0]: delay needs delay_us"},
      {"answers:\n  - {type: 1, action: delay, delay_us: 0}\n", "answers[0]: delay_us must be above 0"},
      {"answers:\n  - {type: 1, action: drop, ocurrence: 2}\n", "answers[0]: unknown key \"ocurrence\""},
      {"answers:\n  - {type: -1, action: drop}\n", "knob file"},
      {"fifo_full: maybe\n", "knob file"},
      {"[1, 2]\n", "not a mapping"},
      {"boot: {fail: boot_check}\n", "boot is not a list"},
      {"boot:\n  - {chip: 1}\n", "boot[0]: needs fail"},
      {"boot:\n  - {fail: melt}\n", "boot[0]: unknown failure"},
      {"boot:\n  - {fail: mcp_error}\n", "boot[0]: mcp_error needs value"},
      {"boot:\n  - {fail: mcp_error, value: 256}\n", "boot[0]: value above 255"},
      {"boot:\n  - {fail: version, vale: 1}\n", "boot[0]: unknown key \"vale\""},
      {"timing: fast\n", "timing \"fast\" is neither chip nor instant"},
      {"looks: 1000\n", "looks: not a mapping"},
      {"looks: {answer: 1}\n", "looks: unknown key \"answer\""},
      {"looks: {dma: 10000001}\n", "looks: dma above 10000000"},
      {"looks: {pll: -1}\n", "knob file"},
  };
  zel::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(dir / "knobs.yaml", std::ios::trunc) << c.text;
    try {
      emulator::read_knob_file(dir / "knobs.yaml");
      // Reached only when the reader returned without throwing. An exception of another type is
      // not caught here and fails the test too.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(emulator::read_knob_file(dir / "missing.yaml"), std::runtime_error);
}

}  // namespace
