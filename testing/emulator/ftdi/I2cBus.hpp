#pragma once
// An I2C bus wired to an interface's MPSSE pins instead of a TAP chain:
// clock on line 0, data out on line 1 and data in on line 2 (tied together on
// the board, pulled up). A line the engine does not drive floats high, so a
// master that releases data by turning line 1 into an input reads what the
// targets drive. Start, stop, address, data and acknowledge bits are decoded
// from the line levels, whichever command moved them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "JtagTap.hpp"

namespace tvx::wox::emulator {

// One device on the bus.
class I2cTarget {
 public:
  virtual ~I2cTarget() = default;
  // Addressed and acknowledged, for a read or a write.
  virtual void begin(bool) {}
  // A byte written to it; false answers it with NACK.
  virtual bool write(uint8_t) { return true; }
  // The next byte it sends.
  virtual uint8_t read() { return 0xFF; }
  // Stop, or a repeated start.
  virtual void end() {}
};

class I2cBus final : public JtagTap {
 public:
  struct Transfer {
    uint8_t address = 0;
    bool read = false;
    bool acknowledged = false;
    std::vector<uint8_t> bytes;  // written by the master, or sent to it
  };

  I2cBus() : JtagTap(1, 1, 0) {}

  bool clock(bool tms, bool tdi) override;
  void pins(uint8_t value, uint8_t direction) override;

  void attach(uint8_t address, I2cTarget* target) { targets_[address] = target; }
  // Consulted first; a null answer falls back to the attached targets.
  void set_router(std::function<I2cTarget*(uint8_t)> router) { router_ = std::move(router); }
  // The address is never acknowledged.
  void set_nack(uint8_t address, bool on) { nack_[address] = on; }
  // The next `times` addressings of it go unacknowledged, later ones are answered.
  void fail_times(uint8_t address, uint32_t times) { fail_[address] = times; }

  const std::vector<Transfer>& transfers() const { return transfers_; }
  void clear_transfers() { transfers_.clear(); }
  // Transfers of one address, in order.
  std::vector<Transfer> transfers_of(uint8_t address) const;

 private:
  enum class Phase { idle, address, write, read, ignore };

  // New line levels as the master leaves them; edges act at once.
  void set_lines(bool scl, bool sda_master);
  bool sda() const { return sda_master_ && !target_low_; }
  void rising();
  void falling();
  void start_condition();
  void stop_condition();
  void finish_target();
  I2cTarget* resolve(uint8_t address);

  std::map<uint8_t, I2cTarget*> targets_;
  std::function<I2cTarget*(uint8_t)> router_;
  std::map<uint8_t, bool> nack_;
  std::map<uint8_t, uint32_t> fail_;
  std::vector<Transfer> transfers_;

  uint8_t direction_ = 0;
  bool scl_ = true;
  bool sda_master_ = true;
  bool target_low_ = false;
  Phase phase_ = Phase::idle;
  I2cTarget* target_ = nullptr;
  int bits_ = 0;
  bool in_ack_ = false;
  bool acked_ = false;  // the acknowledge of the slot being clocked
  uint8_t shift_ = 0;
  uint8_t sending_ = 0;
};

}  // namespace tvx::wox::emulator
