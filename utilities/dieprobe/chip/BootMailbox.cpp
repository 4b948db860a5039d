/*
 * Drives a register mailbox that takes a file of hexadecimal words to the device in packets, and
 * adds small helpers for single registers and SRAM. A load sets the mode, waits for the ready bit,
 * sizes the file, sends a three-word header and then sends the data. Each packet follows the same
 * handshake: bootmb_send_packet() fills the FIFO and writes the length, then
 * bootmb_wait_consumed() waits for the length to return to zero and acknowledges. The next packet
 * may only be sent after that, because all packets share one FIFO and one length register.
 */
#include "chip/BootMailbox.hpp"

#include <cstdio>
#include <memory>
#include <vector>

#include "exit/ProcessExit.hpp"

namespace {

constexpr uint32_t PAIR = 0x1002C408;
constexpr uint32_t REG_530 = 0x1002C530;
constexpr uint32_t REG_544 = 0x1002C544;
constexpr uint32_t REG_600 = 0x1002C600;
constexpr uint32_t REG_620 = 0x1002C620;
constexpr uint32_t HEADER_BYTES = 12;
// Counts the leading BOOTMB_DATA_WORD, which leaves seven file words in a full packet of 32 bytes.
constexpr uint32_t FULL_PACKET_WORDS = 8;
constexpr uint32_t DATA_WORDS_PER_PACKET = FULL_PACKET_WORDS - 1;

uint32_t read(zelio_handle dev, uint32_t offset) { return zelio_reg_read(dev, BOOTMB_BASE + offset); }

uint32_t read_indexed(zelio_handle dev, uint32_t base, uint32_t index) {
  // A bad index is answered without touching the device. The result has the same type as a
  // register value, so callers have to compare it with BOOTMB_BAD_INDEX.
  if (index >= BOOTMB_FIFO_WORDS) return BOOTMB_BAD_INDEX;
  return zelio_reg_read(dev, base + 4 * index);
}

void write_indexed(zelio_handle dev, uint32_t base, uint32_t index, uint32_t limit, uint32_t value) {
  // An index at or past the limit is dropped without any sign to the caller.
  if (index >= limit) return;
  zelio_reg_write(dev, base + 4 * index, value);
}

// The pair, the 8-word and the 24-word block all start at the same address, so the pair is the
// start of either block. The caller's array must have room for count words.
void read_block(zelio_handle dev, uint32_t* words, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) words[i] = zelio_reg_read(dev, PAIR + 4 * i);
}

int32_t check(zelio_handle dev, uint32_t offset, uint32_t expected) {
  return read(dev, offset) == expected ? SYSAPI_OK : SYSAPI_FAIL;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// 1 a number read, 0 the end of the file, -1 something that is no number:
// the scan stops there instead of trying the same item again.
int next_word(std::FILE* file, uint32_t* word) {
  unsigned int value = 0;
  // %x skips white space, line breaks included, and accepts an optional 0x, so "1F" and "0x1f"
  // both give 31.
  const int got = std::fscanf(file, "%x", &value);
  if (got == 1) {
    *word = value;
    return 1;
  }
  // A read error also makes fscanf() return EOF, but without the end-of-file flag, so it counts as
  // -1 and is not mistaken for a complete file.
  return got == EOF && std::feof(file) ? 0 : -1;
}

// Steps shared by the announcement and the load: mode 3, the device ready,
// the file's size.
int32_t begin_load(zelio_handle dev, const char* path, int32_t count, uint32_t* size) {
  bootmb_write_mode(dev, BOOTMB_LOAD_MODE);
  bootmb_read_mode(dev);
  const int32_t rc = bootmb_wait_ready(dev, count);
  if (rc != SYSAPI_OK) return rc;
  if (bootmb_count_file_bytes(size, path) != SYSAPI_OK) return SYSAPI_BAD_ARG;
  return SYSAPI_OK;
}

}  // namespace

// In these readers a numeric suffix is the offset from BOOTMB_BASE plus 0x400: bootmb_read_410
// reads offset 0x010 and bootmb_read_5b4 offset 0x1B4.
uint32_t bootmb_read_400(zelio_handle dev) { return read(dev, 0x000); }
uint32_t bootmb_read_status(zelio_handle dev) { return read(dev, 0x004); }
uint32_t bootmb_read_410(zelio_handle dev) { return read(dev, 0x010); }
uint32_t bootmb_read_420(zelio_handle dev) { return read(dev, 0x020); }
uint32_t bootmb_read_424(zelio_handle dev) { return read(dev, 0x024); }
uint32_t bootmb_read_428(zelio_handle dev) { return read(dev, 0x028); }
uint32_t bootmb_read_42c(zelio_handle dev) { return read(dev, 0x02C); }
uint32_t bootmb_read_500(zelio_handle dev) { return read(dev, 0x100); }
uint32_t bootmb_read_mode(zelio_handle dev) { return read(dev, 0x104); }
uint32_t bootmb_read_508(zelio_handle dev) { return read(dev, 0x108); }
uint32_t bootmb_read_50c(zelio_handle dev) { return read(dev, 0x10C); }
uint32_t bootmb_read_510(zelio_handle dev) { return read(dev, 0x110); }
uint32_t bootmb_read_life_cycle(zelio_handle dev) { return read(dev, 0x140); }
uint32_t bootmb_read_5b4(zelio_handle dev) { return read(dev, 0x1B4); }
uint32_t bootmb_read_5b8(zelio_handle dev) { return read(dev, 0x1B8); }
uint32_t bootmb_read_620(zelio_handle dev) { return read(dev, 0x220); }
uint32_t bootmb_read_length(zelio_handle dev) { return read(dev, 0x250); }
uint32_t bootmb_read_600(zelio_handle dev, uint32_t index) { return read_indexed(dev, REG_600, index); }
uint32_t bootmb_read_fifo(zelio_handle dev, uint32_t index) { return read_indexed(dev, BOOTMB_FIFO, index); }

int32_t bootmb_read_pair(zelio_handle dev, uint32_t* words2) {
  read_block(dev, words2, 2);
  return SYSAPI_OK;
}

int32_t bootmb_read_block8(zelio_handle dev, uint32_t* words8) {
  read_block(dev, words8, 8);
  return SYSAPI_OK;
}

int32_t bootmb_read_block24(zelio_handle dev, uint32_t* words24) {
  read_block(dev, words24, 24);
  return SYSAPI_OK;
}

int32_t bootmb_read_summary(zelio_handle dev) {
  uint32_t pair[2];
  uint32_t block[8];
  bootmb_read_pair(dev, pair);
  bootmb_read_pair(dev, pair);
  bootmb_read_block8(dev, block);
  return SYSAPI_OK;
}

int32_t bootmb_check_508(zelio_handle dev, uint32_t expected) { return check(dev, 0x108, expected); }
int32_t bootmb_check_50c(zelio_handle dev, uint32_t expected) { return check(dev, 0x10C, expected); }
int32_t bootmb_check_510(zelio_handle dev, uint32_t expected) { return check(dev, 0x110, expected); }

int32_t bootmb_check_words(zelio_handle dev) {
  // The bitwise operator does not short-circuit, so all three registers are read even when the
  // first one differs.
  return bootmb_check_508(dev, 0) | bootmb_check_50c(dev, 0) | bootmb_check_510(dev, 1);
}

int32_t bootmb_check_life_cycle(zelio_handle dev, uint32_t expected) {
  // A mismatch gives SYSAPI_BAD_ARG here, while the bootmb_check_5xx functions give SYSAPI_FAIL.
  return bootmb_read_life_cycle(dev) == expected ? SYSAPI_OK : SYSAPI_BAD_ARG;
}

void bootmb_write_500(zelio_handle dev, uint32_t value) { zelio_reg_write(dev, BOOTMB_ACK, value); }
void bootmb_write_mode(zelio_handle dev, uint32_t value) { zelio_reg_write(dev, BOOTMB_MODE, value); }
void bootmb_write_620(zelio_handle dev, uint32_t value) { zelio_reg_write(dev, REG_620, value); }
void bootmb_write_length(zelio_handle dev, uint32_t value) { zelio_reg_write(dev, BOOTMB_LENGTH, value); }
// The limit is the number of words that may be written, so the valid indexes are 0 and 1 here and
// 0 to 23 in the next function.
void bootmb_write_530(zelio_handle dev, uint32_t index, uint32_t value) { write_indexed(dev, REG_530, index, 2, value); }
void bootmb_write_544(zelio_handle dev, uint32_t index, uint32_t value) { write_indexed(dev, REG_544, index, 24, value); }
void bootmb_write_600(zelio_handle dev, uint32_t index, uint32_t value) {
  write_indexed(dev, REG_600, index, BOOTMB_FIFO_WORDS, value);
}
void bootmb_write_fifo(zelio_handle dev, uint32_t index, uint32_t value) {
  write_indexed(dev, BOOTMB_FIFO, index, BOOTMB_FIFO_WORDS, value);
}

int32_t bootmb_wait_ready(zelio_handle dev, int32_t count) {
  return sysapi_poll_reg(dev, BOOTMB_STATUS, BOOTMB_READY_BIT, BOOTMB_READY_BIT, count);
}

// The first value that differs from old_value decides: it is either the expected one or an error,
// and no later change is waited for. When no change is seen within count reads, the result is
// SYSAPI_BAD_ARG as well, so the two failures look alike.
int32_t bootmb_wait_change(zelio_handle dev, uint32_t reg, uint32_t old_value, uint32_t expected, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t value = zelio_reg_read(dev, reg);
    if (value != old_value) return value == expected ? SYSAPI_OK : SYSAPI_BAD_ARG;
  }
  zelio_reg_read(dev, reg);
  return SYSAPI_BAD_ARG;
}

int32_t bootmb_send_packet(zelio_handle dev, const uint32_t* words, uint32_t length) {
  // The length is in bytes and is rounded up to whole words: 12 gives 3 and 13 gives 4. The words
  // array must hold that many, and the count must not exceed BOOTMB_FIFO_WORDS, because writes
  // past the FIFO are dropped.
  const uint32_t count = (length + 3) / 4;
  for (uint32_t i = 0; i < count; ++i) bootmb_write_fifo(dev, i, words[i]);
  // Written last, so the FIFO already holds the whole packet when the length becomes nonzero.
  bootmb_write_length(dev, length);
  return SYSAPI_OK;
}

int32_t bootmb_wait_consumed(zelio_handle dev, int32_t count) {
  const int32_t rc = sysapi_poll_reg(dev, BOOTMB_LENGTH, 0, 0xFFFFFFFF, count);
  // The acknowledgement is written only after the length has read zero. On a failed poll nothing
  // is acknowledged and the poll's code goes back to the caller.
  if (rc == SYSAPI_OK) {
    bootmb_write_500(dev, 1);
    bootmb_read_500(dev);
  }
  return rc;
}

// Reads the whole file to count its numbers, four bytes for each regardless of how many digits it
// has, so ten numbers give 40. The size is stored only on success, and an empty file is a success
// with size 0.
int32_t bootmb_count_file_bytes(uint32_t* size, const char* path) {
  const File file(std::fopen(path, "r"));
  if (!file) return SYSAPI_BAD_ARG;
  uint32_t numbers = 0;
  uint32_t word = 0;
  for (int got; (got = next_word(file.get(), &word)) != 0;) {
    if (got < 0) return SYSAPI_BAD_ARG;
    ++numbers;
  }
  *size = numbers * 4;
  return SYSAPI_OK;
}

int32_t bootmb_announce_load(zelio_handle dev, const char* path, uint32_t destination, int32_t count) {
  uint32_t size = 0;
  const int32_t rc = begin_load(dev, path, count, &size);
  if (rc != SYSAPI_OK) return rc;
  // Sends the header alone, with no data after it. The middle word carries the destination plus a
  // flag, where bootmb_load_file() sends 0.
  const uint32_t header[3] = {BOOTMB_HEADER_WORD, destination + BOOTMB_ANNOUNCE_FLAG, size};
  bootmb_send_packet(dev, header, HEADER_BYTES);
  return bootmb_wait_consumed(dev, count);
}

int32_t bootmb_load_file(zelio_handle dev, const char* path, int32_t count) {
  uint32_t size = 0;
  int32_t rc = begin_load(dev, path, count, &size);
  if (rc != SYSAPI_OK) return rc;
  const uint32_t header[3] = {BOOTMB_HEADER_WORD, 0, size};
  bootmb_send_packet(dev, header, HEADER_BYTES);
  rc = bootmb_wait_consumed(dev, count);
  if (rc != SYSAPI_OK) return rc;

  // The file is opened a second time, and size comes from the first pass, so it must not change in
  // between: the header has already told the device how much to expect.
  const File file(std::fopen(path, "r"));
  if (!file) tvx::wox::utils::exit_process(1);
  std::vector<uint32_t> packet{BOOTMB_DATA_WORD};
  uint32_t sent = 0;
  uint32_t word = 0;
  for (int got; (got = next_word(file.get(), &word)) != 0;) {
    if (got < 0) return SYSAPI_BAD_ARG;
    packet.push_back(word);
    // Nothing is sent until the marker and seven file words are together; a shorter rest stays in
    // the packet for the code after the loop.
    if (packet.size() < FULL_PACKET_WORDS) continue;
    bootmb_send_packet(dev, packet.data(), FULL_PACKET_WORDS * 4);
    rc = bootmb_wait_consumed(dev, count);
    if (rc != SYSAPI_OK) return rc;
    sent += DATA_WORDS_PER_PACKET;
    // Leaves only the marker in place, ready for the next seven words.
    packet.assign(1, BOOTMB_DATA_WORD);
  }
  // With 14 numbers two full packets have sent everything, and a further one would hold only the
  // marker. With 10 numbers sent is 7, so the last three go out with the marker as a packet of 16
  // bytes. An empty file ends here after its header.
  if (sent == size / 4) return SYSAPI_OK;
  bootmb_send_packet(dev, packet.data(), static_cast<uint32_t>(packet.size() * 4));
  return bootmb_wait_consumed(dev, count);
}

int32_t sram_read_word0(zelio_handle dev, uint32_t* word) {
  *word = zelio_mem_read32(dev, SRAM_BASE);
  return SYSAPI_OK;
}

int32_t sram_search_word(zelio_handle dev, uint32_t value, uint32_t stop_at_first, int32_t count) {
  if (count < -1) return SYSAPI_BAD_ARG;
  // The count is in words, and -1 stands for the full SRAM_SEARCH_WORDS. A count of 0 reads
  // nothing and returns 0.
  const uint32_t words = count == -1 ? SRAM_SEARCH_WORDS : static_cast<uint32_t>(count);
  int32_t matches = 0;
  for (uint32_t i = 0; i < words; ++i) {
    if (zelio_mem_read32(dev, SRAM_BASE + 4 * i) != value) continue;
    ++matches;
    // With stop_at_first set the result is at most 1: it tells whether the word occurs, not where.
    if (stop_at_first != 0) break;
  }
  return matches;
}

// Returns -1 for a character that is no digit of the base: '8' in base 8, or 'a' in base 10. In
// base 16 both cases work, so 'c' and 'C' give 12.
int32_t char_to_number(char character, int32_t base) {
  if (character >= '0' && character <= '9') {
    const int32_t digit = character - '0';
    if (base == 8) return digit < 8 ? digit : -1;
    return digit;
  }
  if (base == 16) {
    if (character >= 'a' && character <= 'f') return character - 'a' + 10;
    if (character >= 'A' && character <= 'F') return character - 'A' + 10;
  }
  return -1;
}
