#pragma once
// The MPSSE engine of one bridge interface: takes command bytes as the USB
// side delivers them (commands may arrive split over writes), clocks the TAP
// chain wired to the interface, and queues the answer bytes. Least
// significant bit first reads fill a byte from its top, most significant
// first ones from its bottom; a bad opcode answers 0xFA and the opcode.
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "JtagTap.hpp"

namespace tvx::wox::emulator {

class MpsseEngine {
 public:
  // The hi-speed parts know the clocking commands 8A..8F and 96..99.
  explicit MpsseEngine(bool hi_speed) : hi_speed_(hi_speed) {}

  // TDI enters taps[0]; TDO leaves the last one.
  void attach(std::vector<std::unique_ptr<JtagTap>>* chain) { chain_ = chain; }
  void feed(const uint8_t* data, size_t size, std::deque<uint8_t>& answers);
  void reset();

  uint8_t low_value() const { return low_value_; }
  uint8_t low_direction() const { return low_direction_; }
  uint8_t high_value() const { return high_value_; }
  uint8_t high_direction() const { return high_direction_; }
  uint32_t divisor() const { return divisor_; }
  bool divide_by_5() const { return divide_by_5_; }
  bool adaptive() const { return adaptive_; }
  bool three_phase() const { return three_phase_; }
  bool loopback() const { return loopback_; }
  uint64_t clocks() const { return clocks_; }
  // Levels the outside world drives onto the input lines.
  void set_input_levels(uint8_t low, uint8_t high) {
    low_inputs_ = low;
    high_inputs_ = high;
  }

 private:
  // One TCK with the given TMS and TDI; gives TDO.
  bool tick(bool tms, bool tdi);
  // Bytes the command at the front needs, 0 when it is not complete yet.
  size_t length_of(size_t at) const;
  void run(const uint8_t* cmd, std::deque<uint8_t>& answers);
  void clock_byte(uint8_t out, std::deque<uint8_t>& answers);
  // Data out leaves the data line at the last bit sent.
  void hold_data_line(bool bit);

  const bool hi_speed_;
  std::vector<std::unique_ptr<JtagTap>>* chain_ = nullptr;
  std::vector<uint8_t> pending_;
  // A byte-clocking command whose data bytes are still arriving: they are
  // clocked as they come, as the engine does with a long scan.
  uint8_t stream_op_ = 0;
  size_t stream_left_ = 0;
  uint8_t low_value_ = 0;
  uint8_t low_direction_ = 0;
  uint8_t high_value_ = 0;
  uint8_t high_direction_ = 0;
  uint8_t low_inputs_ = 0;
  uint8_t high_inputs_ = 0;
  uint32_t divisor_ = 0;
  bool divide_by_5_ = true;
  bool adaptive_ = false;
  bool three_phase_ = false;
  bool loopback_ = false;
  uint64_t clocks_ = 0;
};

}  // namespace tvx::wox::emulator
