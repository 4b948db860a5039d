#pragma once
// The emulated chip's own map of the Zel-2 register space: every address,
// field and code the emulated blocks answer on, written down here from the
// chip's documentation and nowhere taken from the host software. The host
// side keeps its own definitions; where both agree the chip answers, where
// they differ the emulated chip shows it.
#include <array>
#include <cstdint>

namespace tvx::wox::emulator::map {

// A field of bits first..last (both ends included) of a 32-bit register.
struct Bits {
  uint32_t first;
  uint32_t last;
  constexpr uint32_t mask() const { return (last - first == 31 ? 0xFFFFFFFFu : ((1u << (last - first + 1)) - 1u)) << first; }
  constexpr uint32_t get(uint32_t word) const { return (word & mask()) >> first; }
  constexpr uint32_t put(uint32_t word, uint32_t value) const { return (word & ~mask()) | ((value << first) & mask()); }
  constexpr uint32_t at(uint32_t value) const { return (value << first) & mask(); }
};

// Host-interface queues: ports, geometry and occupancy.
namespace hif {
inline constexpr uint32_t NUM_QUEUES = 64;
inline constexpr uint64_t REQ_PORT = 0x10000000;  // + 16 x qid
inline constexpr uint64_t RSP_PORT = 0x10000400;
inline constexpr uint64_t PORT_STRIDE = 16;
inline constexpr uint64_t READY = 0x10000800;  // bit 0
inline constexpr uint64_t REQ_BASE = 0x10000804;  // + 4 x qid, units
inline constexpr uint64_t RSP_BASE = 0x10000904;
inline constexpr uint64_t REQ_SIZE = 0x10000A04;  // units of 16 bytes
inline constexpr uint64_t RSP_SIZE = 0x10000B04;
inline constexpr uint64_t REQ_OCCUPANCY = 0x10001004;  // words
inline constexpr uint64_t RSP_OCCUPANCY = 0x10001104;
inline constexpr Bits SIZE_FIELD{0, 11};
inline constexpr Bits OCCUPANCY_FIELD{0, 13};
inline constexpr uint32_t WORDS_PER_UNIT = 4;
inline constexpr uint32_t QUEUE_MEMORY_UNITS = 2048;
constexpr uint64_t req_port(uint32_t qid) { return REQ_PORT + PORT_STRIDE * qid; }
constexpr uint64_t rsp_port(uint32_t qid) { return RSP_PORT + PORT_STRIDE * qid; }
constexpr uint64_t per_queue(uint64_t base, uint32_t qid) { return base + 4ull * qid; }
}  // namespace hif

// Interrupt groups, semaphores and mailboxes of the system-control block.
namespace intr {
inline constexpr uint32_t NUM_GROUPS = 29;
inline constexpr uint64_t GROUP_STATUS = 0x1000734C;  // + 4 x group, write one to clear
inline constexpr uint64_t GROUP_ENABLE = 0x100073C0;
inline constexpr uint32_t HOST_GROUP = 12;
inline constexpr uint32_t HIF_RESPONSE_BIT = 29;
inline constexpr uint32_t NUM_SEM_BANKS = 4;
inline constexpr uint32_t SEMS_PER_BANK = 32;
inline constexpr uint64_t SEM_REQUEST = 0x10007AC8;  // + 128 x bank + 4 x sem
inline constexpr uint64_t SEM_RELEASE = 0x10007CC8;
inline constexpr uint32_t SEM_GRANT_GROUP = 24;  // + bank
constexpr uint64_t status(uint32_t group) { return GROUP_STATUS + 4ull * group; }
constexpr uint64_t enable(uint32_t group) { return GROUP_ENABLE + 4ull * group; }
constexpr uint64_t sem_request(uint32_t bank, uint32_t sem) { return SEM_REQUEST + 128ull * bank + 4ull * sem; }
constexpr uint64_t sem_release(uint32_t bank, uint32_t sem) { return SEM_RELEASE + 128ull * bank + 4ull * sem; }
}  // namespace intr

namespace ipcu {
inline constexpr uint32_t NUM_MAILBOXES = 32;
inline constexpr uint64_t BASE = 0x1000704C;  // + 4 x mailbox
inline constexpr uint64_t DEPTH = 0x100070CC;
inline constexpr uint64_t ATTR1 = 0x1000714C;
inline constexpr uint64_t ATTR2 = 0x100071CC;
inline constexpr uint64_t COUNT = 0x1000724C;
inline constexpr uint64_t DATA = 0x100072CC;
// MCP0's boot handshake: the host's (1, 0) waits in 16, the answer comes in 0.
inline constexpr uint32_t BOOT_TO_MCP = 16;
inline constexpr uint32_t BOOT_FROM_MCP = 0;
constexpr uint64_t reg(uint64_t base, uint32_t mailbox) { return base + 4ull * mailbox; }
}  // namespace ipcu

// Clock and reset.
namespace car {
inline constexpr uint32_t NUM_PLLS = 4;
inline constexpr uint32_t NUM_DOMAINS = 15;
inline constexpr uint32_t NUM_CLOCKS = 12;
struct Pll {
  uint64_t config;
  uint64_t control;
};
inline constexpr std::array<Pll, NUM_PLLS> PLL = {{
    {0x10006000, 0x10006004},
    {0x10006008, 0x1000600C},
    {0x1000603C, 0x10006040},
    {0x10006044, 0x10006048},
}};
inline constexpr uint64_t CLOCK_SOURCE = 0x10006010;
inline constexpr Bits DDR_CLOCK_SOURCE{0, 2};
inline constexpr std::array<uint64_t, 3> CLOCK_ENABLE = {0x10006014, 0x10006018, 0x10006054};
inline constexpr std::array<uint64_t, 3> RESET = {0x1000601C, 0x10006020, 0x10006058};
inline constexpr uint64_t DOMAIN_REQUEST = 0x10006058;  // bit 7 + domain
inline constexpr uint32_t DOMAIN_REQUEST_FIRST_BIT = 7;
inline constexpr uint64_t PLL_LOCK = 0x1000602C;  // bit 16 + pll
inline constexpr uint32_t PLL_LOCK_FIRST_BIT = 16;
inline constexpr uint64_t DOMAIN_HOLD = 0x10006030;
inline constexpr uint64_t DOMAIN_GATE = 0x10006034;
inline constexpr uint64_t DOMAIN_ACK = 0x10006038;
inline constexpr uint64_t DOMAIN_BUSY = 0x10006074;
inline constexpr uint64_t DOMAIN_READY = 0x10006078;
inline constexpr uint32_t READY_CHECK_BITS = (1u << 17) | (1u << 18) | (1u << 19);
// PLL configuration word.
inline constexpr Bits PLL_REF_DIV{0, 5};
inline constexpr Bits PLL_FB_DIV{6, 14};
inline constexpr std::array<Bits, 4> PLL_LEG_DIV = {{{15, 18}, {19, 22}, {23, 26}, {27, 30}}};
// PLL control word.
inline constexpr Bits PLL_PROGRAM{1, 4};
inline constexpr Bits PLL_RANGE{5, 7};
inline constexpr Bits PLL_EXPONENT{8, 10};
inline constexpr uint32_t PLL_HOLD = (1u << 11) | (1u << 13);
inline constexpr uint32_t PLL_BYPASS_FIRST_BIT = 14;  // + leg
inline constexpr uint32_t REFERENCE_MHZ = 25;
// Clock table: PLL and leg of clocks 0..10; clock 11 (DDR) follows the source select.
struct Leg {
  uint32_t pll;
  uint32_t leg;
};
inline constexpr std::array<Leg, 11> CLOCK_LEGS = {{
    {0, 0}, {0, 1}, {1, 0}, {1, 0}, {1, 1}, {1, 1}, {2, 0}, {2, 3}, {3, 0}, {3, 1}, {3, 2},
}};
inline constexpr uint32_t CLOCK_SYS = 0;
inline constexpr uint32_t CLOCK_NNP = 6;
inline constexpr uint32_t CLOCK_SBP = 10;
inline constexpr uint32_t CLOCK_DDR = 11;
// The DDR subsystem's resets in reset word 1 (bits 46, 48..54 of the 71).
inline constexpr uint32_t DDR_RESETS_WORD1 = 0x007F4000;
inline constexpr uint32_t DDR_DOMAIN = 2;
}  // namespace car

// Processor control.
namespace proc {
enum class Kind { mcp, nnp, vpu, rwcp };
struct Proc {
  Kind kind;
  std::array<uint32_t, 2> reset_bits;  // the same numbers as the clock-enable bits
  int32_t domain;                      // -1: none
  uint64_t control;
  uint64_t start_address;              // 0: none
};
inline constexpr uint32_t NUM_PROCS = 13;
inline constexpr uint32_t MCP0 = 0;
inline constexpr uint32_t VPU0 = 10;
inline constexpr uint32_t RWCP = 12;
inline constexpr uint32_t FIRST_NNP = 2;
inline constexpr uint32_t LAST_NNP = 9;
inline constexpr std::array<Proc, NUM_PROCS> PROCS = {{
    {Kind::mcp, {16, 18}, 13, 0x10007020, 0x10007A80},
    {Kind::mcp, {17, 19}, 14, 0x10007024, 0x10007A88},
    {Kind::nnp, {0, 8}, 3, 0x10007028, 0x10007000},
    {Kind::nnp, {1, 9}, 4, 0x1000702C, 0x10007004},
    {Kind::nnp, {2, 10}, 5, 0x10007030, 0x10007008},
    {Kind::nnp, {3, 11}, 6, 0x10007034, 0x1000700C},
    {Kind::nnp, {4, 12}, 7, 0x10007038, 0x10007010},
    {Kind::nnp, {5, 13}, 8, 0x1000703C, 0x10007014},
    {Kind::nnp, {6, 14}, 9, 0x10007040, 0x10007018},
    {Kind::nnp, {7, 15}, 10, 0x10007044, 0x1000701C},
    {Kind::vpu, {20, 22}, 11, 0x10007A78, 0x10007A90},
    {Kind::vpu, {21, 23}, 12, 0x10007A7C, 0x10007A98},
    {Kind::rwcp, {64, 65}, -1, 0x10032788, 0},
}};
inline constexpr uint32_t START_LOAD_BIT = 0;  // latches the start-address registers
inline constexpr uint32_t RUN_STALL_BIT = 1;
}  // namespace proc

// Identity and sensor registers.
namespace chip {
inline constexpr uint64_t STRAP = 0x10006070;
inline constexpr Bits STRAP_ID{0, 4};
inline constexpr uint64_t BOOT_STATUS = 0x10006088;
inline constexpr uint64_t FIRMWARE_VERSION = 0x10006090;
inline constexpr uint64_t THERMAL = 0x1000608C;
inline constexpr Bits TEMPERATURE_CODE{16, 25};
inline constexpr Bits THERMAL_STATE{8, 11};
inline constexpr uint64_t CHIP_ID = 0x1000A000;
inline constexpr uint64_t VOLTAGE = 0x1000A028;
inline constexpr Bits VOLTAGE_CODE{0, 9};
inline constexpr uint64_t BOOT_HANDSHAKE = 0x10006084;
inline constexpr uint64_t OLD_VOLTAGE = 0x1002E29C;
inline constexpr uint64_t SCRATCH = 0x10005114;
inline constexpr uint64_t SBP_FEATURES = 0x1000A010;
inline constexpr uint64_t MCP_FEATURES = 0x1000A014;
}  // namespace chip

// PCIe controller, its DMA channels and the system services around them.
namespace pcie {
inline constexpr uint64_t APP_BASE = 0x1001C000;  // what the controller BAR shows
inline constexpr uint32_t NUM_DMA_CHANNELS = 4;
constexpr uint64_t dma_channel(uint32_t n) { return APP_BASE + 0x400 + 64ull * n; }
inline constexpr uint64_t DMA_SELECTOR_A = 0x00;
inline constexpr uint64_t DMA_SELECTOR_B = 0x04;
inline constexpr uint64_t DMA_FIRST_LO = 0x08;
inline constexpr uint64_t DMA_FIRST_HI = 0x0C;
inline constexpr uint64_t DMA_SECOND_LO = 0x10;
inline constexpr uint64_t DMA_SECOND_HI = 0x14;
inline constexpr uint64_t DMA_LENGTH = 0x18;
inline constexpr uint64_t DMA_COMMAND = 0x1C;
inline constexpr uint64_t DMA_STATUS = 0x20;
inline constexpr uint32_t DMA_START = 0x21;
inline constexpr uint32_t DMA_SGT_START = 0x29;
inline constexpr uint32_t DMA_DONE = 1u << 0;
inline constexpr uint32_t DMA_ERROR = 1u << 3;
inline constexpr uint32_t DMA_SIDE_HOST = 4;
// Translation regions: set 0 at 0x600 + 32 x n, set 2 at 0x800 + 32 x n; the
// target address in words 2 and 3.
constexpr uint64_t region(uint32_t n, uint32_t set) { return APP_BASE + (set == 0 ? 0x600 : 0x800) + 32ull * n; }
inline constexpr uint64_t REGION_TARGET_LO = 0x08;
inline constexpr uint64_t REGION_TARGET_HI = 0x0C;
inline constexpr uint32_t REGISTER_WINDOW = 2;  // set 0
inline constexpr uint32_t MEMORY_WINDOW = 4;    // set 0
inline constexpr uint64_t TL_CLOCK = 0x10021284;
inline constexpr Bits TL_CLOCK_VALUE{0, 21};
inline constexpr uint32_t TL_CLOCK_PLL = 2;
inline constexpr uint32_t TL_CLOCK_LEG = 3;
inline constexpr uint64_t TIMER_LO = 0x1002E028;
inline constexpr uint64_t TIMER_HI = 0x1002E02C;
inline constexpr uint64_t CMD_PORT_STATUS = 0x1000A060;
inline constexpr uint32_t CMD_PORT_BUSY = 1u << 0;
}  // namespace pcie

// The chip's USB function as the bus lists it: the maker's vendor id (a
// setting on the host's side) and the chip's product id.
namespace usb {
inline constexpr uint16_t VENDOR_ID = 0x1E50;
inline constexpr uint16_t PRODUCT_ID = 2;
}  // namespace usb

// DDR controller, PI, PHY and the wrapper between them and the system.
namespace ddr {
constexpr uint64_t ctl(uint32_t n) { return 0x10010000 + 4ull * n; }
constexpr uint64_t pi(uint32_t n) { return 0x10012000 + 4ull * n; }
constexpr uint64_t phy(uint32_t n) { return 0x10014000 + 4ull * n; }
inline constexpr uint64_t WRAP = 0x10018000;
inline constexpr uint64_t WRAP_HANDSHAKE = WRAP + 0x00;  // bit 0
inline constexpr uint64_t WRAP_SETTING = WRAP + 0x08;    // bits 0..5
inline constexpr uint64_t WRAP_ACK = WRAP + 0x0C;        // bit 0 low power, bit 1 frequency change
inline constexpr uint64_t WRAP_STATUS = WRAP + 0x84;
inline constexpr uint64_t WRAP_INIT = WRAP + 0x88;
inline constexpr uint32_t ACK_LP = 1u << 0;
inline constexpr uint32_t ACK_FREQ = 1u << 1;
inline constexpr uint32_t LP_PENDING = 1u << 1;
inline constexpr uint32_t FREQ_PENDING = 1u << 2;
inline constexpr uint32_t SETTING_DONE = 1u << 3;
inline constexpr uint32_t SETTING_READY = 1u << 4;
inline constexpr Bits FREQ_SET{9, 13};
inline constexpr Bits LP_STATE{14, 15};
inline constexpr uint32_t DFI_INIT_COMPLETE = 1u << 1;  // of WRAP_INIT
}  // namespace ddr

// Memory the host writes the firmware images and records into.
namespace memory {
inline constexpr uint64_t SYS_API_IMAGE = 0x83900000;
inline constexpr uint64_t MCP_IMAGE = 0x83800000;
inline constexpr uint64_t VPU_IMAGE = 0x83A00000;
inline constexpr uint64_t NNP_STAGING = 0x12200000;
inline constexpr uint64_t RWCP_IRAM = 0x10050000;  // 32 KiB, one register write per word
inline constexpr uint64_t RWCP_DRAM = 0x10058000;  // 16 KiB
inline constexpr uint64_t THERMAL_RECORD = 0x84000000;
inline constexpr uint64_t DDR_CHECK = 0x84100000;
inline constexpr uint64_t MODEL_CONTEXT = 0x8e000000;
inline constexpr uint64_t DDR_FIRST = 0x80000000ull;
inline constexpr uint64_t DDR_END = 0x480000000ull;  // 16 GiB
// NNP n's local memory lies at NNP_LOCAL + n x NNP_LOCAL_SIZE; its
// instruction and data images at these offsets in it.
inline constexpr uint64_t NNP_LOCAL = 0x11000000;
inline constexpr uint64_t NNP_LOCAL_SIZE = 0x100000;
inline constexpr uint64_t NNP_IRAM_LOCAL = 0x40000;
inline constexpr uint64_t NNP_DRAM_LOCAL = 0x60000;
}  // namespace memory

}  // namespace tvx::wox::emulator::map
