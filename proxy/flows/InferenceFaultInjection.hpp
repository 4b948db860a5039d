#pragma once
// The failure paths one CNN inference can ask for through the `flag` field of
// its request header, for testing the recovery of the system. Each hook acts
// on its own bit, at a fixed point of the inference's steps; the hooks that
// change the device (RWCP armed, PCI decoding off) are undone by the same
// flow in finish. Made only when `err_inj_en` is on; the client connection
// clears the bits of requests from peers that may not use them.
#include <cstdint>
#include <memory>
#include <optional>

#include "flows/IFlow.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::zeldevice {
class IZelIO;
}
namespace tvx::wox::proxy::device_manager {
class IDevice;
}

namespace tvx::wox::proxy::flows {

enum InferenceFaultBit : uint16_t {
  INF_ERR_INJ = 0x04,
  INF_ERR_HIF_SPURIOUS_RESPONSE = 0x08,
  INF_ERR_SKIP_HIF_REQUEST_FOR_FLOW = 0x10,
  IO_ERR_PCI_DISABLE_BME_AND_BAR = 0x20,
  INF_SLEEP_IN_WAIT = 0x40,
  INF_CHECK_DYN_PS_TIME = 0x80,
};
inline constexpr uint16_t kInferenceFaultBits = 0xFC;

inline constexpr uint64_t RWCP_RUNTIME_CFG_REG = 0x1000A020;
inline constexpr uint32_t kRwcpArm = 0xff000101;
inline constexpr uint32_t kRwcpDisarm = 1;
inline constexpr uint32_t kRwcpProc = 12;
inline constexpr uint64_t kPciCommandOffset = 4;
inline constexpr uint8_t kPciMemoryAndBusMaster = 0x06;
inline constexpr int32_t kWaiterSleepMs = 60000;

class InferenceFaultInjection {
 public:
  // The hooks of one request; none when `err_inj_en` is off or no bit is set.
  static std::unique_ptr<InferenceFaultInjection> arm(bool err_inj_en, uint16_t flag, uint32_t req_id,
                                                      std::shared_ptr<logger::LoggerFacade> logger);

  InferenceFaultInjection(uint16_t flag, uint32_t req_id, std::shared_ptr<logger::LoggerFacade> logger);

  // run, first: PCI decoding and bus mastering off (0x20).
  void at_run(device_manager::IDevice& device);
  // begin, after the flag was logged: RWCP error injection armed (0x04).
  void at_begin(device_manager::IDevice& device);
  // Once the request's handle exists: the stray PING (0x08); true when the
  // request is not to be pushed (0x10).
  bool skip_push(device_manager::IDevice& device);
  // wait, before waiting for the answer: the waiter sleeps (0x40).
  void before_wait();
  // wait, on a positive answer: the chip must have reached its idle power
  // state after `idle_time_ms` (0x80); the outcome to record when it has not.
  std::optional<status_code_fields> check_idle_power_state(device_manager::IDevice& device, uint32_t idle_time_ms);
  // finish, first, with the backend init kept: RWCP reset (0x04), PCI
  // decoding and bus mastering on again (0x20).
  void at_finish(device_manager::IDevice& device, const std::shared_ptr<zeldevice::IZelIO>& kept_io);

 private:
  bool has(InferenceFaultBit bit) const { return (flag & bit) != 0; }
  // Changes the two bits of the PCI command byte of a PCIe device; false on any other.
  static bool set_pci_decoding(device_manager::IDevice& device, bool on);

  const uint16_t flag;
  const uint32_t req_id;
  std::shared_ptr<logger::LoggerFacade> logger;
};

}  // namespace tvx::wox::proxy::flows
