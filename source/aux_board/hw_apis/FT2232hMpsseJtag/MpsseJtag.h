/*
 * Gives C and C++ callers a flat set of functions for finding a bridge channel, opening it,
 * shifting JTAG data through it and closing it. An open function yields the handle that the
 * channel operations take, so listing and opening come first and closing last. Scans can run one
 * at a time, or be gathered with the Seq functions and then run together by MpsseJtag_SeqRun.
 * Results come back through pointers to the caller's memory, because the return value is reserved
 * for the status.
 */
#pragma once
// The JTAG driver of the auxiliary board: C-callable operations that drive a
// TAP chain through the MPSSE engine of an FT2232C, FT2232H or FT4232H
// channel. Every operation runs over the one process-wide driver object
// under its lock and returns a status: 0 success, 1 to 19 bridge statuses
// passed through, 20 to 54 the driver's own (MpsseJtag_GetStatusText).
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opaque to callers: it is the bridge library's own handle, and the driver recognises it only in
// the process that opened it.
typedef void* MpsseJtagHandle;
typedef uint32_t MpsseJtagStatus;
// A 32-bit integer, not C++ bool, so the structures below have the same layout for C and C++
// callers. Any nonzero value counts as true.
typedef int32_t MpsseJtagBool;

// Every field a flag, nonzero = true.
typedef struct {
  // Each line has a pair of flags: the set_ one says whether to drive the line at all, the _high
  // one to which level.
  MpsseJtagBool set_tck, tck_high, set_tdi, tdi_high, set_tms, tms_high;
} MpsseJtagFinalPins;

typedef struct {
  // output selects the direction of the line; high is the level wanted when it is driven.
  MpsseJtagBool output, high;
} MpsseJtagPinPair;

// Pair k drives low-byte bit 4 + k (GPIOL0..3).
typedef struct {
  // Pair 2, for example, is bit 6, mask 0x40. Bits 0 to 3 of the low byte are the MPSSE's own TCK,
  // TDI, TDO and TMS, so they are not offered here.
  MpsseJtagPinPair pins[4];
} MpsseJtagLowPins;

// Pair k drives high-byte bit k; the FT2232C operations use the first four.
typedef struct {
  MpsseJtagPinPair pins[8];
} MpsseJtagHighPins;

// 1 for each line read high: four low lines, four FT2232C or eight FT2232H high lines.
typedef struct {
  // Sized for the largest case; for the low lines only the first four entries have a meaning.
  MpsseJtagBool high[8];
} MpsseJtagPinLevels;

// Interface values of the TAP states a scan may end in.
enum {
  // Numbering starts at 1, so a zeroed variable does not name a state.
  MPSSE_JTAG_TEST_LOGIC_RESET = 1,
  MPSSE_JTAG_RUN_TEST_IDLE = 2,
  // The way from Shift-DR to Pause-DR does not pass Update-DR, so the shifted bits are not latched
  // yet.
  MPSSE_JTAG_PAUSE_DR = 3,
  MPSSE_JTAG_PAUSE_IR = 4,
  // Staying in a shift state lets a later scan go on with the same register.
  MPSSE_JTAG_SHIFT_DR = 5,
  MPSSE_JTAG_SHIFT_IR = 6
};

MpsseJtagStatus MpsseJtag_CountDevices(uint32_t* count);
MpsseJtagStatus MpsseJtag_CountHiSpeedDevices(uint32_t* count);
// position counts from 0 among the channels that qualify, and name_size includes the terminator.
MpsseJtagStatus MpsseJtag_GetDeviceName(uint32_t position, char* name, uint32_t name_size, uint32_t* location_id);
// channel_size must be at least 5, although the answer is a single letter.
MpsseJtagStatus MpsseJtag_GetHiSpeedDeviceDetails(uint32_t position, char* name, uint32_t name_size,
                                                  uint32_t* location_id, char* channel, uint32_t channel_size,
                                                  uint32_t* kind);
MpsseJtagStatus MpsseJtag_OpenSoleDevice(MpsseJtagHandle* handle);
MpsseJtagStatus MpsseJtag_OpenDevice(const char* name, uint32_t location_id, MpsseJtagHandle* handle);
MpsseJtagStatus MpsseJtag_OpenHiSpeedDevice(const char* name, uint32_t location_id, char* channel,
                                            MpsseJtagHandle* handle);
MpsseJtagStatus MpsseJtag_GetHiSpeedKind(MpsseJtagHandle handle, uint32_t* kind);
// Opening the same channel twice in one process yields the same handle, so a single close ends it
// for both users.
MpsseJtagStatus MpsseJtag_Close(MpsseJtagHandle handle);
MpsseJtagStatus MpsseJtag_CloseWithPinStates(MpsseJtagHandle handle, const MpsseJtagFinalPins* pins);
// The text of status 33 gives the accepted divisor range as 0 to 65535.
MpsseJtagStatus MpsseJtag_Setup(MpsseJtagHandle handle, uint32_t divisor);
MpsseJtagStatus MpsseJtag_DivideBy5On(MpsseJtagHandle handle);
MpsseJtagStatus MpsseJtag_DivideBy5Off(MpsseJtagHandle handle);
MpsseJtagStatus MpsseJtag_AdaptiveClockOn(MpsseJtagHandle handle);
MpsseJtagStatus MpsseJtag_AdaptiveClockOff(MpsseJtagHandle handle);
MpsseJtagStatus MpsseJtag_SetLatency(MpsseJtagHandle handle, uint8_t ms);
MpsseJtagStatus MpsseJtag_GetLatency(MpsseJtagHandle handle, uint8_t* ms);
MpsseJtagStatus MpsseJtag_FrequencyFor(uint32_t divisor, uint32_t* frequency);
MpsseJtagStatus MpsseJtag_HiSpeedFrequencyFor(uint32_t divisor, uint32_t* frequency);
MpsseJtagStatus MpsseJtag_SetClockDivisor(MpsseJtagHandle handle, uint32_t divisor, uint32_t* frequency);
MpsseJtagStatus MpsseJtag_SetLoopback(MpsseJtagHandle handle, MpsseJtagBool on);
MpsseJtagStatus MpsseJtag_SetPins(MpsseJtagHandle handle, MpsseJtagBool set_low, const MpsseJtagLowPins* low,
                                  MpsseJtagBool set_high, const MpsseJtagHighPins* high);
MpsseJtagStatus MpsseJtag_SetHiSpeedPins(MpsseJtagHandle handle, MpsseJtagBool set_low, const MpsseJtagLowPins* low,
                                         MpsseJtagBool set_high, const MpsseJtagHighPins* high);
MpsseJtagStatus MpsseJtag_GetPins(MpsseJtagHandle handle, MpsseJtagBool get_low, MpsseJtagPinLevels* low,
                                  MpsseJtagBool get_high, MpsseJtagPinLevels* high);
MpsseJtagStatus MpsseJtag_GetHiSpeedPins(MpsseJtagHandle handle, MpsseJtagBool get_low, MpsseJtagPinLevels* low,
                                         MpsseJtagBool get_high, MpsseJtagPinLevels* high);
// bits counts bits while size counts bytes, so 12 bits of data take up 2 bytes.
MpsseJtagStatus MpsseJtag_ScanWrite(MpsseJtagHandle handle, MpsseJtagBool instruction, uint32_t bits,
                                    const uint8_t* data, uint32_t size, uint32_t final_state);
MpsseJtagStatus MpsseJtag_ScanRead(MpsseJtagHandle handle, MpsseJtagBool instruction, uint32_t bits, uint8_t* read,
                                   uint32_t* bytes_read, uint32_t final_state);
MpsseJtagStatus MpsseJtag_ScanWriteRead(MpsseJtagHandle handle, MpsseJtagBool instruction, uint32_t bits,
                                        const uint8_t* data, uint32_t size, uint8_t* read, uint32_t* bytes_read,
                                        uint32_t final_state);
MpsseJtagStatus MpsseJtag_ClockPulses(MpsseJtagHandle handle, uint32_t count);
MpsseJtagStatus MpsseJtag_HiSpeedClockPulses(MpsseJtagHandle handle, MpsseJtagBool units_of_eight, uint32_t count,
                                             MpsseJtagBool pin_control, MpsseJtagBool stop_level);
MpsseJtagStatus MpsseJtag_SeqClear(void);
MpsseJtagStatus MpsseJtag_SeqAddWrite(MpsseJtagBool instruction, uint32_t bits, const uint8_t* data, uint32_t size,
                                      uint32_t final_state);
MpsseJtagStatus MpsseJtag_SeqAddRead(MpsseJtagBool instruction, uint32_t bits, uint32_t final_state);
MpsseJtagStatus MpsseJtag_SeqAddWriteRead(MpsseJtagBool instruction, uint32_t bits, const uint8_t* data,
                                          uint32_t size, uint32_t final_state);
MpsseJtagStatus MpsseJtag_DeviceSeqClear(MpsseJtagHandle handle);
MpsseJtagStatus MpsseJtag_DeviceSeqAddWrite(MpsseJtagHandle handle, MpsseJtagBool instruction, uint32_t bits,
                                            const uint8_t* data, uint32_t size, uint32_t final_state);
MpsseJtagStatus MpsseJtag_DeviceSeqAddRead(MpsseJtagHandle handle, MpsseJtagBool instruction, uint32_t bits,
                                           uint32_t final_state);
MpsseJtagStatus MpsseJtag_DeviceSeqAddWriteRead(MpsseJtagHandle handle, MpsseJtagBool instruction, uint32_t bits,
                                                const uint8_t* data, uint32_t size, uint32_t final_state);
MpsseJtagStatus MpsseJtag_SeqRun(MpsseJtagHandle handle, uint8_t* read, uint32_t* bytes_read);
MpsseJtagStatus MpsseJtag_GetVersion(char* buffer, uint32_t size);
// The longest text has 87 characters, so a buffer of 88 bytes holds any of them.
MpsseJtagStatus MpsseJtag_GetStatusText(const char* language, MpsseJtagStatus status, char* buffer, uint32_t size);

#ifdef __cplusplus
}
#endif
