/*
 * Drives JTAG through the MPSSE command engine of USB bridge channels, on the older FT2232C and on
 * the Hi-Speed parts. An open checks name and location against the attached devices, then records
 * the handle and process id in one of two tables, where later calls look it up. Setup has to
 * follow the open, since it synchronises the engine, sets the lines and brings the TAP to a known
 * state. A scan is built as one command string with TAP moves around the data, sent in pieces, and
 * its response is packed back into the caller's bits. Sequences collect scans in a slot tied to
 * the handle until SeqRun.
 */
#pragma once
// The driver object behind the MpsseJtag_* operations: the device tables and
// the USB transport of the bridge channels, the tracked TAP state, the saved
// port byte and the command-sequence slots. The C operations use one
// process-wide object; tests make their own over an emulated bridge. Every
// public member takes the one non-recursive lock for its whole run.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "MpsseJtag.h"
#include "d2xx/D2xx.hpp"

namespace tvx::wox::aux {

// Sizes both device tables and the slot array. The two tables share the one set of slots, so an
// open can succeed while no slot is left; sequence calls on such a handle return 1.
inline constexpr uint32_t MPSSE_MAX_ENTRIES = 50;
// The longest scan, 524280 bits from Run-Test/Idle and back, makes a string of 65546 bytes, about
// half of this.
inline constexpr uint32_t MPSSE_OUTPUT_SIZE = 131072;
inline constexpr uint32_t MPSSE_SLOT_SIZE = 131071;
inline constexpr uint32_t MPSSE_SEQUENCE_LIMIT = 131070;
inline constexpr uint32_t MPSSE_NAME_SIZE = 64;

// The driver's own statuses.
inline constexpr MpsseJtagStatus MPSSE_NO_DEVICE = 2;
// Own codes start here, apart from the low D2XX ones that also reach the caller, such as 1 for an
// invalid handle or 4 for an I/O error.
inline constexpr MpsseJtagStatus MPSSE_COMMAND_FAILED = 20;
inline constexpr MpsseJtagStatus MPSSE_SYNC_FAILED = 21;
inline constexpr MpsseJtagStatus MPSSE_BAD_NAME_INDEX = 22;
inline constexpr MpsseJtagStatus MPSSE_NULL_NAME = 23;
inline constexpr MpsseJtagStatus MPSSE_NAME_TOO_SMALL = 24;
inline constexpr MpsseJtagStatus MPSSE_BAD_NAME = 25;
inline constexpr MpsseJtagStatus MPSSE_BAD_LOCATION = 26;
inline constexpr MpsseJtagStatus MPSSE_IN_USE = 27;
inline constexpr MpsseJtagStatus MPSSE_SEVERAL_DEVICES = 28;
inline constexpr MpsseJtagStatus MPSSE_NULL_CHANNEL = 29;
inline constexpr MpsseJtagStatus MPSSE_CHANNEL_TOO_SMALL = 30;
inline constexpr MpsseJtagStatus MPSSE_BAD_CHANNEL = 31;
inline constexpr MpsseJtagStatus MPSSE_BAD_LATENCY = 32;
inline constexpr MpsseJtagStatus MPSSE_BAD_DIVISOR = 33;
inline constexpr MpsseJtagStatus MPSSE_NULL_PINS = 34;
inline constexpr MpsseJtagStatus MPSSE_BAD_BITS = 35;
inline constexpr MpsseJtagStatus MPSSE_NULL_WRITE = 36;
inline constexpr MpsseJtagStatus MPSSE_BAD_WRITE_SIZE = 37;
inline constexpr MpsseJtagStatus MPSSE_WRITE_TOO_SMALL = 38;
inline constexpr MpsseJtagStatus MPSSE_BAD_STATE = 39;
inline constexpr MpsseJtagStatus MPSSE_NULL_READ = 40;
inline constexpr MpsseJtagStatus MPSSE_SEQUENCE_FULL = 41;
inline constexpr MpsseJtagStatus MPSSE_NULL_SEQUENCE_READ = 42;
inline constexpr MpsseJtagStatus MPSSE_NO_SEQUENCE = 43;
inline constexpr MpsseJtagStatus MPSSE_BAD_PULSES = 44;
inline constexpr MpsseJtagStatus MPSSE_BAD_PULSES_8 = 45;
inline constexpr MpsseJtagStatus MPSSE_BAD_PULSES_UNITS = 46;
inline constexpr MpsseJtagStatus MPSSE_NULL_FINAL_PINS = 47;
inline constexpr MpsseJtagStatus MPSSE_NULL_VERSION = 48;
inline constexpr MpsseJtagStatus MPSSE_VERSION_TOO_SMALL = 49;
inline constexpr MpsseJtagStatus MPSSE_NULL_LANGUAGE = 50;
inline constexpr MpsseJtagStatus MPSSE_NULL_TEXT = 51;
inline constexpr MpsseJtagStatus MPSSE_TEXT_TOO_SMALL = 52;
inline constexpr MpsseJtagStatus MPSSE_BAD_LANGUAGE = 53;
inline constexpr MpsseJtagStatus MPSSE_UNKNOWN_STATUS = 54;

class MpsseJtagDriver {
 public:
  // Without a layer every call goes to the process's run-time choice (d2xx_layer()).
  explicit MpsseJtagDriver(d2xx::ID2xx* layer = nullptr);
  ~MpsseJtagDriver();
  // The object holds a mutex, unique buffers and raw device handles; a copy would track the same
  // bridges with a TAP state of its own.
  MpsseJtagDriver(const MpsseJtagDriver&) = delete;
  MpsseJtagDriver& operator=(const MpsseJtagDriver&) = delete;

  MpsseJtagStatus CountDevices(uint32_t* count);
  MpsseJtagStatus CountHiSpeedDevices(uint32_t* count);
  // Position counts the older FT2232C channels alone. With none attached the result is
  // MPSSE_NO_DEVICE, otherwise a position past the end is MPSSE_BAD_NAME_INDEX.
  MpsseJtagStatus GetDeviceName(uint32_t position, char* name, uint32_t name_size, uint32_t* location_id);
  MpsseJtagStatus GetHiSpeedDeviceDetails(uint32_t position, char* name, uint32_t name_size, uint32_t* location_id,
                                          char* channel, uint32_t channel_size, uint32_t* kind);
  MpsseJtagStatus OpenSoleDevice(MpsseJtagHandle* handle);
  MpsseJtagStatus OpenDevice(const char* name, uint32_t location_id, MpsseJtagHandle* handle);
  // The first listed device with this description decides, so the location of a second one with
  // the same name gives MPSSE_BAD_LOCATION. Opening a channel this process already holds returns
  // the same handle, and opens are not counted: one Close ends them all.
  MpsseJtagStatus OpenHiSpeedDevice(const char* name, uint32_t location_id, char* channel, MpsseJtagHandle* handle);
  MpsseJtagStatus GetHiSpeedKind(MpsseJtagHandle handle, uint32_t* kind);
  MpsseJtagStatus Close(MpsseJtagHandle handle);
  // Drives the requested clock, data and mode levels first and closes afterwards; null pins are
  // refused and leave the handle open.
  MpsseJtagStatus CloseWithPinStates(MpsseJtagHandle handle, const MpsseJtagFinalPins* pins);
  // Needed after an open and before scans. It may be repeated, and each run resets the TAP and
  // leaves it in Run-Test/Idle.
  MpsseJtagStatus Setup(MpsseJtagHandle handle, uint32_t divisor);
  MpsseJtagStatus DivideBy5(MpsseJtagHandle handle, bool on);
  MpsseJtagStatus AdaptiveClock(MpsseJtagHandle handle, bool on);
  MpsseJtagStatus SetLatency(MpsseJtagHandle handle, uint8_t ms);
  MpsseJtagStatus GetLatency(MpsseJtagHandle handle, uint8_t* ms);
  MpsseJtagStatus FrequencyFor(uint32_t divisor, uint32_t* frequency);
  MpsseJtagStatus HiSpeedFrequencyFor(uint32_t divisor, uint32_t* frequency);
  // Reports the resulting rate. With divide-by-5 off the base is 60 MHz, so divisor 3 gives 60 /
  // ((1 + 3) * 2) = 7.5 MHz.
  MpsseJtagStatus SetClockDivisor(MpsseJtagHandle handle, uint32_t divisor, uint32_t* frequency);
  MpsseJtagStatus SetLoopback(MpsseJtagHandle handle, bool on);
  MpsseJtagStatus SetPins(MpsseJtagHandle handle, bool set_low, const MpsseJtagLowPins* low, bool set_high,
                          const MpsseJtagHighPins* high);
  MpsseJtagStatus SetHiSpeedPins(MpsseJtagHandle handle, bool set_low, const MpsseJtagLowPins* low, bool set_high,
                                 const MpsseJtagHighPins* high);
  MpsseJtagStatus GetPins(MpsseJtagHandle handle, bool get_low, MpsseJtagPinLevels* low, bool get_high,
                          MpsseJtagPinLevels* high);
  MpsseJtagStatus GetHiSpeedPins(MpsseJtagHandle handle, bool get_low, MpsseJtagPinLevels* low, bool get_high,
                                 MpsseJtagPinLevels* high);
  // Takes 2 to 524280 bits from 1 to 65535 bytes, and size must cover the bits rounded up: 25 bits
  // need 4 bytes. Arguments are checked before a byte is sent.
  MpsseJtagStatus ScanWrite(MpsseJtagHandle handle, bool instruction, uint32_t bits, const uint8_t* data,
                            uint32_t size, uint32_t final_state);
  // bytes_read is the packed size, not the USB count: 9 bits give 2 bytes, with the unused high
  // bits of the last one cleared.
  MpsseJtagStatus ScanRead(MpsseJtagHandle handle, bool instruction, uint32_t bits, uint8_t* read,
                           uint32_t* bytes_read, uint32_t final_state);
  MpsseJtagStatus ScanWriteRead(MpsseJtagHandle handle, bool instruction, uint32_t bits, const uint8_t* data,
                                uint32_t size, uint8_t* read, uint32_t* bytes_read, uint32_t final_state);
  // Five idle clocks go out ahead of the requested count, so a device sees count + 5.
  MpsseJtagStatus ClockPulses(MpsseJtagHandle handle, uint32_t count);
  // Without units_of_eight the count is limited to 8 clocks; with it, each unit is 8 clocks. No
  // extra idle clocks are added when the TAP is already idle.
  MpsseJtagStatus HiSpeedClockPulses(MpsseJtagHandle handle, bool units_of_eight, uint32_t count, bool pin_control,
                                     bool stop_level);
  // The sole-device forms work on the first slot in use.
  MpsseJtagStatus SeqClear();
  MpsseJtagStatus SeqAddWrite(bool instruction, uint32_t bits, const uint8_t* data, uint32_t size,
                              uint32_t final_state);
  MpsseJtagStatus SeqAddRead(bool instruction, uint32_t bits, uint32_t final_state);
  MpsseJtagStatus SeqAddWriteRead(bool instruction, uint32_t bits, const uint8_t* data, uint32_t size,
                                  uint32_t final_state);
  MpsseJtagStatus DeviceSeqClear(MpsseJtagHandle handle);
  MpsseJtagStatus DeviceSeqAddWrite(MpsseJtagHandle handle, bool instruction, uint32_t bits, const uint8_t* data,
                                    uint32_t size, uint32_t final_state);
  MpsseJtagStatus DeviceSeqAddRead(MpsseJtagHandle handle, bool instruction, uint32_t bits, uint32_t final_state);
  MpsseJtagStatus DeviceSeqAddWriteRead(MpsseJtagHandle handle, bool instruction, uint32_t bits,
                                        const uint8_t* data, uint32_t size, uint32_t final_state);
  // A handle without a slot gives 1; a slot to which nothing was added gives MPSSE_NO_SEQUENCE.
  MpsseJtagStatus SeqRun(MpsseJtagHandle handle, uint8_t* read, uint32_t* bytes_read);
  MpsseJtagStatus GetVersion(char* buffer, uint32_t size);
  MpsseJtagStatus GetStatusText(const char* language, MpsseJtagStatus status, char* buffer, uint32_t size);

 private:
  struct OpenDeviceEntry {
    pid_t pid = 0;  // 0: free
    char name[MPSSE_NAME_SIZE] = {};
    uint32_t location_id = 0;
    MpsseJtagHandle handle = nullptr;
  };
  struct OpenHiSpeedDeviceEntry {
    // The owner is part of the entry because a forked child inherits the table: there the parent's
    // pid does not match, and the child can neither use the handle nor open the channel again.
    pid_t pid = 0;
    char name[MPSSE_NAME_SIZE] = {};
    uint32_t location_id = 0;
    char channel[4] = {};
    // Selects the base clock for this channel: 60 MHz when off, 12 MHz when on.
    uint32_t divide_by_5 = 0;
    // 1 for a dual Hi-Speed bridge, 2 for a quad one. The quad has no high byte of lines on its
    // channels, so high pin requests must not reach it.
    uint32_t type = 0;
    MpsseJtagHandle handle = nullptr;
  };
  // What is needed to unpack one queued read later, when the responses of the whole sequence
  // arrive as one run of bytes.
  struct SequenceRead {
    uint32_t bits;
    uint32_t clocks;
  };
  struct SequenceSlot {
    MpsseJtagHandle handle = nullptr;
    uint32_t byte_count = 0;
    std::unique_ptr<uint8_t[]> buffer;
    std::vector<SequenceRead> reads;
    uint32_t read_back = 0;  // response bytes the reads will bring
  };
  enum class ScanKind { write, read, write_read };
  // Internal TAP states; the tracked state may also be reset-pending.
  static constexpr int RESET_PENDING = 6;

  d2xx::ID2xx& layer() const;

  // Device tables and transport (callers hold the lock).
  MpsseJtagStatus list(bool hi_speed, bool unopened_only, std::vector<uint32_t>& indexes);
  MpsseJtagStatus name_at(uint32_t position, char* name, uint32_t name_size, uint32_t* location_id);
  MpsseJtagStatus hi_speed_details_at(uint32_t position, char* name, uint32_t name_size, uint32_t* location_id,
                                      char* channel, uint32_t channel_size, uint32_t* type);
  MpsseJtagStatus check_device(const char* name, uint32_t location_id);
  MpsseJtagStatus check_hi_speed_device(const char* name, uint32_t location_id, uint32_t* type);
  MpsseJtagStatus open_device(const char* name, uint32_t location_id, MpsseJtagHandle* handle);
  MpsseJtagStatus open_hi_speed(const char* name, uint32_t location_id, char* channel, MpsseJtagHandle* handle);
  MpsseJtagStatus close_handle(MpsseJtagHandle handle);
  MpsseJtagStatus known_hi_speed(MpsseJtagHandle handle) const;
  MpsseJtagStatus known_ft2232c(MpsseJtagHandle handle) const;
  MpsseJtagStatus known_any(MpsseJtagHandle handle) const;
  OpenHiSpeedDeviceEntry* hi_speed_entry(MpsseJtagHandle handle);
  MpsseJtagStatus device_type(MpsseJtagHandle handle, uint32_t* type);
  MpsseJtagStatus reset_and_purge(MpsseJtagHandle handle);
  MpsseJtagStatus purge(MpsseJtagHandle handle);
  // The engine answers an unknown opcode with 0xFA and that opcode. Stale bytes may come before
  // the pair, including a lone 0xFA.
  MpsseJtagStatus await_echo(MpsseJtagHandle handle, uint8_t command, bool repeat, bool* seen);
  MpsseJtagStatus synchronise(MpsseJtagHandle handle);
  // The bridge may accept fewer bytes than offered, so writing goes on from the first byte not
  // taken. Repeated writes of nothing end with an error instead of looping forever.
  MpsseJtagStatus write_all(MpsseJtagHandle handle, const uint8_t* data, uint32_t count);
  MpsseJtagStatus transmit(MpsseJtagHandle handle);
  MpsseJtagStatus send(MpsseJtagHandle handle, std::initializer_list<uint8_t> bytes);
  MpsseJtagStatus wait_for_data(MpsseJtagHandle handle, uint32_t* waiting);
  // A silent bridge ends the wait after five seconds with MPSSE_COMMAND_FAILED.
  MpsseJtagStatus read_exact(MpsseJtagHandle handle, uint8_t* destination, uint32_t count);
  MpsseJtagStatus transmit_and_read(MpsseJtagHandle handle, uint8_t* destination, uint32_t count);

  // Command strings.
  void begin();
  void emit(uint8_t byte);
  uint32_t move(int target, bool tdi, bool read);
  // The last data bit is not part of the shift commands: it travels on TDI with the first TMS
  // clock of the move out of the shift state. A 32-bit scan is therefore 3 whole bytes, 7 bits and
  // the move.
  uint32_t emit_scan(ScanKind kind, bool instruction, uint32_t bits, const uint8_t* data, uint32_t final_state);
  // Whole bytes, then one byte for leftover bits and one for the closing move: 32 bits bring 3 + 1
  // + 1 = 5 bytes, 9 bits bring 1 + 0 + 1 = 2.
  static uint32_t response_bytes(uint32_t bits);
  // Partial bytes come back filled from the top, so the position of the last bit depends on the
  // length of the closing move: after three clocks the first one sits in bit 5.
  static void reassemble(const uint8_t* response, uint32_t bits, uint32_t clocks, uint8_t* out);
  MpsseJtagStatus set_low_pins(MpsseJtagHandle handle, const MpsseJtagLowPins& low);
  MpsseJtagStatus read_port(MpsseJtagHandle handle, uint8_t command, uint8_t* value);
  MpsseJtagStatus get_pins(MpsseJtagHandle handle, bool get_low, MpsseJtagPinLevels* low, bool get_high,
                           MpsseJtagPinLevels* high, bool hi_speed_form);
  MpsseJtagStatus set_high_pins(MpsseJtagHandle handle, const MpsseJtagHighPins& high, bool hi_speed_form);
  MpsseJtagStatus common_setup(MpsseJtagHandle handle, uint32_t divisor);

  // Sequences.
  int slot_of(MpsseJtagHandle handle) const;
  int first_slot_in_use() const;
  void take_slot(MpsseJtagHandle handle);
  void free_slot(MpsseJtagHandle handle);
  MpsseJtagStatus sole_slot(int* slot);
  MpsseJtagStatus seq_add(int slot, ScanKind kind, bool instruction, uint32_t bits, const uint8_t* data,
                          uint32_t size, uint32_t final_state);

  // Not owned. Null stands for the run-time choice, so calls go through layer() and not through
  // this pointer.
  d2xx::ID2xx* layer_;

  int32_t device_count_ = 0;
  std::array<OpenDeviceEntry, MPSSE_MAX_ENTRIES> devices_{};
  std::unique_ptr<uint8_t[]> output_;
  uint32_t output_count_ = 0;
  int32_t hi_speed_count_ = 0;
  std::array<OpenHiSpeedDeviceEntry, MPSSE_MAX_ENTRIES> hi_speed_{};

  std::mutex mutex_;
  // One command sets all eight low lines, so the JTAG lines must be resent with each GPIO change.
  // From value 0x08 and direction 0x0B, driving GPIOL0 high and GPIOL2 low gives 0x18 and 0x5B.
  // The pair is kept once for the object, not per handle.
  uint32_t saved_direction_ = 0;
  uint32_t saved_value_ = 0;
  // Where the next move starts from, so it has to follow each TMS clock sent. While a reset is
  // pending, Setup sends its reset clocks twice instead of once.
  int tap_state_ = RESET_PENDING;
  uint32_t slots_in_use_ = 0;
  std::array<SequenceSlot, MPSSE_MAX_ENTRIES> slots_{};
  int current_slot_ = -1;
};

// The object the C operations use.
MpsseJtagDriver& mpsse_jtag_driver();

}  // namespace tvx::wox::aux
