// The time the emulated chip takes, under its knobs: answers after their
// time (by default whether the host looks or not) or their looks; DMA, PLL
// lock, DDR initialisation and streaming-engine copies each complete after
// a number of looks at their status (the default makes every wait see them
// unfinished once), MCP0's boot answer after its looks at mailbox 0 (none by
// default), and a USB interrupt read waits out its time-out.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "EmulatedUsbDevice.hpp"
#include "FirmwareFrame.hpp"
#include "PcieModel.hpp"
#include "Zel2Chip.hpp"

namespace {

using namespace tvx::wox::emulator;
using namespace std::chrono_literals;

constexpr uint64_t kRspOccupancy6 = 0x10001104 + 4 * 6;

void write_ping(EmulatedChip& chip, uint32_t cmd_id) {
  uint32_t words[32] = {};
  words[0] = cmd_id;
  words[1] = 6u << 16;  // type 0, header qid 6
  for (uint32_t w : words) chip.write32(0x10000060, w);
}

// Reads of the response occupancy until the answer shows (bounded).
uint32_t looks_until_answer(Zel2Chip& chip) {
  for (uint32_t looks = 1; looks < 1000; ++looks) {
    if (chip.read32(kRspOccupancy6) >= 16) return looks;
  }
  return 0;
}

TEST(Timing, AnAnswerShowsAfterItsPolls) {
  const struct {
    uint32_t polls;
    uint32_t looks;
  } cases[] = {{0, 1}, {1, 2}, {3, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.polls);
    auto chip = std::make_shared<Zel2Chip>();
    // No time limit: only the looks count.
    FirmwareFrame frame(chip, AnswerTiming{c.polls, 0us});
    write_ping(*chip, 0xABCA0000);
    EXPECT_EQ(frame.in_flight(), c.polls == 0 ? 0u : 1u);
    EXPECT_EQ(looks_until_answer(*chip), c.looks);
    EXPECT_EQ(frame.answers(), 1u);
  }
}

TEST(Timing, DefaultAnswersComeAtTheirTimeWhetherTheHostLooksOrNot) {
  const AnswerTiming defaults;
  EXPECT_EQ(defaults.polls, 0u);
  EXPECT_GT(defaults.time.count(), 0);
  {
    // Looks do not bring an answer in before its time (far off here).
    auto chip = std::make_shared<Zel2Chip>();
    FirmwareFrame frame(chip, AnswerTiming{0, 60s});
    write_ping(*chip, 0xABCA0000);
    EXPECT_EQ(looks_until_answer(*chip), 0u);
    EXPECT_EQ(frame.in_flight(), 1u);
  }
  // A host that does not look (an MSI or interrupt-word wait) gets it once
  // its time is up, with the chip's own timing and with looks that would
  // take longer.
  for (const AnswerTiming timing : {defaults, AnswerTiming{1000000, 1ms}}) {
    SCOPED_TRACE(timing.time.count());
    auto chip = std::make_shared<Zel2Chip>();
    FirmwareFrame frame(chip, timing);
    const auto written = std::chrono::steady_clock::now();
    write_ping(*chip, 0xABCA0000);
    while (frame.answers() == 0 && std::chrono::steady_clock::now() - written < 20s) std::this_thread::yield();
    const auto took = std::chrono::steady_clock::now() - written;
    EXPECT_EQ(frame.answers(), 1u);
    EXPECT_GE(took, timing.time);
    EXPECT_EQ(chip->hif().response_words(6).size(), 16u);
    EXPECT_EQ(frame.in_flight(), 0u);
  }
}

TEST(Timing, ComputingEffectsRunOnTheFirmwaresThreadUnlessTheTimingIsInstant) {
  for (const bool instant : {false, true}) {
    SCOPED_TRACE(instant ? "instant" : "chip timing");
    // Declared before the frame, whose thread calls into them until it is gone.
    std::mutex mutex;
    std::vector<std::thread::id> ran_on;
    auto chip = std::make_shared<Zel2Chip>();
    FirmwareFrame frame(chip, instant ? AnswerTiming::instant() : AnswerTiming{1, 0us});
    frame.set_computing_handler(0, [&](Zel2Chip&, uint32_t, const FwRequest&, FwResponse& rsp) {
      std::lock_guard<std::mutex> lock(mutex);
      ran_on.push_back(std::this_thread::get_id());
      rsp.put<uint32_t>(20, 0x5EED0000 + static_cast<uint32_t>(ran_on.size()));
      return true;
    });
    for (uint32_t i = 0; i < 3; ++i) write_ping(*chip, 0xABCA0000 + i);
    // The answers show once computed and looked for; in the order taken.
    for (int looks = 0; looks < 20000 && chip->hif().response_words(6).size() < 48; ++looks) {
      chip->read32(kRspOccupancy6);
      if (looks > 100) std::this_thread::sleep_for(100us);
    }
    const auto words = chip->hif().response_words(6);
    ASSERT_EQ(words.size(), 48u);
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(words[16 * i], 0xABCA0000 + i);
      EXPECT_EQ(words[16 * i + 5], 0x5EED0001 + i);
    }
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(ran_on.size(), 3u);
    for (const auto& id : ran_on) EXPECT_EQ(id == std::this_thread::get_id(), instant);
    EXPECT_EQ(frame.in_flight(), 0u);
  }
}

// An answer's time is its latency from when its request was taken, its
// computation inside it: the firmware computes the next job while earlier
// answers wait out theirs, so three jobs taken together come out together
// (in order, none before its time), not one computation and time after
// another.
TEST(Timing, JobsTakenTogetherWaitOutTheirTimesTogether) {
  constexpr auto kTime = 150ms;
  constexpr auto kCompute = 40ms;
  auto chip = std::make_shared<Zel2Chip>();
  chip->set_logging(false);
  FirmwareFrame frame(chip, AnswerTiming{0, kTime});
  frame.set_computing_handler(0, [&](Zel2Chip&, uint32_t, const FwRequest&, FwResponse&) {
    std::this_thread::sleep_for(kCompute);
    return true;
  });
  const auto written = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < 3; ++i) write_ping(*chip, 0xABCA0000 + i);
  std::vector<std::chrono::steady_clock::duration> shown;
  while (shown.size() < 3 && std::chrono::steady_clock::now() - written < 20s) {
    const size_t answers = chip->read32(kRspOccupancy6) / 16;
    while (shown.size() < answers) shown.push_back(std::chrono::steady_clock::now() - written);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_GE(shown.front(), kTime);
  // Each time counted from its computation, the last would come 2 x kCompute after the first.
  EXPECT_LT(shown.back() - shown.front(), kCompute);
  const auto words = chip->hif().response_words(6);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(words[16 * i], 0xABCA0000 + i);
}

TEST(Timing, AComputationLeavesTheChipToTheHostAndRequestsTakenBehindItWait) {
  // Declared before the frame, whose thread calls into them until it is gone.
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool released = false;
  bool released_in_time = false;
  auto chip = std::make_shared<Zel2Chip>();
  FirmwareFrame frame(chip, AnswerTiming{1, 0us});
  frame.set_computing_handler(0, [&](Zel2Chip&, uint32_t, const FwRequest&, FwResponse&) {
    std::unique_lock<std::mutex> lock(mutex);
    started = true;
    changed.notify_all();
    // A hang guard only: the test releases it once its accesses are done.
    released_in_time = changed.wait_for(lock, 60s, [&] { return released; });
    return true;
  });
  write_ping(*chip, 0xABCA0001);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return started; }));
  }
  // While it computes, the host's accesses go on.
  chip->write32(0x10006000, 0x1234);
  EXPECT_EQ(chip->read32(0x10006000), 0x1234u);
  // An unload behind it is not answered before it, however often the host looks.
  uint32_t words[32] = {};
  words[0] = 0xABCA0002;
  words[1] = (6u << 16) | 257;  // MODEL_UNLOAD, header qid 6
  for (uint32_t w : words) chip->write32(0x10000060, w);
  for (int looks = 0; looks < 20; ++looks) EXPECT_EQ(chip->read32(kRspOccupancy6), 0u);
  EXPECT_EQ(frame.in_flight(), 2u) << "the one computing and the one behind it";
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  for (int looks = 0; looks < 20000 && chip->hif().response_words(6).size() < 32; ++looks) {
    chip->read32(kRspOccupancy6);
    if (looks > 100) std::this_thread::sleep_for(100us);
  }
  const auto answered = chip->hif().response_words(6);
  ASSERT_EQ(answered.size(), 32u);
  EXPECT_EQ(answered[0], 0xABCA0001u);
  EXPECT_EQ(answered[16], 0xABCA0002u);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_TRUE(released_in_time);
}

TEST(Timing, AnswersKeepTheirOrder) {
  auto chip = std::make_shared<Zel2Chip>();
  FirmwareFrame frame(chip, AnswerTiming{2, 0us});
  for (uint32_t i = 0; i < 3; ++i) write_ping(*chip, 0xABCA0000 + i);
  EXPECT_EQ(looks_until_answer(*chip), 3u);
  const auto words = chip->hif().response_words(6);
  ASSERT_EQ(words.size(), 48u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(words[16 * i], 0xABCA0000 + i);
}

TEST(Timing, DmaEndsAfterItsBusyReads) {
  for (const uint32_t busy : {0u, 1u, 4u}) {
    SCOPED_TRACE(busy);
    Zel2Chip chip;
    PcieModel pcie(chip);
    if (busy != 1) pcie.set_dma_delay_reads(busy);
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    chip.poke_memory(0x80000000, data, 8);
    // Channel 0, chip to chip.
    chip.write32(0x1001C408, 0x80000000);
    chip.write32(0x1001C410, 0x80001000);
    chip.write32(0x1001C418, 8);
    chip.write32(0x1001C41C, 0x21);
    uint32_t reads = 0;
    while ((chip.read32(0x1001C420) & 1) == 0 && reads < 100) ++reads;
    EXPECT_EQ(reads, busy);
    uint8_t copied[8] = {};
    chip.peek_memory(0x80001000, copied, 8);
    EXPECT_EQ(std::memcmp(copied, data, 8), 0);
  }
}

TEST(Timing, PllLocksAfterItsPolls) {
  for (const uint32_t polls : {0u, 1u, 3u}) {
    SCOPED_TRACE(polls);
    Zel2Chip chip;
    chip.car().set_lock_polls(polls);
    const uint32_t control = chip.peek(0x10006004);
    chip.write32(0x10006004, control | 0x2800);  // PLL0 held
    chip.write32(0x10006004, control);           // and released
    uint32_t unlocked = 0;
    while ((chip.read32(0x1000602C) & (1u << 16)) == 0 && unlocked < 100) ++unlocked;
    EXPECT_EQ(unlocked, polls);
  }
}

// MCP0 booted in order; its answer shows after the looks at mailbox 0's count.
TEST(Timing, Mcp0AnswersAfterItsLooks) {
  for (const uint32_t looks : {0u, 1u, 5u}) {
    SCOPED_TRACE(looks);
    Zel2Chip chip;
    chip.mcp_boot().set_reply_looks(looks);
    const uint32_t image[4] = {0x5A5A0002, 1, 2, 3};  // MCP0's image, where it starts
    chip.write_buffer(0x83800000, reinterpret_cast<const uint8_t*>(image), sizeof image);
    chip.write32(0x1000730C, 1);  // (1, 0) into mailbox 16
    chip.write32(0x1000730C, 0);
    chip.write32(0x10007020, 0x2);  // stalled
    chip.write32(0x10007A80, 0x83800000);
    chip.write32(0x10007A84, 0);
    chip.write32(0x10007020, 0x3);  // start address loaded
    chip.write32(0x10006030, chip.peek(0x10006030) & ~(1u << 13));
    chip.write32(0x10006034, chip.peek(0x10006034) & ~(1u << 13));
    chip.write32(0x10006014, chip.peek(0x10006014) | (1u << 16) | (1u << 18));
    chip.write32(0x1000601C, chip.peek(0x1000601C) & ~((1u << 16) | (1u << 18)));
    chip.write32(0x10007020, 0x1);  // run
    uint32_t empty = 0;
    while (chip.read32(0x1000724C) == 0 && empty < 100) ++empty;
    EXPECT_EQ(empty, looks);
    EXPECT_EQ(chip.read32(0x1000724C), 2u);
    EXPECT_EQ(chip.mcp_boot().answered(), 1u);
  }
}

TEST(Timing, DdrInitialisationTakesItsLooks) {
  for (const uint32_t polls : {0u, 1u, 2u}) {
    SCOPED_TRACE(polls);
    Zel2Chip chip;
    chip.ddr().set_completion_polls(polls);
    chip.write32(0x10012000, 1);  // PI start
    chip.write32(0x10010000, 1);  // controller start
    uint32_t running = 0;
    while ((chip.read32(0x10018088) & 2) == 0 && running < 100) ++running;
    EXPECT_EQ(running, polls);
    running = 0;
    while ((chip.read32(0x10010578) & (1u << 25)) == 0 && running < 100) ++running;
    EXPECT_EQ(running, polls);
  }
}

// A type-2 copy descriptor of `size` bytes from the staging area to every
// NNP, with packet id `pkt_id`, pushed into stream 0.
void push_copy(Zel2Chip& chip, uint32_t pkt_id, uint32_t size) {
  std::array<uint8_t, 64> desc{};
  desc[0] = 2;
  std::memcpy(desc.data() + 5, &pkt_id, 4);
  desc[19] = 0xFF;
  const uint64_t src = 0x12200000, dst = 0x40000;
  std::memcpy(desc.data() + 20, &src, 8);
  std::memcpy(desc.data() + 28, &dst, 8);
  const uint16_t run = static_cast<uint16_t>(size - 1);
  std::memcpy(desc.data() + 36, &run, 2);
  std::memcpy(desc.data() + 44, &run, 2);
  uint32_t words[16];  // a type-2 descriptor is 64 bytes
  std::memcpy(words, desc.data(), sizeof words);
  for (uint32_t w : words) chip.write32(0x10030000, w);
}

TEST(Timing, StreamingCopiesKeepTheLastPacketIdUntilTheyEnd) {
  for (const uint32_t polls : {0u, 1u, 3u}) {
    SCOPED_TRACE(polls);
    Zel2Chip chip;
    chip.tse().set_copy_polls(polls);
    const std::vector<uint8_t> image(64, 0x5A);
    chip.poke_memory(0x12200000, image.data(), image.size());
    push_copy(chip, 0x12341234, 64);
    uint32_t running = 0;
    while (chip.read32(0x10030FEC) != 0x12341234 && running < 100) ++running;
    EXPECT_EQ(running, polls);
    uint8_t local = 0;
    chip.peek_memory(0x11000000 + 0x40000, &local, 1);
    EXPECT_EQ(local, 0x5A) << "the data is there once the id shows";
    // A second copy with the same id: the register shows the id at once,
    // though this copy has not ended.
    const std::vector<uint8_t> second(64, 0xA5);
    chip.poke_memory(0x12200000, second.data(), second.size());
    push_copy(chip, 0x12341234, 64);
    EXPECT_EQ(chip.read32(0x10030FEC), 0x12341234u);
    chip.peek_memory(0x11000000 + 0x40000, &local, 1);
    EXPECT_EQ(local, polls == 0 ? 0xA5 : 0x5A) << "still the first copy's data";
    EXPECT_EQ(chip.tse().copies_in_flight(), polls == 0 ? 0u : 1u);
  }
}

TEST(Timing, UsbInterruptReadsWaitOutTheirTimeOut) {
  auto chip = std::make_shared<Zel2Chip>();
  EmulatedUsbDevice usb(chip, {});
  unsigned char word[4] = {};
  int moved = -1;
  EXPECT_EQ(usb.transfer(0x81, word, 4, &moved, 1), tvx::wox::zeldevice::io::USB_ERROR_TIMEOUT);
  EXPECT_EQ(moved, 0);
  // A word posted while the read waits ends it.
  std::thread poster([&] {
    std::this_thread::sleep_for(20ms);
    usb.post_interrupt(0xA2015C5C);
  });
  EXPECT_EQ(usb.transfer(0x81, word, 4, &moved, 60000), 0);
  poster.join();
  EXPECT_EQ(moved, 4);
  uint32_t value = 0;
  std::memcpy(&value, word, 4);
  EXPECT_EQ(value, 0xA2015C5Cu);
}

}  // namespace
