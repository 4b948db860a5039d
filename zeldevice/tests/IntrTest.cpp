// Mailboxes, interrupt groups, routing and semaphores over the emulated
// chip, and the MCP0 boot handshake through the boot order. Addresses and
// values are worked out by hand from the register map.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "EmulatedDevice.hpp"
#include "TraceAssert.hpp"
#include "io/ZelioBridge.hpp"
#include "sysapi/Intr.hpp"
#include "sysapi/Ipcu.hpp"
#include "sysapi/Proc.hpp"
#include "sysapi/Sem.hpp"

namespace {

using namespace tvx::wox::emulator;

TEST(Intr, RefusedIndicesTouchNothing) {
  EmulatedDevice d;
  uint32_t w = 0;
  uint32_t words[4] = {};
  // Most rows are one past a limit: 32 mailboxes, 4 words per port transfer, depth 64, 32 bits per
  // group. The limits differ between functions: the generic status calls refuse group 12, while
  // intr_enable goes up to 28. Routing set 0 has 4 entries and set 1 has 16, with the entry passed
  // before the set.
  const std::vector<std::pair<const char*, std::function<int32_t(zelio_handle)>>> calls = {
      {"mailbox 32 count", [&](zelio_handle h) { return ipcu_get_fifo_count(h, 32, &w); }},
      {"mailbox 32 send", [&](zelio_handle h) { return ipcu_send(h, 32, 1, words); }},
      {"mailbox 32 receive", [&](zelio_handle h) { return ipcu_receive(h, 32, 1, words); }},
      {"port 5 words", [&](zelio_handle h) { return ipcu_write_words(h, 0, 5, words); }},
      {"port read 5 words", [&](zelio_handle h) { return ipcu_read_words(h, 0, 5, words); }},
      {"depth 65", [](zelio_handle h) { return ipcu_set_depth(h, 0, 65); }},
      {"wait mailbox 32", [](zelio_handle h) { return ipcu_wait_fifo_count(h, 32, 0, 1); }},
      {"generic group 12", [&](zelio_handle h) { return intr_get_status_bit(h, 12, 0, &w); }},
      {"generic bit 32", [](zelio_handle h) { return intr_clear_status_bit(h, 0, 32); }},
      {"enable bit group 12", [](zelio_handle h) { return intr_enable_bit(h, 12, 0); }},
      {"group 29", [](zelio_handle h) { return intr_enable(h, 29, 0); }},
      {"group 28 bit 32", [](zelio_handle h) { return intr_disable(h, 28, 32); }},
      {"host bit 32", [](zelio_handle h) { return host_intr_enable(h, 32); }},
      {"host status bit 32", [](zelio_handle h) { return host_intr_get_status(h, 32); }},
      {"trigger bit 32", [](zelio_handle h) { return intr_trigger_bit(h, 32); }},
      {"route set 1 entry 16", [](zelio_handle h) { return intr_route_clear(h, 16, 1); }},
      {"route set 0 entry 4", [](zelio_handle h) { return intr_route_set_bit(h, 4, 0, 0); }},
      {"route set 2", [](zelio_handle h) { return intr_route_clear(h, 0, 2); }},
      {"source a subgroup 2 bit 1", [](zelio_handle h) { return intr_route_set_source_a(h, 0, 0, 1, 2, 1); }},
      {"source a unit 2", [](zelio_handle h) { return intr_route_set_source_a(h, 0, 0, 2, 0, 0); }},
      {"source b bit 4", [](zelio_handle h) { return intr_route_set_source_b(h, 0, 0, 0, 4); }},
      {"source c bit 8", [](zelio_handle h) { return intr_route_set_source_c(h, 0, 0, 0, 0, 8); }},
      {"source group 24", [](zelio_handle h) { return intr_route_set_source(h, 0, 0, 24, 0); }},
      {"source bit value 896", [](zelio_handle h) { return intr_route_set_source(h, 0, 0, 0, 896); }},
      {"source 23 bit 8", [](zelio_handle h) { return intr_route_set_source_23(h, 0, 0, 8); }},
      {"any word 17", [](zelio_handle h) { return intr_route_set_any_word_bit(h, 0, 0, 17, 0); }},
      {"high word index 4", [](zelio_handle h) { return intr_route_set_high_word_bit(h, 4, 0, 0, 0); }},
      {"sem bank 4", [](zelio_handle h) { return sem_request(h, 4, 0); }},
      {"sem 32", [](zelio_handle h) { return sem_release(h, 0, 32); }},
      {"grant bank 4", [&](zelio_handle h) { return sem_get_grant(h, 4, 0, &w); }},
      {"console proc 12", [](zelio_handle h) { return proc_console_print(h, 0, 12, "x"); }},
  };
  for (const auto& [name, call] : calls) {
    // An empty log per row makes the check cover this call alone.
    d.chip->clear_log();
    EXPECT_EQ(call(d.dev()), -3) << name;
    EXPECT_TRUE(no_access(*d.chip)) << name;
  }
}

// A send is all or nothing. With depth 4 and 2 words held there is space for 2, so 3 words are
// refused without writing the first two.
TEST(Intr, SendChecksSpaceBeforeWriting) {
  const struct {
    uint32_t depth, held, n;
    int32_t result;
  } cases[] = {
      {4, 2, 3, -1},
      {4, 2, 2, 0},
      {2, 4, 1, -1},  // count above depth: no space, not a wrapped huge one
  };
  for (const auto& c : cases) {
    EmulatedDevice d;
    const uint32_t filler[4] = {1, 2, 3, 4};
    // The words go in before the depth is set, which is how the last case gets 4 words into a
    // mailbox of depth 2. There 2 - 4 would wrap to a huge amount of space in unsigned arithmetic.
    ASSERT_EQ(ipcu_write_words(d.dev(), 7, c.held, filler), 0);
    ASSERT_EQ(ipcu_set_depth(d.dev(), 7, c.depth), 0);
    d.chip->clear_log();
    const uint32_t words[3] = {7, 8, 9};
    EXPECT_EQ(ipcu_send(d.dev(), 7, c.n, words), c.result) << c.depth << " " << c.held << " " << c.n;
    // This is the data register of mailbox 7, 7 * 4 = 28 bytes above that of mailbox 0.
    EXPECT_EQ(d.chip->count(AccessKind::reg_write, 0x100072E8), c.result == 0 ? c.n : 0u);
  }
}

TEST(Intr, ReceiveNeedsTheWordsAndDrainEmpties) {
  EmulatedDevice d;
  d.chip->mailboxes().post(3, {5, 6});
  uint32_t out[3] = {};
  // Asking for 3 words with 2 present returns -1 and takes nothing, so a caller can try again once
  // the rest has arrived.
  EXPECT_EQ(ipcu_receive(d.dev(), 3, 3, out), -1);
  EXPECT_EQ(d.chip->mailboxes().words(3).size(), 2u) << "nothing taken";
  EXPECT_EQ(ipcu_receive(d.dev(), 3, 2, out), 0);
  EXPECT_EQ(out[0], 5u);
  EXPECT_EQ(out[1], 6u);
  d.chip->mailboxes().post(3, {1, 2, 3});
  d.chip->mailboxes().post(9, {4});
  EXPECT_EQ(ipcu_drain_all(d.dev()), 0);
  EXPECT_TRUE(d.chip->mailboxes().words(3).empty());
  EXPECT_TRUE(d.chip->mailboxes().words(9).empty());
}

// A count above a mailbox's 64 words is no count (all ones from a function
// off the bus): the drain takes at most 64 words and reports the failure.
TEST(Intr, DrainTakesAtMostADepthOfWordsFromAnImpossibleCount) {
  // Count and data registers have one word per mailbox, so mailbox 5 is 20 bytes above mailbox 0
  // in both blocks.
  constexpr uint64_t kCount5 = 0x1000724C + 4 * 5;
  constexpr uint64_t kData5 = 0x100072CC + 4 * 5;
  {
    EmulatedDevice d;
    // The hook replaces what the bus returns for the count. Trusting the value would mean over
    // four billion reads.
    d.chip->on_read(kCount5, [](uint64_t, uint32_t) { return 0xFFFFFFFFu; });
    EXPECT_EQ(ipcu_drain(d.dev(), 5), -1);
    EXPECT_EQ(d.chip->count(AccessKind::reg_read, kData5), 64u);
  }
  EmulatedDevice d;
  // Exactly 64 is still a valid count, so here the same 64 reads end in 0 and not -1.
  ASSERT_EQ(ipcu_set_depth(d.dev(), 5, 64), 0);
  d.chip->mailboxes().post(5, std::vector<uint32_t>(64, 7));
  d.chip->clear_log();
  EXPECT_EQ(ipcu_drain(d.dev(), 5), 0) << "a full mailbox is a count";
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, kData5), 64u);
  EXPECT_TRUE(d.chip->mailboxes().words(5).empty());
}

// Mailbox n gets 4 words starting at 4n, so mailbox 5 starts at 20. All 32 mailboxes together take
// 128 words without overlap.
TEST(Intr, InitAllGivesEachMailboxFourWords) {
  EmulatedDevice d;
  EXPECT_EQ(ipcu_init_all(d.dev()), 0);
  uint32_t base = 0, depth = 0;
  EXPECT_EQ(ipcu_get_base(d.dev(), 5, &base), 0);
  EXPECT_EQ(ipcu_get_depth(d.dev(), 5, &depth), 0);
  EXPECT_EQ(base, 20u);
  EXPECT_EQ(depth, 4u);
  EXPECT_EQ(d.chip->peek(0x10007160), 1u) << "attribute 1 of mailbox 5";
  EXPECT_EQ(d.chip->peek(0x100071E0), 3u) << "attribute 2 of mailbox 5";
}

// The number of tries is the number of reads, unlike hif_wait_ready, which reads once more than
// its count. Zero tries time out even if the words are already there, because the count isn't
// looked at.
TEST(Intr, WaitFifoCountTries) {
  EmulatedDevice d;
  EXPECT_EQ(ipcu_wait_fifo_count(d.dev(), 0, 0, 0), -2);
  EXPECT_TRUE(no_access(*d.chip)) << "0 tries read nothing";
  EXPECT_EQ(ipcu_wait_fifo_count(d.dev(), 0, 1, 5), -2);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, 0x1000724C), 5u);
  d.chip->mailboxes().post(0, {1});
  EXPECT_EQ(ipcu_wait_fifo_count(d.dev(), 0, 1, 5), 0);
}

// The enable word of group n is at 0x100073C0 + 4n, which gives 0x10007430 for group 28. Bit 31 of
// the last group covers the end of both ranges.
TEST(Intr, EnableReachesEveryGroup) {
  EmulatedDevice d;
  EXPECT_EQ(intr_enable(d.dev(), 28, 31), 0);
  EXPECT_EQ(d.chip->peek(0x10007430), 0x80000000u);
  EXPECT_EQ(intr_disable(d.dev(), 28, 31), 0);
  EXPECT_EQ(d.chip->peek(0x10007430), 0u);
}

TEST(Intr, StatusClearsByWritingOnes) {
  EmulatedDevice d;
  // Two bits are pending, 0x204 in all, so that clearing one can be seen to spare the other.
  d.chip->interrupts().raise(4, 2);
  d.chip->interrupts().raise(4, 9);
  uint32_t bit = 0;
  // The getter takes the bit modulo 32, so 34 reads bit 2. The clear function does not do this and
  // refuses bit 32 with -3.
  EXPECT_EQ(intr_get_status_bit(d.dev(), 4, 34, &bit), 0) << "bit taken modulo 32";
  EXPECT_EQ(bit, 1u);
  EXPECT_EQ(intr_clear_status_bit(d.dev(), 4, 2), 0);
  // Writing a 1 clears a bit, so the write must carry 0x4 alone. Reading the word and writing it
  // back would send 0x204 and lose bit 9 as well.
  EXPECT_TRUE(writes_are(*d.chip, {{0x1000735C, 0x4}}));
  EXPECT_EQ(d.chip->peek(0x1000735C), 0x200u);
  EXPECT_EQ(intr_clear_status_0_10(d.dev()), 0);
  EXPECT_EQ(d.chip->peek(0x1000735C), 0u);
  // Group n's status is at 0x1000734C + 4n. Checking groups 10 and 11 pins the end of the cleared
  // range.
  EXPECT_EQ(d.chip->count(AccessKind::reg_write, 0x10007374), 1u) << "group 10";
  EXPECT_EQ(d.chip->count(AccessKind::reg_write, 0x10007378), 0u) << "not group 11";
}

TEST(Intr, HostGroupDeliversQueue6Responses) {
  EmulatedDevice d;
  uint32_t interrupts = 0;
  // Queue 6 responses arrive as bit 29 of group 12. The checks inside the callback make an
  // interrupt from another source fail the test.
  d.chip->interrupts().on_interrupt([&](uint32_t group, uint32_t bit) {
    EXPECT_EQ(group, 12u);
    EXPECT_EQ(bit, 29u);
    ++interrupts;
  });
  EXPECT_EQ(host_intr_enable(d.dev(), 29), 0);
  // The host getters return the bit as the result itself, so 1 is a value here and not an error.
  EXPECT_EQ(host_intr_get_enable(d.dev(), 29), 1);
  d.chip->hif().post_response(6, {});
  EXPECT_EQ(interrupts, 1u);
  EXPECT_EQ(host_intr_get_status(d.dev(), 29), 1);
  EXPECT_EQ(host_intr_clear(d.dev(), 29), 0);
  EXPECT_EQ(host_intr_get_status(d.dev(), 29), 0);
  EXPECT_EQ(host_intr_disable(d.dev(), 29), 0);
  // With the bit disabled a new response no longer calls back, so the counter stays at 1.
  d.chip->hif().post_response(6, {});
  EXPECT_EQ(interrupts, 1u);
  EXPECT_EQ(host_intr_clear_all(d.dev()), 0);
  EXPECT_EQ(d.chip->peek(0x1000737C), 0u);
}

TEST(Intr, PerGroupFunctionsAddressTheirGroup) {
  EmulatedDevice d;
  // These functions have their group fixed in the name. Group 23 is 23 * 4 = 0x5C above
  // 0x100073C0, which gives 0x1000741C.
  EXPECT_EQ(intr23_enable(d.dev(), 3), 0);
  EXPECT_EQ(d.chip->peek(0x1000741C), 0x8u);
  EXPECT_EQ(intr21_enable(d.dev(), 0), 0);
  EXPECT_EQ(d.chip->peek(0x10007414), 0x1u);
  d.chip->interrupts().raise(18, 4);
  uint32_t word = 0;
  EXPECT_EQ(intr18_read_status(d.dev(), &word), 0);
  EXPECT_EQ(word, 0x10u);
  // Bit 4 was raised in group 18, so reading it as 0 in group 11 shows that the two functions look
  // at different words.
  EXPECT_EQ(intr11_get_status(d.dev(), 4), 0);
}

// The trigger word is built from the pending bits of group 13 and not from what was triggered
// last. Bit 0 is pending, so triggering bit 5 writes 0x20 | 0x01 = 0x21.
TEST(Intr, TriggerStartsFromGroup13Status) {
  EmulatedDevice d;
  d.chip->interrupts().raise(13, 0);
  EXPECT_EQ(intr_trigger_bit(d.dev(), 5), 0);
  EXPECT_EQ(d.chip->peek(0x10007048), 0x21u);
  // Starting again from the pending 0x01 and removing bit 0 gives 0. Bit 5 from the earlier
  // trigger is gone too, so callers can't count on bits collecting in this register.
  EXPECT_EQ(intr_untrigger_bit(d.dev(), 0), 0);
  EXPECT_EQ(d.chip->peek(0x10007048), 0x0u);
}

// A selector is group * 32 + bit, and its register is 0x10007984 + 4 * entry, plus 16 for set 1.
// Source a with unit 1 and subgroup 2 is group 7, hence 7 * 32 = 224. In the masked row, 895 keeps
// its low five bits, 31, giving 5 * 32 + 31 = 191.
TEST(Intr, RoutingSelectorsAndWords) {
  const struct {
    const char* name;
    std::function<int32_t(zelio_handle)> call;
    uint64_t selector;
    uint32_t value;
  } cases[] = {
      {"a unit 1 subgroup 2", [](zelio_handle h) { return intr_route_set_source_a(h, 0, 0, 1, 2, 0); }, 0x10007984, 224},
      {"a packed", [](zelio_handle h) { return intr_route_set_source_a_packed(h, 1, 0, 0, (1 << 5) | 7); }, 0x10007988,
       3 * 32 + 7},
      {"b unit 7", [](zelio_handle h) { return intr_route_set_source_b(h, 0, 1, 7, 3); }, 0x10007994, 15 * 32 + 3},
      {"c unit 1 subgroup 1", [](zelio_handle h) { return intr_route_set_source_c(h, 15, 1, 1, 1, 7); }, 0x100079D0,
       21 * 32 + 7},
      {"group 23", [](zelio_handle h) { return intr_route_set_source_23(h, 3, 0, 7); }, 0x10007990, 23 * 32 + 7},
      {"bit value masked", [](zelio_handle h) { return intr_route_set_source(h, 2, 1, 5, 895); }, 0x1000799C,
       5 * 32 + 31},
      {"group 16", [](zelio_handle h) { return intr_route_set_source_16(h, 0, 0, 33); }, 0x10007984, 16 * 32 + 1},
  };
  for (const auto& c : cases) {
    EmulatedDevice d;
    EXPECT_EQ(c.call(d.dev()), 0) << c.name;
    EXPECT_TRUE(writes_are(*d.chip, {{c.selector, c.value}})) << c.name;
  }

  EmulatedDevice d;
  // Set 1 entry 2: 0x10007544 + 136 = 0x100075CC.
  EXPECT_EQ(intr_route_set_bit12(d.dev(), 2, 1), 0);
  EXPECT_EQ(intr_route_set_word11_bit(d.dev(), 2, 1, 31), 0);
  // The word index comes before the entry and the set here, unlike in the neighbouring calls. High
  // word n is word 12 + n of the entry, so index 3 lands at 15 * 4 = 60 bytes.
  EXPECT_EQ(intr_route_set_high_word_bit(d.dev(), 3, 2, 1, 0), 0);
  EXPECT_EQ(intr_route_set_any_word_bit(d.dev(), 2, 1, 16, 1), 0);
  EXPECT_EQ(d.chip->peek(0x100075CC), 0x1000u);
  EXPECT_EQ(d.chip->peek(0x100075CC + 44), 0x80000000u);
  EXPECT_EQ(d.chip->peek(0x100075CC + 60), 0x1u) << "word 15: the high word of index 3";
  EXPECT_EQ(d.chip->peek(0x100075CC + 64), 0x2u) << "word 16, the last";
  d.chip->clear_log();
  // An entry has 17 words, but the clear covers words 0 to 11, ending at 11 * 4 = 44 bytes. Bits
  // in words 12 to 16 are not reached by it.
  EXPECT_EQ(intr_route_clear(d.dev(), 2, 1), 0);
  const auto log = d.chip->log();
  ASSERT_EQ(log.size(), 12u);
  EXPECT_EQ(log.front().addr, 0x100075CCu);
  EXPECT_EQ(log.back().addr, 0x100075CCu + 44);
}

// The flags are kept in software, 4 banks of 32, and take no device handle, so they outlive a
// test's device. The test unmarks what it marked to keep it out of later ones.
TEST(Intr, SoftwareGrantFlagsIgnoreIndicesOutsideTheTable) {
  sem_mark_granted(3, 31);
  EXPECT_EQ(sem_is_granted(3, 31), 1);
  sem_unmark_granted(3, 31);
  EXPECT_EQ(sem_is_granted(3, 31), 0);
  sem_mark_granted(4, 0);
  sem_mark_granted(0, 32);
  EXPECT_EQ(sem_is_granted(4, 0), 0);
  EXPECT_EQ(sem_is_granted(0, 32), 0);
  // Semaphore 32 of bank 0 would be semaphore 0 of bank 1 if the index were computed without a
  // range check.
  EXPECT_EQ(sem_is_granted(1, 0), 0) << "bank 4 sem 0 did not land on the next bank";
}

// Bank b reports its grants in interrupt group 24 + b with the semaphore number as the bit, so
// semaphore 6 of bank 1 is 0x40 in group 25.
TEST(Intr, SemaphoreGrantThroughGroup24PlusBank) {
  EmulatedDevice d;
  EXPECT_EQ(sem_intr_enable(d.dev(), 1, 6), 0);
  EXPECT_EQ(d.chip->peek(0x10007424), 0x40u);
  EXPECT_EQ(sem_request(d.dev(), 1, 6), 0);
  uint32_t granted = 0;
  EXPECT_EQ(sem_get_grant(d.dev(), 1, 6, &granted), 0);
  EXPECT_EQ(granted, 1u);
  // Clearing the grant bit and giving the semaphore back are separate steps. After the first, the
  // semaphore is still held until sem_release.
  EXPECT_EQ(sem_clear_grant(d.dev(), 1, 6), 0);
  EXPECT_EQ(d.chip->peek(0x100073B0), 0u);
  EXPECT_EQ(sem_release(d.dev(), 1, 6), 0);
  EXPECT_FALSE(d.chip->interrupts().sem_held(1, 6));
}

// Rebuilds the printed text from the access log, taking one character from each write to the
// console address in the order they were made. Clearing the log before the call would drop the
// earlier text.
std::string console_text(const EmulatedChip& chip, uint64_t console) {
  std::string text;
  for (const auto& a : chip.log()) {
    if (a.kind == AccessKind::reg_write && a.addr == console) text += static_cast<char>(a.value);
  }
  return text;
}

TEST(Intr, ConsolePrefix) {
  EXPECT_EQ(proc_console_prefix(11), "PROC11: ");
  EXPECT_EQ(proc_console_prefix(3), "PROC3: ");
  EXPECT_EQ(proc_console_prefix(10), "PROC10: ");
}

TEST(Intr, PolledConsolePrintTakesTheGrantItself) {
  EmulatedDevice d;
  // The processor number is also the semaphore number within the bank. The polled form watches the
  // grant bit itself, so it works without an interrupt handler and leaves the software flag alone.
  EXPECT_EQ(proc_console_print_polled(d.dev(), 2, 11, "hi"), 0);
  EXPECT_EQ(console_text(*d.chip, 0x40FFFFFF00ull), "PROC11: hi");
  EXPECT_EQ(d.chip->peek(0x100073B4), 0u) << "grant bit cleared";
  EXPECT_FALSE(d.chip->interrupts().sem_held(2, 11)) << "released";
  EXPECT_EQ(sem_is_granted(2, 11), 0);

  EmulatedDevice e;
  EXPECT_EQ(proc_console_print_polled(e.dev(), 0, 3, "x"), 0);
  EXPECT_EQ(console_text(*e.chip, 0xFFFFFF00ull), "PROC3: x") << "NNPs use the narrow address";
}

// The unpolled print waits for the software flag that a handler would set. With none installed the
// clock's 20 ms ceiling ends the wait, and the requested semaphore must be given back or later
// users of it would be blocked.
TEST(Intr, ConsolePrintGrantWaitEndsAtTheCeiling) {
  ScopedVirtualClock scoped(std::chrono::milliseconds(20));
  EmulatedDevice d;
  // No handler sets the software flag.
  EXPECT_EQ(proc_console_print(d.dev(), 0, 4, "lost"), -2);
  EXPECT_EQ(console_text(*d.chip, 0xFFFFFF00ull), "");
  EXPECT_FALSE(d.chip->interrupts().sem_held(0, 4)) << "released after giving up";
  // With the handler's flag set the print goes through.
  sem_mark_granted(0, 4);
  // The flag is already set, so the wait ends at once. The print uses the flag up, so the next one
  // needs a new grant.
  EXPECT_EQ(proc_console_print(d.dev(), 0, 4, "ok"), 0);
  // The log was not cleared in between, so this also shows that the failed print wrote no
  // characters.
  EXPECT_EQ(console_text(*d.chip, 0xFFFFFF00ull), "PROC4: ok");
  EXPECT_EQ(sem_is_granted(0, 4), 0);
}

// The host's side of MCP0's boot: its image, the message to mailbox 16, the
// boot order, then the answer in mailbox 0.
int32_t boot_mcp0(zelio_handle dev) {
  const uint32_t image[4] = {0x5A5A0002, 1, 2, 3};
  // The image and the message are in place before the processor is let run, because the start
  // address points at the image and the message is what the boot answers to.
  if (zelio_buf_write(dev, image, 0x83800000, sizeof image) != ZT_SUCCESS) return -1;
  const uint32_t hello[2] = {1, 0};
  ipcu_send(dev, IPCU_BOOT_TO_MCP, 2, hello);
  int32_t rc = proc_reset(dev, PROC_ID_MCP0, 0);
  // The results are ORed, so a failing step makes the total non-zero, but the value no longer
  // tells which step it was.
  rc |= proc_stall(dev, PROC_ID_MCP0);
  rc |= proc_set_start_address(dev, PROC_ID_MCP0, 0x83800000);
  rc |= proc_reset(dev, PROC_ID_MCP0, 1);
  rc |= proc_run(dev, PROC_ID_MCP0);
  return rc;
}

// The answer is two words: the error code in bits 8 to 15 of the first and the version in the
// second. A boot that reports error 3 still answers, so the waits and the receive succeed and the
// host has to look at the message.
TEST(Intr, McpBootHandshakeAnswersInMailbox0) {
  const struct {
    uint8_t error;
    uint32_t version;
  } cases[] = {{0, 0x00030201}, {3, 0x00120A05}};
  for (const auto& c : cases) {
    EmulatedDevice d;
    d.chip->mcp_boot().set_error(c.error);
    d.chip->mcp_boot().set_version(c.version);
    ASSERT_EQ(boot_mcp0(d.dev()), 0);
    // Both words are waited for, since a receive with one of them present would return -1.
    EXPECT_EQ(ipcu_wait_fifo_count(d.dev(), IPCU_BOOT_FROM_MCP, 2, IPCU_BOOT_WAIT_TRIES), 0);
    uint32_t message[2] = {};
    EXPECT_EQ(ipcu_receive(d.dev(), IPCU_BOOT_FROM_MCP, 2, message), 0);
    EXPECT_EQ((message[0] >> 8) & 0xFF, c.error);
    EXPECT_EQ(message[1], c.version);
    EXPECT_TRUE(d.chip->mailboxes().words(IPCU_BOOT_TO_MCP).empty()) << "the message was taken";
  }
}

// A processor that does not answer is given up on by counting reads, not by time, so the test can
// demand exactly 65536 of them.
TEST(Intr, SilentMcpTimesOutAfter65536Tries) {
  EmulatedDevice d;
  d.chip->mcp_boot().set_silent(true);
  ASSERT_EQ(boot_mcp0(d.dev()), 0);
  d.chip->clear_log();
  EXPECT_EQ(ipcu_wait_fifo_count(d.dev(), IPCU_BOOT_FROM_MCP, 2, IPCU_BOOT_WAIT_TRIES), -2);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, 0x1000724C), 65536u);
}

TEST(Intr, NoHandshakeWithoutTheMessage) {
  EmulatedDevice d;
  // The first word is 2 where boot_mcp0 sends 1. The processor is started all the same, and the
  // test expects no answer in the host's mailbox.
  const uint32_t wrong[2] = {2, 0};
  ipcu_send(d.dev(), IPCU_BOOT_TO_MCP, 2, wrong);
  proc_reset(d.dev(), PROC_ID_MCP0, 1);
  proc_run(d.dev(), PROC_ID_MCP0);
  EXPECT_EQ(d.chip->mcp_boot().answered(), 0u);
  EXPECT_TRUE(d.chip->mailboxes().words(IPCU_BOOT_FROM_MCP).empty());
}

}  // namespace
