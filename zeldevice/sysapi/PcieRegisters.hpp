#pragma once
// Register map of the chip's PCIe side: the controller's application block
// (seen by the host as BAR 0), its local configuration space, the controller
// registers, the DMA channels, and the system block's small services.
#include <cstdint>

#include "sysapi/RegisterField.hpp"

namespace tvx::wox::zeldevice::sysapi::pcie {

inline constexpr uint32_t APP_BASE = 0x1001C000;   // BAR 0 offset 0
inline constexpr uint32_t LCFG_BASE = 0x1001D000;
inline constexpr uint32_t CTL_BASE = 0x10021000;

// DMA channels: 64 bytes each from offset 0x400 of the application block.
inline constexpr uint32_t NUM_DMA_CHANNELS = 4;
constexpr uint32_t dma_channel(uint32_t n) { return 0x400 + 64 * n; }
inline constexpr uint32_t DMA_SELECTOR_A = 0x00;
inline constexpr uint32_t DMA_SELECTOR_B = 0x04;
inline constexpr uint32_t DMA_FIRST_LO = 0x08;
inline constexpr uint32_t DMA_FIRST_HI = 0x0C;
inline constexpr uint32_t DMA_SECOND_LO = 0x10;
inline constexpr uint32_t DMA_SECOND_HI = 0x14;
inline constexpr uint32_t DMA_LENGTH = 0x18;
inline constexpr uint32_t DMA_COMMAND = 0x1C;
inline constexpr uint32_t DMA_STATUS = 0x20;
inline constexpr uint32_t DMA_START = 0x21;
inline constexpr uint32_t DMA_SGT_START = 0x29;
inline constexpr uint32_t DMA_STATUS_DONE = 1u << 0;
inline constexpr uint32_t DMA_STATUS_ERROR = 1u << 3;
inline constexpr uint32_t DMA_STATUS_BIT23 = 1u << 23;
// The two selector values: 0 the chip side, 4 the host side of the link.
inline constexpr uint32_t DMA_SIDE_CHIP = 0;
inline constexpr uint32_t DMA_SIDE_HOST = 4;

// Address-translation regions: 32 bytes each, set 0 from 0x600, set 2 from 0x800.
inline constexpr uint32_t NUM_REGIONS = 8;
constexpr uint32_t atu_region(uint32_t index, uint32_t set) { return (index + 8 * set + 48) * 32; }
inline constexpr uint32_t ATU_BASE_LO = 0x00;   // base bits 12..31 | size exponent << 1 | enable
inline constexpr uint32_t ATU_BASE_HI = 0x04;
inline constexpr uint32_t ATU_TARGET_LO = 0x08;
inline constexpr uint32_t ATU_TARGET_HI = 0x0C;
inline constexpr uint32_t ATU_WORD4 = 0x10;
inline constexpr uint32_t ATU_ENABLE = 1u;

// The backend's windows.
inline constexpr uint32_t REGISTER_WINDOW_INDEX = 2;
inline constexpr uint32_t MEMORY_WINDOW_INDEX = 4;
inline constexpr uint32_t DMA_BUFFER_INDEX = 0;
inline constexpr uint32_t WINDOW_SET_CHIP = 0;
inline constexpr uint32_t WINDOW_SET_HOST = 2;
inline constexpr uint32_t REGISTER_WINDOW_CODE = 0x13;
inline constexpr uint32_t HOST_WINDOW_CODE = 0x15;
inline constexpr uint64_t HOST_WINDOW_SOURCE = 0x40000000;
inline constexpr uint64_t HOST_WINDOW_STRIDE = 0x400000;
inline constexpr uint32_t NUM_HOST_WINDOWS = 8;

// Application registers (offsets from APP_BASE).
inline constexpr uint32_t APP_80 = 0x080;
inline constexpr uint32_t APP_9C = 0x09C;
inline constexpr uint32_t APP_A8 = 0x0A8;
inline constexpr uint32_t APP_AC = 0x0AC;
inline constexpr uint32_t APP_B0 = 0x0B0;
inline constexpr uint32_t APP_C0 = 0x0C0;
inline constexpr uint32_t APP_E0 = 0x0E0;
constexpr uint32_t app_address_pair(uint32_t n) { return 0x0E4 + 8 * n; }
inline constexpr uint32_t APP_18C = 0x18C;
inline constexpr uint32_t APP_198 = 0x198;
inline constexpr uint32_t APP_19C = 0x19C;
inline constexpr RegField APP_STATE{8, 10};
inline constexpr uint32_t BAR_1088 = 0x1088;
inline constexpr RegField BAR_1088_FIELD{5, 7};

// Local configuration space (offsets from LCFG_BASE).
inline constexpr uint32_t LCFG_ID = 0x000;
inline constexpr uint32_t LCFG_COMMAND = 0x004;
inline constexpr uint32_t LCFG_90 = 0x090;
inline constexpr uint32_t LCFG_FC = 0x0FC;
inline constexpr uint32_t LCFG_118 = 0x118;

// Controller registers.
inline constexpr uint32_t TL_CLOCK = 0x10021284;
inline constexpr RegField TL_CLOCK_VALUE{0, 21};
inline constexpr uint32_t TL_CLOCK_DEFAULT = 600;
inline constexpr uint32_t TL_CLOCK_PLL = 2;
inline constexpr uint32_t TL_CLOCK_LEG = 3;
inline constexpr uint32_t CTL_ENABLE = 0x10021630;
inline constexpr uint32_t CTL_640 = 0x10021640;
inline constexpr uint32_t CTL_STATUS_WORDS[5] = {0x1002168C, 0x10021690, 0x10021694, 0x10021698, 0x1002169C};
inline constexpr uint32_t CTL_STATUS_VALUES[2] = {0x100216A0, 0x100216A4};
inline constexpr uint32_t NUM_WINDOW_ENTRIES = 32;
constexpr uint32_t window_entry(uint32_t n) { return 0x100216A8 + 20 * n; }
inline constexpr uint32_t WINDOW_CONTROL = 16;
inline constexpr uint32_t WINDOW_ENABLE = 1u << 3;
inline constexpr uint32_t REGION_A_SELECT = 0x100213E0;
inline constexpr uint32_t REGION_B_SELECT = 0x100213E4;
inline constexpr uint32_t NUM_REGION_A = 17;
inline constexpr uint32_t NUM_REGION_B = 9;
constexpr uint32_t region_a_entry(uint32_t n) { return 0x100213E8 + 24 * n; }
constexpr uint32_t region_b_entry(uint32_t n) { return 0x10021568 + 24 * n; }
inline constexpr uint32_t CTL_928 = 0x10021928;
constexpr uint32_t ctl_array(uint32_t index) { return 0x10021A24 + 4 * (index % 256); }

// System block.
inline constexpr uint32_t CHIP_ID = 0x1000A000;
constexpr uint32_t scratch(uint32_t index) { return 0x1000A010 + 4 * index; }
inline constexpr uint32_t CMD_PORT_DATA_IN = 0x1000A058;
inline constexpr uint32_t CMD_PORT_CONTROL = 0x1000A05C;
inline constexpr uint32_t CMD_PORT_STATUS = 0x1000A060;
inline constexpr uint32_t CMD_PORT_DATA_OUT = 0x1000A064;
inline constexpr uint32_t CMD_PORT_BUSY = 1u << 0;
inline constexpr uint32_t CMD_PORT_BUSY_READS = 10;

// Chip timer and command-word block.
inline constexpr uint32_t TIMER_LO = 0x1002E028;
inline constexpr uint32_t TIMER_HI = 0x1002E02C;
inline constexpr uint32_t CMDWORD_DATA0 = 0x10034000;
inline constexpr uint32_t CMDWORD_DATA1 = 0x10034004;
inline constexpr uint32_t CMDWORD_COMMAND = 0x10034008;
inline constexpr uint32_t CMDWORD_CONTROL = 0x1003400C;

}  // namespace tvx::wox::zeldevice::sysapi::pcie

// One DMA transfer: the record the backend and the chip system interface program.
struct pcie_dma_cfg_t {
  uint32_t sel_a;
  uint32_t sel_b;
  uint64_t src_addr;
  uint64_t dst_addr;
  uint32_t size;
  uint32_t channel;
};
