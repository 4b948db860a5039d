#pragma once
// The emulated Zel-2 chip: the bus-level chip with its identity registers
// preset and the clock-and-reset, processor-control, interrupt and
// host-interface queue blocks, the mailboxes and MCP0's boot handshake
// attached, the streaming engine and the slow peripherals with the flash.
// Later blocks attach the same way, through hooks on the chip.
#include <cstdint>

#include "BootMailboxModel.hpp"
#include "CarModel.hpp"
#include "DdrModel.hpp"
#include "EmulatedChip.hpp"
#include "HifQueueModel.hpp"
#include "InterruptModel.hpp"
#include "MailboxModel.hpp"
#include "McpBootModel.hpp"
#include "MemPortModel.hpp"
#include "ProcModel.hpp"
#include "PvtModel.hpp"
#include "SlowPeripheralModel.hpp"
#include "ThermalModel.hpp"
#include "TseModel.hpp"

namespace tvx::wox::emulator {

struct Zel2Identity {
  uint32_t strap = 0x00000012;             // strap id 18, mode bit 4 set
  uint32_t chip_id = 0x01000001;            // Zel-2 (top byte 1), revision A02
  uint32_t boot_status = 0x00000001;       // boot check passed
  uint32_t firmware_version = 0x00002210;  // major 0, minor 0x22, patch 0x10
  uint32_t thermal = 0x01500100;           // temperature code 0x150, thermal field 1
  uint32_t voltage = 0x000002C0;           // voltage code 0x2C0
  uint32_t boot_handshake = 0x0000FAB0;    // 0x10006084: the boot firmware is up
  uint32_t old_voltage = 0x000002B0;       // 0x1002E29C: the voltage code older firmware shows
};

class Zel2Chip : public EmulatedChip {
 public:
  explicit Zel2Chip(const Zel2Identity& identity = {});

  CarModel& car() { return car_; }
  ProcModel& proc() { return proc_; }
  InterruptModel& interrupts() { return interrupts_; }
  HifQueueModel& hif() { return hif_; }
  MailboxModel& mailboxes() { return mailboxes_; }
  McpBootModel& mcp_boot() { return mcp_boot_; }
  TseModel& tse() { return tse_; }
  DdrModel& ddr() { return ddr_; }
  // Its thresholds request is answered once `thermal().serve(hif())` is called.
  ThermalModel& thermal() { return thermal_; }
  // The window at 0x10004000, the xSPI controller and its flash, I2C, RTC, UART and units.
  SlowPeripheralModel& slow() { return slow_; }
  // The PVT sensors, the memory ports and the boot firmware's mailbox.
  PvtModel& pvt() { return pvt_; }
  MemPortModel& memports() { return memports_; }
  BootMailboxModel& boot_mailbox() { return boot_mailbox_; }

  // Identity and sensor words; scripted sequences go through script_reads.
  void set_strap(uint32_t value);
  void set_chip_id(uint32_t value);
  void set_boot_status(uint32_t value);
  void set_firmware_version(uint32_t value);
  // Temperature code (bits 16..25) and thermal field (bits 8..11) of one word.
  void set_thermal(uint32_t temperature_code, uint32_t thermal_field);
  void set_voltage(uint32_t voltage_code);

  // NNP run-stalls released while a streaming-engine copy had not ended (a
  // boot that ran ahead of its image copies).
  uint32_t nnp_early_starts() const;
  // Whether the processors a model's load and inferences run on run their
  // firmware: MCP0 (the requests), the eight NNPs and VPU0 (a model's context
  // names kernels of both). Each must have started where its firmware
  // begins (MCP0 at 0x83800000, VPU0 at 0x83A00000; the NNPs at what their
  // start-address registers hold, the boot leaves them as they are) with its
  // image in memory (the NNPs: both local images copied, no copy still
  // running), and still run.
  bool runs_models() const;

 private:
  CarModel car_;
  ProcModel proc_;
  InterruptModel interrupts_;  // before the blocks that raise its sources
  HifQueueModel hif_;
  MailboxModel mailboxes_;
  McpBootModel mcp_boot_;
  TseModel tse_;
  DdrModel ddr_;
  ThermalModel thermal_;
  SlowPeripheralModel slow_;
  PvtModel pvt_;
  MemPortModel memports_;
  BootMailboxModel boot_mailbox_;
  bool finds_firmware(uint32_t proc_id, uint64_t start_address) const;
  bool holds_image(uint64_t addr) const;

  uint32_t nnp_early_starts_ = 0;  // guarded by the chip's lock
};

}  // namespace tvx::wox::emulator
