/*
 * Decodes an I2C bus from pin levels and plays the targets' side of it. Clock ticks and pin writes
 * both end in set_lines, which turns level changes into start, stop, rising and falling events.
 * Rising edges take bits in; falling edges move the phase on, call the target and decide whether
 * it pulls data low. Data reads high only when neither side pulls it low, so master and target
 * share one line.
 */
#include "I2cBus.hpp"

namespace tvx::wox::emulator {

namespace {
constexpr uint8_t SCL = 0x01;
constexpr uint8_t SDA_OUT = 0x02;
}  // namespace

std::vector<I2cBus::Transfer> I2cBus::transfers_of(uint8_t address) const {
  std::vector<Transfer> out;
  for (const auto& t : transfers_) {
    if (t.address == address) out.push_back(t);
  }
  return out;
}

bool I2cBus::clock(bool, bool tdi) {
  const bool master = (direction_ & SDA_OUT) != 0 ? tdi : true;
  // An undriven clock line floats high: nothing is clocked.
  if ((direction_ & SCL) == 0) {
    set_lines(true, master);
    return sda();
  }
  // The clock falls before the data moves, because a change under a high clock would be decoded as
  // a start or stop. The sample is taken while the clock is high, and the clock is left low for
  // the next bit.
  set_lines(false, sda_master_);
  set_lines(false, master);
  set_lines(true, master);
  const bool sample = sda();
  set_lines(false, master);
  return sample;
}

void I2cBus::pins(uint8_t value, uint8_t direction) {
  direction_ = direction;
  const bool scl = (direction & SCL) == 0 || (value & SCL) != 0;
  const bool master = (direction & SDA_OUT) == 0 || (value & SDA_OUT) != 0;
  set_lines(scl, master);
}

void I2cBus::set_lines(bool scl, bool sda_master) {
  if (scl == scl_) {
    const bool before = sda();
    sda_master_ = sda_master;
    if (scl && before && !sda()) start_condition();
    if (scl && !before && sda()) stop_condition();
    return;
  }
  // A clock edge and a data change in one step: the data moves while the clock is low.
  if (!scl) {
    scl_ = false;
    falling();
    sda_master_ = sda_master;
  } else {
    sda_master_ = sda_master;
    scl_ = true;
    rising();
  }
}

I2cTarget* I2cBus::resolve(uint8_t address) {
  if (router_) {
    if (I2cTarget* t = router_(address)) return t;
  }
  const auto it = targets_.find(address);
  return it == targets_.end() ? nullptr : it->second;
}

void I2cBus::finish_target() {
  if (target_ != nullptr) target_->end();
  target_ = nullptr;
}

void I2cBus::start_condition() {
  // A repeated start arrives without a stop, so the previous target is ended here first.
  finish_target();
  phase_ = Phase::address;
  bits_ = 0;
  shift_ = 0;
  in_ack_ = false;
  target_low_ = false;
}

void I2cBus::stop_condition() {
  finish_target();
  phase_ = Phase::idle;
  bits_ = 0;
  in_ack_ = false;
  target_low_ = false;
}

void I2cBus::rising() {
  if (phase_ == Phase::idle || phase_ == Phase::ignore) return;
  const bool bit = sda();
  if (in_ack_) {
    // The address acknowledge of a read passes here too; the target holds data low then, so acked_
    // stays true.
    if (phase_ == Phase::read) acked_ = !bit;  // the master's answer to a byte read
    return;
  }
  if (phase_ != Phase::read) shift_ = static_cast<uint8_t>((shift_ << 1) | (bit ? 1 : 0));
  ++bits_;
}

void I2cBus::falling() {
  if (phase_ == Phase::idle || phase_ == Phase::ignore) {
    target_low_ = false;
    return;
  }
  if (in_ack_) {
    // The acknowledge clock has ended.
    in_ack_ = false;
    bits_ = 0;
    shift_ = 0;
    target_low_ = false;
    if (!acked_) {
      phase_ = Phase::ignore;
      return;
    }
    if (phase_ == Phase::read) {
      sending_ = target_->read();
      transfers_.back().bytes.push_back(sending_);
      target_low_ = (sending_ & 0x80) == 0;
    }
    return;
  }
  if (bits_ < 8) {
    // Bit 7 went out when the acknowledge ended; each later falling edge presents the next bit.
    // With sending_ at 0xA5 and one bit clocked, bit 6 is 0, so the line is pulled low.
    if (phase_ == Phase::read && bits_ > 0) target_low_ = ((sending_ >> (7 - bits_)) & 1) == 0;
    return;
  }
  // The eighth bit has ended: the acknowledge slot begins.
  in_ack_ = true;
  if (phase_ == Phase::address) {
    // The byte holds the address above the read bit: 0xA1 is a read from 0x50.
    const auto address = static_cast<uint8_t>(shift_ >> 1);
    const bool read = (shift_ & 1) != 0;
    I2cTarget* target = resolve(address);
    bool ack = target != nullptr && !nack_[address];
    if (ack && fail_[address] > 0) {
      --fail_[address];
      ack = false;
    }
    transfers_.push_back({address, read, ack, {}});
    acked_ = ack;
    if (ack) {
      target_ = target;
      target_->begin(read);
      phase_ = read ? Phase::read : Phase::write;
    }
    target_low_ = ack;
  } else if (phase_ == Phase::write) {
    transfers_.back().bytes.push_back(shift_);
    acked_ = target_->write(shift_);
    target_low_ = acked_;
  } else {
    target_low_ = false;  // the master answers
    acked_ = false;
  }
}

}  // namespace tvx::wox::emulator
