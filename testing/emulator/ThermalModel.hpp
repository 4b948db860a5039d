#pragma once
// The emulated chip's thermal control as the host reaches it. The SBP keeps
// a 72-byte thresholds record (sensor codes) and copies it to 0x84000000 when
// the host asks for it with SBP_GET_THERM_THRES. The power state in bits 8..11
// of the status word 0x1000608C follows a temperature code through the
// thresholds: at or above fail-safe 7; at or above the half-period threshold,
// or at or below the negative one, 6; strictly between the two return
// thresholds 2 (active); in the bands between, the state stays. With the test bit
// (bit 4 of 0x1000A010) set the code is the one written to the threshold
// register 0x1002E290, otherwise the sensor code in bits 16..25 of the status
// word; the state is worked out again on every write to either register.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "EmulatedChip.hpp"
#include "HifQueueModel.hpp"
#include "FwRecords.hpp"

namespace tvx::wox::emulator {

class ThermalModel {
 public:
  static constexpr uint64_t STATUS = 0x1000608C;
  static constexpr uint64_t THRESHOLD = 0x1002E290;
  static constexpr uint64_t CONTROL = 0x1000A010;
  static constexpr uint32_t TEST_BIT = 0x10;
  static constexpr uint64_t RECORD_ADDR = 0x84000000;

  // The record's words in order; the 18th is reserved.
  enum Field : size_t {
    SKIP_PVT, AVG_EN, NUM_AVG_SAMPLES, THERM_THROT_EN, TEMP_HALF_PRD, TEMP_FAIL_SAFE, TEMP_FULL_PRD_RET,
    TEMP_HALF_PRD_RET, NEG_HALF_PRD, NEG_BYPASS_PRD, NEG_FULL_PRD_RET, NEG_HALF_PRD_RET, NEG_HALF_EN, NEG_BYPASS_EN,
    FAKE_PVT, NO_RECOV, VOLT_PER_UPD, RECORD_WORDS = 18
  };
  using Record = std::array<uint32_t, RECORD_WORDS>;

  // Throttling on, codes 0x2A0 / 0x300 / 0x280 hot and 0x0A0 / 0x0C0 cold.
  static Record default_record();

  explicit ThermalModel(EmulatedChip& chip);

  void set_record(const Record& record);
  Record record() const;
  // Knob: the next reads of the status word report these thermal fields
  // (bits 8..11), one per read, before the stored word again; the other bits
  // are the stored ones. The host reads field 1 as the idle state 3, 2 as
  // active (4), 5 as thermal active slow (6) and 7 as fail-safe (8).
  void script_thermal_fields(const std::vector<uint32_t>& fields);
  // Knob: SBP_GET_THERM_THRES answers negatively (status word 0).
  void set_refuse_requests(bool refuse) { refuse_ = refuse; }

  // Completes an answer to SBP_GET_THERM_THRES whose header is filled: the
  // record copied to `address` (the request's body names it) and the
  // positive status word (0 while refusing, or for an address outside
  // external memory). A firmware model's handler for the request type can
  // call it.
  void answer_thresholds(FwResponse& rsp, uint64_t address = RECORD_ADDR);
  // The whole answer to SBP_GET_THERM_THRES; none for other requests.
  std::optional<FwResponse> answer(const FwRequest& req);
  // Makes the SBP queue answer the thresholds request by itself.
  void serve(HifQueueModel& hif);

 private:
  void update();

  EmulatedChip& chip_;
  // Guarded by the chip's lock.
  Record record_;
  bool refuse_ = false;
};

}  // namespace tvx::wox::emulator
