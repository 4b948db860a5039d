#pragma once
// The boot mailbox block at 0x1002C400: status words, the life-cycle word, a
// packet FIFO of up to eight words with its length register, and a loader
// that sends a file of hexadecimal words to the device in packets; beside it
// the search of the on-chip memory at 0x12000000 and a digit reader.
// Codes: 0 success, -1 mismatch, -2 time-out, -3 refused or a bad file.
#include <cstdint>

#include "sysapi/SysapiCommon.hpp"

inline constexpr uint32_t BOOTMB_BASE = 0x1002C400;
inline constexpr uint32_t BOOTMB_STATUS = 0x1002C404;
inline constexpr uint32_t BOOTMB_READY_BIT = 1u << 5;
inline constexpr uint32_t BOOTMB_ACK = 0x1002C500;
inline constexpr uint32_t BOOTMB_MODE = 0x1002C504;
inline constexpr uint32_t BOOTMB_LIFE_CYCLE = 0x1002C540;
inline constexpr uint32_t BOOTMB_FIFO = 0x1002C630;
inline constexpr uint32_t BOOTMB_LENGTH = 0x1002C650;
inline constexpr uint32_t BOOTMB_FIFO_WORDS = 8;
inline constexpr uint32_t BOOTMB_BAD_INDEX = 0xDEADDEAD;
inline constexpr uint32_t BOOTMB_LOAD_MODE = 3;
inline constexpr uint32_t BOOTMB_HEADER_WORD = 0x18021000;
inline constexpr uint32_t BOOTMB_DATA_WORD = 0x18023000;
inline constexpr uint32_t BOOTMB_ANNOUNCE_FLAG = 0x40000000;
inline constexpr uint32_t SRAM_BASE = 0x12000000;
inline constexpr uint32_t SRAM_SEARCH_WORDS = 128;

uint32_t bootmb_read_400(zelio_handle dev);
uint32_t bootmb_read_status(zelio_handle dev);
uint32_t bootmb_read_410(zelio_handle dev);
uint32_t bootmb_read_420(zelio_handle dev);
uint32_t bootmb_read_424(zelio_handle dev);
uint32_t bootmb_read_428(zelio_handle dev);
uint32_t bootmb_read_42c(zelio_handle dev);
uint32_t bootmb_read_500(zelio_handle dev);
uint32_t bootmb_read_mode(zelio_handle dev);
uint32_t bootmb_read_508(zelio_handle dev);
uint32_t bootmb_read_50c(zelio_handle dev);
uint32_t bootmb_read_510(zelio_handle dev);
uint32_t bootmb_read_life_cycle(zelio_handle dev);
uint32_t bootmb_read_5b4(zelio_handle dev);
uint32_t bootmb_read_5b8(zelio_handle dev);
uint32_t bootmb_read_620(zelio_handle dev);
uint32_t bootmb_read_length(zelio_handle dev);
// 0xDEADDEAD for an index of 8 or more.
uint32_t bootmb_read_600(zelio_handle dev, uint32_t index);
uint32_t bootmb_read_fifo(zelio_handle dev, uint32_t index);

int32_t bootmb_read_pair(zelio_handle dev, uint32_t* words2);
int32_t bootmb_read_block8(zelio_handle dev, uint32_t* words8);
int32_t bootmb_read_block24(zelio_handle dev, uint32_t* words24);
int32_t bootmb_read_summary(zelio_handle dev);

int32_t bootmb_check_508(zelio_handle dev, uint32_t expected);
int32_t bootmb_check_50c(zelio_handle dev, uint32_t expected);
int32_t bootmb_check_510(zelio_handle dev, uint32_t expected);
int32_t bootmb_check_words(zelio_handle dev);
int32_t bootmb_check_life_cycle(zelio_handle dev, uint32_t expected);  // -3 on a mismatch

void bootmb_write_500(zelio_handle dev, uint32_t value);
void bootmb_write_mode(zelio_handle dev, uint32_t value);
void bootmb_write_620(zelio_handle dev, uint32_t value);
void bootmb_write_length(zelio_handle dev, uint32_t value);
// An index out of range writes nothing.
void bootmb_write_530(zelio_handle dev, uint32_t index, uint32_t value);  // index < 2
void bootmb_write_544(zelio_handle dev, uint32_t index, uint32_t value);  // index < 24
void bootmb_write_600(zelio_handle dev, uint32_t index, uint32_t value);  // index < 8
void bootmb_write_fifo(zelio_handle dev, uint32_t index, uint32_t value);  // index < 8

int32_t bootmb_wait_ready(zelio_handle dev, int32_t count);
// Reads until the register leaves `old_value` (count reads tested, the next one
// gives -3); then 0 when it holds `expected`, else -3.
int32_t bootmb_wait_change(zelio_handle dev, uint32_t reg, uint32_t old_value, uint32_t expected, int32_t count);
// Words 0 .. (length + 3) / 4 - 1 to the FIFO (at most eight kept), then the length.
int32_t bootmb_send_packet(zelio_handle dev, const uint32_t* words, uint32_t length);
// The length back at 0, then 1 written to 0x1002C500 and read back.
int32_t bootmb_wait_consumed(zelio_handle dev, int32_t count);
// Four bytes per hexadecimal number of the file; -3 when it cannot be read or
// holds anything else.
int32_t bootmb_count_file_bytes(uint32_t* size, const char* path);
int32_t bootmb_announce_load(zelio_handle dev, const char* path, uint32_t destination, int32_t count);
// A file that opened for the count and not for the load ends the process with status 1.
int32_t bootmb_load_file(zelio_handle dev, const char* path, int32_t count);

int32_t sram_read_word0(zelio_handle dev, uint32_t* word);
// Matches of `value` among the words from 0x12000000: count 0 none, -1 128
// words, below -1 -3.
int32_t sram_search_word(zelio_handle dev, uint32_t value, uint32_t stop_at_first, int32_t count);
// The digit in base 8, 16 or (any other base) 10, or -1.
int32_t char_to_number(char character, int32_t base);
