// The C operations over the process-wide driver object, and the version and
// status texts.
#include "MpsseJtag.h"

#include <cstring>
#include <string>

#include "MpsseJtagDriver.hpp"

namespace tvx::wox::aux {

namespace {

// Built before main, destroyed at exit; open channels are not closed then.
MpsseJtagDriver process_driver;

// Maps a status to its fixed English text, or to nullptr when it has none. The pointers refer to
// string literals, so they stay valid and must not be freed. GetStatusText relies on the nullptr
// to tell an unknown code from success, whose text is empty.
const char* status_text(MpsseJtagStatus status) {
  switch (status) {
    case 0: return "";
    // Codes 1 to 5 carry the D2XX library's own numbers, which is why the methods can return a
    // layer status unchanged and still have it explained here.
    case 1: return "Invalid device handle.";
    case 2: return "Device not found.";
    case 3: return "Device not opened.";
    case 4: return "General device IO error.";
    case 5: return "Insufficient resources available to execute function.";
    case 20: return "Failed to complete command.";
    case 21: return "Failed to synchronize the device MPSSE interface.";
    case 22: return "Invalid device name index.";
    case 23: return "Pointer to device name buffer is null.";
    case 24: return "Buffer to contain device name is too small.";
    case 25: return "Invalid device name.";
    case 26: return "Invalid device location identifier.";
    case 27: return "Device already in use by another application.";
    case 28: return "More than one device detected.";
    case 29: return "Pointer to channel buffer is null.";
    case 30: return "Buffer to contain channel is too small.";
    case 31: return "Invalid device channel. Valid values are A and B.";
    case 32: return "Invalid latency timer value. Valid range is 2 - 255 milliseconds.";
    case 33: return "Invalid clock divisor. Valid range is 0 - 65535.";
    case 34: return "Pointer to input output buffer is null.";
    // The upper bound is 65535 bytes of 8 bits, 65535 * 8 = 524280, which matches the byte limit
    // in the text of status 37.
    case 35: return "Invalid number of bits. Valid range 2 to 524280. 524280 bits is equivalent to 64K bytes";
    case 36: return "Pointer to write data buffer is null.";
    case 37: return "Invalid size of write data buffer. Valid range is 1 - 65535";
    case 38: return "Buffer to contain number of bits is too small.";
    case 39: return "Invalid Test Access Port(TAP) controller state.";
    case 40: return "Pointer to read data buffer is null.";
    // The bound is twice the 65535 bytes of a single write: 2 * 65535 = 131070.
    case 41: return "Command sequence buffer is full. Valid range is 1 - 131070 ie 128K bytes.";
    case 42: return "Pointer to read command sequence data buffer is null.";
    case 43: return "No command sequence found.";
    case 44: return "Invalid number of clock pulses. Valid range is 1 - 2000,000,000.";
    case 45: return "Invalid number of clock pulses. Valid range is 1 - 8.";
    case 46: return "Invalid number of clock pulses. Valid range is 1 - 250,000,000.";
    case 47: return "Pointer to final state buffer is null.";
    case 48: return "Pointer to dll version number buffer is null.";
    case 49: return "Buffer to contain dll version number is too small.";
    case 50: return "Pointer to language code buffer is null.";
    case 51: return "Pointer to error message buffer is null.";
    case 52: return "Buffer to contain error message is too small.";
    case 53: return "Unsupported language code.";
    // Left open at the end on purpose: GetStatusText appends the number to this text.
    case 54: return "Unknown status code = ";
    // Also reached by 6 to 19, the bridge statuses that have no text of their own here.
    default: return nullptr;
  }
}

// Copies the text with its terminator and returns result, so a caller can receive a message and an
// error status together. If the text does not fit, the buffer is left untouched and
// MPSSE_TEXT_TOO_SMALL takes the place of result.
MpsseJtagStatus copy_text(const std::string& text, char* buffer, uint32_t size, MpsseJtagStatus result) {
  // Equality is refused as well because the terminator needs a byte: the 26 characters of
  // "Unsupported language code." need a size of 27. A size of 0 fails for every text, the empty
  // one included.
  if (text.size() >= size) return MPSSE_TEXT_TOO_SMALL;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return result;
}

}  // namespace

// Every C function below reaches the driver through this reference, so all callers in the process
// share its tables, output buffer and lock.
MpsseJtagDriver& mpsse_jtag_driver() { return process_driver; }

MpsseJtagStatus MpsseJtagDriver::GetVersion(char* buffer, uint32_t size) {
  std::lock_guard lock(mutex_);
  if (buffer == nullptr) return MPSSE_NULL_VERSION;
  // Three characters and the terminator make the 4 bytes that the copy below writes.
  if (size < 4) return MPSSE_VERSION_TOO_SMALL;
  std::memcpy(buffer, "2.0", 4);
  return 0;
}

// Puts the text for a status into the caller's buffer. The returned status tells how this lookup
// went, not what was looked up: asking about 21 with "EN" and enough room returns 0. The
// unknown-code test comes before the language test, so an unknown code is reported as such in any
// language.
MpsseJtagStatus MpsseJtagDriver::GetStatusText(const char* language, MpsseJtagStatus status, char* buffer,
                                               uint32_t size) {
  std::lock_guard lock(mutex_);
  if (language == nullptr) return MPSSE_NULL_LANGUAGE;
  if (buffer == nullptr) return MPSSE_NULL_TEXT;
  const char* text = status_text(status);
  if (text == nullptr) {
    // For code 7 the buffer receives "Unknown status code = 7" and the call returns
    // MPSSE_UNKNOWN_STATUS. The longest number has ten digits, so this message never needs more
    // than 33 bytes.
    return copy_text("Unknown status code = " + std::to_string(status), buffer, size, MPSSE_UNKNOWN_STATUS);
  }
  // The comparison is exact, so "en" is refused too. The caller still gets a readable message, in
  // English, along with the error status.
  if (std::strcmp(language, "EN") != 0) return copy_text("Unsupported language code.", buffer, size, MPSSE_BAD_LANGUAGE);
  // Here the unknown-status code is itself the one asked about, so its open-ended text is
  // completed with its own number and the lookup counts as a success.
  if (status == MPSSE_UNKNOWN_STATUS) return copy_text(std::string(text) + std::to_string(status), buffer, size, 0);
  return copy_text(text, buffer, size, 0);
}

}  // namespace tvx::wox::aux

using tvx::wox::aux::mpsse_jtag_driver;

extern "C" {

// Like the other C functions here, this one only forwards. Argument checks and locking belong to
// the driver method, so a new check belongs there and not in the wrapper.
MpsseJtagStatus MpsseJtag_CountDevices(uint32_t* count) { return mpsse_jtag_driver().CountDevices(count); }
MpsseJtagStatus MpsseJtag_CountHiSpeedDevices(uint32_t* count) {
  return mpsse_jtag_driver().CountHiSpeedDevices(count);
}
MpsseJtagStatus MpsseJtag_GetDeviceName(uint32_t position, char* name, uint32_t name_size, uint32_t* location_id) {
  return mpsse_jtag_driver().GetDeviceName(position, name, name_size, location_id);
}
MpsseJtagStatus MpsseJtag_GetHiSpeedDeviceDetails(uint32_t position, char* name, uint32_t name_size,
                                                  uint32_t* location_id, char* channel, uint32_t channel_size,
                                                  uint32_t* kind) {
  return mpsse_jtag_driver().GetHiSpeedDeviceDetails(position, name, name_size, location_id, channel, channel_size,
                                                     kind);
}
// Takes no name or location, so the caller has no say in which device is chosen; status 28 is the
// text for finding more than one.
MpsseJtagStatus MpsseJtag_OpenSoleDevice(MpsseJtagHandle* handle) {
  return mpsse_jtag_driver().OpenSoleDevice(handle);
}
MpsseJtagStatus MpsseJtag_OpenDevice(const char* name, uint32_t location_id, MpsseJtagHandle* handle) {
  return mpsse_jtag_driver().OpenDevice(name, location_id, handle);
}
// The channel is a plain char pointer because open_hi_speed upper-cases it in place; a string
// literal must not be passed.
MpsseJtagStatus MpsseJtag_OpenHiSpeedDevice(const char* name, uint32_t location_id, char* channel,
                                            MpsseJtagHandle* handle) {
  return mpsse_jtag_driver().OpenHiSpeedDevice(name, location_id, channel, handle);
}
MpsseJtagStatus MpsseJtag_GetHiSpeedKind(MpsseJtagHandle handle, uint32_t* kind) {
  return mpsse_jtag_driver().GetHiSpeedKind(handle, kind);
}
MpsseJtagStatus MpsseJtag_Close(MpsseJtagHandle handle) { return mpsse_jtag_driver().Close(handle); }
MpsseJtagStatus MpsseJtag_CloseWithPinStates(MpsseJtagHandle handle, const MpsseJtagFinalPins* pins) {
  return mpsse_jtag_driver().CloseWithPinStates(handle, pins);
}
MpsseJtagStatus MpsseJtag_Setup(MpsseJtagHandle handle, uint32_t divisor) {
  return mpsse_jtag_driver().Setup(handle, divisor);
}
// The On and Off functions share one driver method and differ only in the flag, so a change to
// that method affects both.
MpsseJtagStatus MpsseJtag_DivideBy5On(MpsseJtagHandle handle) { return mpsse_jtag_driver().DivideBy5(handle, true); }
MpsseJtagStatus MpsseJtag_DivideBy5Off(MpsseJtagHandle handle) {
  return mpsse_jtag_driver().DivideBy5(handle, false);
}
MpsseJtagStatus MpsseJtag_AdaptiveClockOn(MpsseJtagHandle handle) {
  return mpsse_jtag_driver().AdaptiveClock(handle, true);
}
MpsseJtagStatus MpsseJtag_AdaptiveClockOff(MpsseJtagHandle handle) {
  return mpsse_jtag_driver().AdaptiveClock(handle, false);
}
// The 8-bit parameter cannot carry more than 255: a C caller passing 256 would have it converted
// to 0 before the driver sees it.
MpsseJtagStatus MpsseJtag_SetLatency(MpsseJtagHandle handle, uint8_t ms) {
  return mpsse_jtag_driver().SetLatency(handle, ms);
}
MpsseJtagStatus MpsseJtag_GetLatency(MpsseJtagHandle handle, uint8_t* ms) {
  return mpsse_jtag_driver().GetLatency(handle, ms);
}
// Takes no handle, unlike SetClockDivisor, so the caller does not tie the question to a particular
// channel. Hi-speed chips have a separate function below.
MpsseJtagStatus MpsseJtag_FrequencyFor(uint32_t divisor, uint32_t* frequency) {
  return mpsse_jtag_driver().FrequencyFor(divisor, frequency);
}
MpsseJtagStatus MpsseJtag_HiSpeedFrequencyFor(uint32_t divisor, uint32_t* frequency) {
  return mpsse_jtag_driver().HiSpeedFrequencyFor(divisor, frequency);
}
MpsseJtagStatus MpsseJtag_SetClockDivisor(MpsseJtagHandle handle, uint32_t divisor, uint32_t* frequency) {
  return mpsse_jtag_driver().SetClockDivisor(handle, divisor, frequency);
}
// Comparing with 0 turns any nonzero integer into true, so a caller's 2 or -1 means on. The other
// flag arguments in these wrappers are converted in the same way.
MpsseJtagStatus MpsseJtag_SetLoopback(MpsseJtagHandle handle, MpsseJtagBool on) {
  return mpsse_jtag_driver().SetLoopback(handle, on != 0);
}
// The two flags are converted here but the pin structures go through as pointers, unchecked, so a
// null one reaches the driver as it is.
MpsseJtagStatus MpsseJtag_SetPins(MpsseJtagHandle handle, MpsseJtagBool set_low, const MpsseJtagLowPins* low,
                                  MpsseJtagBool set_high, const MpsseJtagHighPins* high) {
  return mpsse_jtag_driver().SetPins(handle, set_low != 0, low, set_high != 0, high);
}
MpsseJtagStatus MpsseJtag_SetHiSpeedPins(MpsseJtagHandle handle, MpsseJtagBool set_low, const MpsseJtagLowPins* low,
                                         MpsseJtagBool set_high, const MpsseJtagHighPins* high) {
  return mpsse_jtag_driver().SetHiSpeedPins(handle, set_low != 0, low, set_high != 0, high);
}
MpsseJtagStatus MpsseJtag_GetPins(MpsseJtagHandle handle, MpsseJtagBool get_low, MpsseJtagPinLevels* low,
                                  MpsseJtagBool get_high, MpsseJtagPinLevels* high) {
  return mpsse_jtag_driver().GetPins(handle, get_low != 0, low, get_high != 0, high);
}
MpsseJtagStatus MpsseJtag_GetHiSpeedPins(MpsseJtagHandle handle, MpsseJtagBool get_low, MpsseJtagPinLevels* low,
                                         MpsseJtagBool get_high, MpsseJtagPinLevels* high) {
  return mpsse_jtag_driver().GetHiSpeedPins(handle, get_low != 0, low, get_high != 0, high);
}
// final_state is passed as a bare number; nothing here checks that it is one of the MPSSE_JTAG_
// state values, and status 39 is the text for a bad one.
MpsseJtagStatus MpsseJtag_ScanWrite(MpsseJtagHandle handle, MpsseJtagBool instruction, uint32_t bits,
                                    const uint8_t* data, uint32_t size, uint32_t final_state) {
  return mpsse_jtag_driver().ScanWrite(handle, instruction != 0, bits, data, size, final_state);
}
MpsseJtagStatus MpsseJtag_ScanRead(MpsseJtagHandle handle, MpsseJtagBool instruction, uint32_t bits, uint8_t* read,
                                   uint32_t* bytes_read, uint32_t final_state) {
  return mpsse_jtag_driver().ScanRead(handle, instruction != 0, bits, read, bytes_read, final_state);
}
MpsseJtagStatus MpsseJtag_ScanWriteRead(MpsseJtagHandle handle, MpsseJtagBool instruction, uint32_t bits,
                                        const uint8_t* data, uint32_t size, uint8_t* read, uint32_t* bytes_read,
                                        uint32_t final_state) {
  return mpsse_jtag_driver().ScanWriteRead(handle, instruction != 0, bits, data, size, read, bytes_read,
                                           final_state);
}
MpsseJtagStatus MpsseJtag_ClockPulses(MpsseJtagHandle handle, uint32_t count) {
  return mpsse_jtag_driver().ClockPulses(handle, count);
}
// Three separate flags are converted here, and the count between them keeps its position, so a
// swap of arguments would compile without complaint.
MpsseJtagStatus MpsseJtag_HiSpeedClockPulses(MpsseJtagHandle handle, MpsseJtagBool units_of_eight, uint32_t count,
                                             MpsseJtagBool pin_control, MpsseJtagBool stop_level) {
  return mpsse_jtag_driver().HiSpeedClockPulses(handle, units_of_eight != 0, count, pin_control != 0,
                                                stop_level != 0);
}
// This function and the SeqAdd ones take no handle, while the DeviceSeq functions below do.
// Callers should keep to one family while building a sequence.
MpsseJtagStatus MpsseJtag_SeqClear(void) { return mpsse_jtag_driver().SeqClear(); }
MpsseJtagStatus MpsseJtag_SeqAddWrite(MpsseJtagBool instruction, uint32_t bits, const uint8_t* data, uint32_t size,
                                      uint32_t final_state) {
  return mpsse_jtag_driver().SeqAddWrite(instruction != 0, bits, data, size, final_state);
}
MpsseJtagStatus MpsseJtag_SeqAddRead(MpsseJtagBool instruction, uint32_t bits, uint32_t final_state) {
  return mpsse_jtag_driver().SeqAddRead(instruction != 0, bits, final_state);
}
MpsseJtagStatus MpsseJtag_SeqAddWriteRead(MpsseJtagBool instruction, uint32_t bits, const uint8_t* data,
                                          uint32_t size, uint32_t final_state) {
  return mpsse_jtag_driver().SeqAddWriteRead(instruction != 0, bits, data, size, final_state);
}
MpsseJtagStatus MpsseJtag_DeviceSeqClear(MpsseJtagHandle handle) { return mpsse_jtag_driver().DeviceSeqClear(handle); }
MpsseJtagStatus MpsseJtag_DeviceSeqAddWrite(MpsseJtagHandle handle, MpsseJtagBool instruction, uint32_t bits,
                                            const uint8_t* data, uint32_t size, uint32_t final_state) {
  return mpsse_jtag_driver().DeviceSeqAddWrite(handle, instruction != 0, bits, data, size, final_state);
}
MpsseJtagStatus MpsseJtag_DeviceSeqAddRead(MpsseJtagHandle handle, MpsseJtagBool instruction, uint32_t bits,
                                           uint32_t final_state) {
  return mpsse_jtag_driver().DeviceSeqAddRead(handle, instruction != 0, bits, final_state);
}
MpsseJtagStatus MpsseJtag_DeviceSeqAddWriteRead(MpsseJtagHandle handle, MpsseJtagBool instruction, uint32_t bits,
                                                const uint8_t* data, uint32_t size, uint32_t final_state) {
  return mpsse_jtag_driver().DeviceSeqAddWriteRead(handle, instruction != 0, bits, data, size, final_state);
}
// A handle is needed here whichever family built the sequence, since this is the call that names
// the channel to run on.
MpsseJtagStatus MpsseJtag_SeqRun(MpsseJtagHandle handle, uint8_t* read, uint32_t* bytes_read) {
  return mpsse_jtag_driver().SeqRun(handle, read, bytes_read);
}
MpsseJtagStatus MpsseJtag_GetVersion(char* buffer, uint32_t size) {
  return mpsse_jtag_driver().GetVersion(buffer, size);
}
// The status is an input here, not a result; the return value reports on the lookup itself.
MpsseJtagStatus MpsseJtag_GetStatusText(const char* language, MpsseJtagStatus status, char* buffer, uint32_t size) {
  return mpsse_jtag_driver().GetStatusText(language, status, buffer, size);
}

}  // extern "C"
