#pragma once
// Register map of the system-control block's mailboxes, interrupt groups,
// interrupt routing and semaphores (0x10007000..0x10007FFF).
#include <cstdint>

namespace tvx::wox::zeldevice::sysapi::intr {

// Mailboxes: word FIFOs in a shared mailbox memory.
inline constexpr uint32_t NUM_MAILBOXES = 32;
inline constexpr uint32_t MAILBOX_BASE = 0x1000704C;
inline constexpr uint32_t MAILBOX_DEPTH = 0x100070CC;
inline constexpr uint32_t MAILBOX_ATTR1 = 0x1000714C;
inline constexpr uint32_t MAILBOX_ATTR2 = 0x100071CC;
inline constexpr uint32_t MAILBOX_COUNT = 0x1000724C;
inline constexpr uint32_t MAILBOX_DATA = 0x100072CC;
constexpr uint32_t mailbox_reg(uint32_t array, uint32_t m) { return array + 4 * m; }
inline constexpr uint32_t MAILBOX_DEPTH_MAX = 64;
inline constexpr uint32_t MAILBOX_PORT_WORDS_MAX = 4;
inline constexpr uint32_t MAILBOX_INIT_DEPTH = 4;
inline constexpr uint32_t MAILBOX_INIT_ATTR1 = 1;
inline constexpr uint32_t MAILBOX_INIT_ATTR2 = 3;

// Interrupt groups: write-one-to-clear status, enable.
inline constexpr uint32_t NUM_GROUPS = 29;
inline constexpr uint32_t MAX_GROUP = NUM_GROUPS - 1;
inline constexpr uint32_t MAX_GENERIC_GROUP = 11;
inline constexpr uint32_t GROUP_STATUS = 0x1000734C;
inline constexpr uint32_t GROUP_ENABLE = 0x100073C0;
constexpr uint32_t group_status(uint32_t g) { return GROUP_STATUS + 4 * g; }
constexpr uint32_t group_enable(uint32_t g) { return GROUP_ENABLE + 4 * g; }
inline constexpr uint32_t HOST_GROUP = 12;
inline constexpr uint32_t HOST_HIF_RESPONSE_BIT = 29;  // host-interface responses
inline constexpr uint32_t TRIGGER_GROUP = 13;          // its status seeds the trigger writes
inline constexpr uint32_t SEM_GRANT_GROUP = 24;        // + bank
inline constexpr uint32_t TRIGGER = 0x10007048;
inline constexpr uint32_t OUTPUT = 0x100079F0;
inline constexpr uint32_t SYS_WORD_79D4 = 0x100079D4;
inline constexpr uint32_t SYS_WORD_79D8 = 0x100079D8;

// Routing: 20 entries of 17 words in two sets, each with a source selector.
inline constexpr uint32_t ROUTE_WORDS = 17;
inline constexpr uint32_t ROUTE_STRIDE = 4 * ROUTE_WORDS;
struct RouteSet {
  uint32_t entries;
  uint32_t entry_base;
  uint32_t selector_base;
};
inline constexpr RouteSet ROUTE_SETS[2] = {{4, 0x10007434, 0x10007984}, {16, 0x10007544, 0x10007994}};
inline constexpr uint32_t ROUTE_SELECTOR_MASK = 0x3FF;
inline constexpr uint32_t ROUTE_MAX_SOURCE_GROUP = 23;
inline constexpr uint32_t ROUTE_MAX_BIT_VALUE = 895;
inline constexpr uint32_t ROUTE_CLEARED_WORDS = 12;  // words 0..11
inline constexpr uint32_t ROUTE_HIGH_WORD = 12;      // words 12..15 by index
inline constexpr uint32_t ROUTE_WORD0_BIT11 = 11;
inline constexpr uint32_t ROUTE_WORD0_BIT12 = 12;

// Semaphores: four banks of 32.
inline constexpr uint32_t NUM_SEM_BANKS = 4;
inline constexpr uint32_t SEMS_PER_BANK = 32;
inline constexpr uint32_t SEM_REQUEST = 0x10007AC8;
inline constexpr uint32_t SEM_RELEASE = 0x10007CC8;
inline constexpr uint32_t SEM_BANK_STRIDE = 128;
constexpr uint32_t sem_request_reg(uint32_t bank, uint32_t sem) { return SEM_REQUEST + SEM_BANK_STRIDE * bank + 4 * sem; }
constexpr uint32_t sem_release_reg(uint32_t bank, uint32_t sem) { return SEM_RELEASE + SEM_BANK_STRIDE * bank + 4 * sem; }

// Read by the console print's grant wait.
inline constexpr uint32_t CONSOLE_WAIT_REG = 0x10007000;

}  // namespace tvx::wox::zeldevice::sysapi::intr
