#pragma once
// Emulated USB bridges behind the bridge interface the auxiliary board uses:
// FT4232H (interfaces "<product> A" to "D"), FT2232H and FT2232C (A and B),
// each interface with its MPSSE engine. A TAP chain can be wired to any
// interface (the auxiliary board's JTAG is channel B), or a device that
// watches the pins instead (an SPI memory, the board's I2C bus on channel A).
// Every accepted write is recorded.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "JtagTap.hpp"
#include "MpsseEngine.hpp"
#include "d2xx/D2xx.hpp"

namespace tvx::wox::emulator {

enum class BridgeKind { ft4232h, ft2232h, ft2232c };

struct BridgeKnobs {
  bool location_zero = false;  // the bridge reports location id 0
  bool failing_open = false;   // opening any interface fails (status 3)
  // Each write accepts at most this many bytes; 0 accepts none without an error.
  int64_t write_limit = -1;
  bool silent = false;  // the engine answers nothing
  bool failing_pin_read = false;  // reads of the line levels fail (status 4)
  // Stale bytes ahead of the engine's first answer after MPSSE mode is set.
  std::vector<uint8_t> garbage{};
};

class EmulatedFtdi final : public aux::d2xx::ID2xx {
 public:
  struct Interface {
    std::string description;
    uint32_t type = 0;
    uint32_t location_id = 0;
    BridgeKnobs* knobs = nullptr;
    bool open = false;
    uint8_t latency = 16;
    uint8_t bit_mode = 0;
    uint8_t output_mask = 0;  // the lines bit-bang mode drives
    uint8_t pins = 0;         // the lines' levels outside MPSSE mode
    uint32_t read_timeout = 0;
    uint32_t write_timeout = 0;
    uint32_t baud = 0;
    std::unique_ptr<MpsseEngine> engine;
    std::vector<std::unique_ptr<JtagTap>> chain;
    std::deque<uint8_t> answers;
    std::vector<std::vector<uint8_t>> writes;
    bool garbage_sent = false;
    uint64_t read_calls = 0;  // reads that moved bytes
    uint64_t read_bytes = 0;

    // Every byte written since the last clear, in order.
    std::vector<uint8_t> written() const;
    void clear_writes() { writes.clear(); }
  };

  EmulatedFtdi();
  ~EmulatedFtdi() override;

  // Adds a bridge; gives the index of its first interface in the device list.
  size_t add_bridge(BridgeKind kind, const std::string& product, BridgeKnobs knobs = {});
  Interface& interface(size_t index) { return *interfaces_.at(index); }
  size_t interface_count() const { return interfaces_.size(); }
  BridgeKnobs& knobs(size_t bridge) { return *knobs_.at(bridge); }
  // Appends a TAP to an interface's chain (TDI side first).
  JtagTap& add_tap(size_t index, std::unique_ptr<JtagTap> tap);
  // Puts bytes into an interface's receive queue, as stale data would be.
  void inject(size_t index, const std::vector<uint8_t>& bytes);
  // Calls made to the interface, for the tests of the layer above.
  uint32_t list_calls() const { return list_calls_; }

  aux::d2xx::D2xxStatus set_vid_pid(uint32_t vendor, uint32_t product) override;
  aux::d2xx::D2xxStatus create_device_info_list(uint32_t* count) override;
  aux::d2xx::D2xxStatus get_device_info_list(aux::d2xx::D2xxNode* nodes, uint32_t* count) override;
  aux::d2xx::D2xxStatus get_device_info_detail(uint32_t index, uint32_t* flags, uint32_t* type, uint32_t* id,
                                               uint32_t* location_id, char* serial, char* description,
                                               aux::d2xx::D2xxHandle* handle) override;
  aux::d2xx::D2xxStatus open_ex(const void* arg, uint32_t how, aux::d2xx::D2xxHandle* handle) override;
  aux::d2xx::D2xxStatus close(aux::d2xx::D2xxHandle handle) override;
  aux::d2xx::D2xxStatus reset_device(aux::d2xx::D2xxHandle handle) override;
  aux::d2xx::D2xxStatus get_queue_status(aux::d2xx::D2xxHandle handle, uint32_t* count) override;
  aux::d2xx::D2xxStatus read(aux::d2xx::D2xxHandle handle, void* buffer, uint32_t count, uint32_t* done) override;
  aux::d2xx::D2xxStatus write(aux::d2xx::D2xxHandle handle, const void* buffer, uint32_t count,
                              uint32_t* done) override;
  aux::d2xx::D2xxStatus set_usb_parameters(aux::d2xx::D2xxHandle handle, uint32_t in_size,
                                           uint32_t out_size) override;
  aux::d2xx::D2xxStatus set_chars(aux::d2xx::D2xxHandle handle, uint8_t event, uint8_t event_on, uint8_t error,
                                  uint8_t error_on) override;
  aux::d2xx::D2xxStatus set_timeouts(aux::d2xx::D2xxHandle handle, uint32_t read_ms, uint32_t write_ms) override;
  aux::d2xx::D2xxStatus set_latency_timer(aux::d2xx::D2xxHandle handle, uint8_t ms) override;
  aux::d2xx::D2xxStatus get_latency_timer(aux::d2xx::D2xxHandle handle, uint8_t* ms) override;
  aux::d2xx::D2xxStatus set_bit_mode(aux::d2xx::D2xxHandle handle, uint8_t mask, uint8_t mode) override;
  aux::d2xx::D2xxStatus get_bit_mode(aux::d2xx::D2xxHandle handle, uint8_t* levels) override;
  aux::d2xx::D2xxStatus get_device_info(aux::d2xx::D2xxHandle handle, uint32_t* type, uint32_t* id, char* serial,
                                        char* description) override;
  aux::d2xx::D2xxStatus set_baud_rate(aux::d2xx::D2xxHandle handle, uint32_t baud) override;
  aux::d2xx::D2xxStatus set_flow_control(aux::d2xx::D2xxHandle handle, uint16_t mode, uint8_t xon,
                                         uint8_t xoff) override;
  aux::d2xx::D2xxStatus set_data_characteristics(aux::d2xx::D2xxHandle handle, uint8_t word_length,
                                                 uint8_t stop_bits, uint8_t parity) override;
  aux::d2xx::D2xxStatus set_rts(aux::d2xx::D2xxHandle handle) override;

 private:
  Interface* open_interface(aux::d2xx::D2xxHandle handle) const;

  std::vector<std::unique_ptr<BridgeKnobs>> knobs_;
  std::vector<std::unique_ptr<Interface>> interfaces_;
  size_t listed_ = 0;  // interfaces in the list built last
  uint32_t list_calls_ = 0;
};

// Installs an emulated bridge set as the process's bridge layer for one scope.
class ScopedEmulatedFtdi {
 public:
  ScopedEmulatedFtdi() : previous_(aux::d2xx::d2xx_set_layer(&ftdi_)) {}
  ~ScopedEmulatedFtdi() { aux::d2xx::d2xx_set_layer(previous_); }
  ScopedEmulatedFtdi(const ScopedEmulatedFtdi&) = delete;
  ScopedEmulatedFtdi& operator=(const ScopedEmulatedFtdi&) = delete;
  EmulatedFtdi& ftdi() { return ftdi_; }

 private:
  EmulatedFtdi ftdi_;
  aux::d2xx::ID2xx* previous_;
};

}  // namespace tvx::wox::emulator
