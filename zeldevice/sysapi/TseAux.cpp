/*
 * Each operation becomes a few 32-bit register accesses, with multi-register values written low
 * half first and single bits changed by rewriting the word that holds them. The log has the
 * longest path: a start call sets base, size and control bits before the control word, and collect
 * or save later stops the log, polls it idle and copies fixed-size records out of device memory.
 * No state is kept between calls, so the caller passes the same base again when reading back.
 * Callers that change bits of one shared register must not overlap, or one update is lost.
 */
#include "sysapi/TseAux.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "io/ZelioTiming.hpp"
#include "logger/Logger.hpp"
#include "sysapi/TseRegisters.hpp"

using namespace tvx::wox::zeldevice::sysapi;
namespace regs = tvx::wox::zeldevice::sysapi::tse;

namespace {

// Whole records in the largest log size; the division drops a partial one. tse_log_save uses it to
// tell a real count from a bad read.
constexpr uint32_t MAX_LOG_RECORDS = regs::LOG_SIZE_MAX / regs::LOG_RECORD_SIZE;

const std::shared_ptr<tvx::wox::logger::LoggerFacade>& log() {
  static const auto instance = tvx::wox::logger::LoggerFactory::make("tse_aux");
  return instance;
}

// A fixed delay on top of the idle wait, spent even when zero records are asked for.
constexpr int32_t COLLECT_SLEEP_MS = 10000;

// The result says that the write was issued, not that the device acted on it; it lets one-line
// operations return a status.
int32_t put(zelio_handle dev, uint32_t reg, uint32_t value) {
  zelio_reg_write(dev, reg, value);
  return SYSAPI_OK;
}

// Two separate writes: 0x123456789 puts 0x23456789 at reg, then 0x1 at reg + 4. Between them the
// register pair holds the new low half with the old high half.
void write_wide(zelio_handle dev, uint32_t reg, uint64_t value) {
  zelio_reg_write(dev, reg, static_cast<uint32_t>(value));
  zelio_reg_write(dev, reg + 4, static_cast<uint32_t>(value >> 32));
}

// Checked before the write, so a size that is too large leaves the earlier size in the register.
// Zero is accepted.
int32_t set_size(zelio_handle dev, uint32_t size) {
  if (size > regs::LOG_SIZE_MAX) return SYSAPI_BAD_ARG;
  zelio_reg_write(dev, regs::LOG_SIZE, size);
  return SYSAPI_OK;
}

// Stops the log and waits for it to go idle; the checks of collect and save.
int32_t stop_and_wait(zelio_handle dev, uint32_t flag, int32_t count) {
  // The flag is range-checked and has no other effect. Both checks come before the stop, so a bad
  // argument leaves a running log running.
  if (flag > 1 || count < SYSAPI_POLL_NO_LIMIT) return SYSAPI_BAD_ARG;
  // The stop has to precede the poll, which would otherwise wait on a log that is still working.
  // If the poll then fails, the log stays stopped.
  zelio_reg_write(dev, regs::LOG_CONTROL, regs::LOG_STOP_CONTROL);
  return tse_log_wait_idle(dev, count);
}

// One record as raw bytes. Fields are copied out by byte offset, which needs no alignment; an
// offset must leave four bytes before the end of the record.
struct Record {
  uint8_t bytes[regs::LOG_RECORD_SIZE];
  uint32_t word(uint32_t offset) const {
    uint32_t value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
  }
};

// The record offset is computed in 64 bits, so a large index does not wrap. The block is read into
// words for 4-byte alignment and then copied to the byte form.
Record read_record(zelio_handle dev, uint64_t base, uint32_t i) {
  uint32_t words[regs::LOG_RECORD_SIZE / 4] = {};
  zelio_block_read(dev, base + uint64_t{regs::LOG_RECORD_SIZE} * i, words, regs::LOG_RECORD_SIZE);
  Record r;
  std::memcpy(r.bytes, words, sizeof r.bytes);
  return r;
}

// Rewrites one flag bit and keeps the other flags. The enable bit goes into the same write, so
// even clearing a flag turns the entry on; a caller that needs the range in place first must set
// it before any flag.
int32_t window_flag(zelio_handle dev, const regs::WindowTable& table, uint32_t n, uint32_t bit, uint32_t value) {
  const uint32_t reg = table.control(n);
  uint32_t word = zelio_reg_read(dev, reg);
  word = (word & ~(1u << bit)) | ((value & 1u) << bit) | (1u << regs::WINDOW_ENABLE_BIT);
  zelio_reg_write(dev, reg, word);
  return SYSAPI_OK;
}

// An entry is 16 bytes, the first value at 0 and the second at 8. Their order is not compared and
// the entry's control word is not touched.
int32_t set_range(zelio_handle dev, const regs::WindowTable& table, uint32_t n, uint64_t first, uint64_t second) {
  write_wide(dev, table.entry(n), first);
  write_wide(dev, table.entry(n) + 8, second);
  return SYSAPI_OK;
}

// Only the lowest bit of the value counts: 3 acts as 1, and 2 acts as 0.
int32_t control_bit(zelio_handle dev, uint32_t reg, uint32_t bit, uint32_t value) {
  write_bit(dev, reg, bit, value & 1u);
  return SYSAPI_OK;
}

// Five words, then two 64-bit values each read as low then high at one address.
int32_t read_group(zelio_handle dev, uint32_t base, uint32_t* w[5], uint64_t* v0, uint64_t* v1) {
  // The word count must not exceed the five pointers in w.
  for (uint32_t i = 0; i < regs::STATUS_GROUP_WORDS; ++i) *w[i] = zelio_reg_read(dev, base + 4 * i);
  uint64_t* values[2] = {v0, v1};
  for (uint32_t i = 0; i < 2; ++i) {
    const uint32_t reg = base + 4 * (regs::STATUS_GROUP_WORDS + i);
    // These two reads of one register are not redundant: the first yields the low half and the
    // second the high half. Merging, dropping or swapping them would corrupt the value.
    const uint64_t low = zelio_reg_read(dev, reg);
    const uint64_t high = zelio_reg_read(dev, reg);
    *values[i] = low | (high << 32);
  }
  return SYSAPI_OK;
}

int32_t read(zelio_handle dev, uint32_t reg, uint32_t* out) {
  *out = zelio_reg_read(dev, reg);
  return SYSAPI_OK;
}

}  // namespace

// Collect and save do not read this register back, so their base argument must be the address
// given here.
int32_t tse_log_set_base(zelio_handle dev, uint64_t addr) {
  zelio_reg_write(dev, regs::LOG_BASE_LOW, static_cast<uint32_t>(addr));
  zelio_reg_write(dev, regs::LOG_BASE_HIGH, static_cast<uint32_t>(addr >> 32));
  return SYSAPI_OK;
}

int32_t tse_log_set_size(zelio_handle dev, uint32_t size) { return set_size(dev, size); }

// The fields are not masked: 1, 2, 3 gives 0x10203, but a b of 0x1FF would also set the lowest bit
// of a's field.
int32_t tse_log_set_control(zelio_handle dev, uint32_t a, uint32_t b, uint32_t c) {
  return put(dev, regs::LOG_CONTROL, a << 16 | b << 8 | c);
}

// The control word goes last, so that base, size and high bits are in place before it. The steps
// return only 0 or -3, so OR-ing them keeps -3 intact while letting each step run.
int32_t tse_log_start(zelio_handle dev, uint32_t high_bits, uint64_t base, uint32_t size, uint32_t a, uint32_t b,
                      uint32_t c) {
  int32_t result = tse_log_set_base(dev, base);
  result |= set_size(dev, size);
  result |= tse_ctrl_set_high_bits(dev, high_bits);
  result |= tse_log_set_control(dev, a, b, c);
  return result;
}

int32_t tse_log_start_with_flag(zelio_handle dev, uint32_t flag, uint64_t base, uint32_t size, uint32_t a, uint32_t b,
                                uint32_t c) {
  int32_t result = tse_log_set_base(dev, base);
  result |= set_size(dev, size);
  // Any nonzero flag is turned into 1 first, because control_bit looks at the lowest bit alone and
  // would take 2 as 0.
  result |= control_bit(dev, regs::CTRL, regs::CTRL_BIT15, flag != 0 ? 1 : 0);
  result |= tse_log_set_control(dev, a, b, c);
  return result;
}

int32_t tse_log_get_count(zelio_handle dev, uint32_t* out) { return read(dev, regs::LOG_COUNT, out); }

int32_t tse_log_get_aux(zelio_handle dev, uint32_t* out) { return read(dev, regs::LOG_AUX, out); }

// The poll's result is passed on unchanged, so collect and save return it before they read any
// record.
int32_t tse_log_wait_idle(zelio_handle dev, int32_t count) {
  return sysapi_poll_reg(dev, regs::LOG_STATUS, regs::LOG_IDLE_VALUE, regs::LOG_IDLE_MASK, count);
}

int32_t tse_log_collect(zelio_handle dev, uint64_t base, uint32_t records, uint32_t (*table)[2], uint32_t entries,
                        uint32_t flag, int32_t count) {
  const int32_t stopped = stop_and_wait(dev, flag, count);
  if (stopped != SYSAPI_OK) return stopped;
  zelio_sleep_ms(COLLECT_SLEEP_MS);  // lets the last records land in memory
  // The number of records is the caller's and is not compared with LOG_COUNT. Table entries that
  // no record names keep their old contents, so the caller should preset them.
  for (uint32_t i = 0; i < records; ++i) {
    const Record r = read_record(dev, base, i);
    if (r.bytes[regs::LOG_REC_TYPE] != regs::LOG_RECORD_TYPE_VALUE) continue;
    const uint32_t index = r.word(regs::LOG_REC_INDEX);
    // The index comes from the device: it must not write past the caller's table.
    if (index >= entries) {
      log()->warn("log record", i, "index", index, "outside the table of", entries, "entries, skipped");
      continue;
    }
    // When two records carry the same index, the later one wins.
    table[index][0] = r.word(regs::LOG_REC_A);
    table[index][1] = r.word(regs::LOG_REC_B);
  }
  return SYSAPI_OK;
}

int32_t tse_log_save(zelio_handle dev, uint64_t base, const char* path, uint32_t flag, int32_t count) {
  const int32_t stopped = stop_and_wait(dev, flag, count);
  if (stopped != SYSAPI_OK) return stopped;
  // Read after the log is idle, so the count does not grow while the records are copied.
  const uint32_t records = zelio_reg_read(dev, regs::LOG_COUNT);
  // The log's size field describes at most 0xFFFFFF bytes: a larger count is
  // no count (a function off the bus reads all ones).
  if (records > MAX_LOG_RECORDS) {
    log()->error("log record count", records, "beyond the", MAX_LOG_RECORDS, "records a log holds, nothing saved");
    return SYSAPI_FAIL;
  }
  // Opened only after the count is accepted, so a bad count leaves an existing file alone. The
  // mode truncates: a count of zero gives an empty file and success.
  std::FILE* file = std::fopen(path, "w+");
  if (file == nullptr) {
    log()->error("cannot create log file", path, std::strerror(errno));
    return SYSAPI_FAIL;
  }
  bool ok = true;
  // The file is the raw records back to back, with no header. The loop ends at the first failed
  // write, and what was written stays on disk.
  for (uint32_t i = 0; i < records && ok; ++i) {
    const Record r = read_record(dev, base, i);
    ok = std::fwrite(r.bytes, sizeof r.bytes, 1, file) == 1;
  }
  // Closing flushes buffered data, so a full disk may show up only here. It runs after a failed
  // write too, to release the handle.
  if (std::fclose(file) != 0) ok = false;
  if (!ok) {
    log()->error("cannot write log file", path);
    return SYSAPI_FAIL;
  }
  return SYSAPI_OK;
}

int32_t tse_reduce_get_r0(zelio_handle dev, uint32_t* out) { return read(dev, regs::REDUCE_R0, out); }
int32_t tse_reduce_get_r1(zelio_handle dev, uint32_t* out) { return read(dev, regs::REDUCE_R1, out); }
int32_t tse_reduce_get_r2(zelio_handle dev, uint32_t* out) { return read(dev, regs::REDUCE_R2, out); }

// The go bit, both fields and the 16-bit value travel in one write, so the device sees no
// half-filled command. The pointer must be valid, since it is read unconditionally.
int32_t tse_cmd_write(zelio_handle dev, uint32_t b, uint32_t c, const uint16_t* value) {
  return put(dev, regs::CMD, regs::CMD_GO | regs::CMD_B.prep(b) | regs::CMD_C.prep(c) | *value);
}

int32_t tse_cmd_clear(zelio_handle dev) { return put(dev, regs::CMD, 0); }

// The A and B operations differ only in the register table they pass, so a change in a shared
// helper affects both tables.
int32_t tse_window_a_set_range(zelio_handle dev, uint32_t n, uint64_t first, uint64_t second) {
  return set_range(dev, regs::WINDOW_A, n, first, second);
}
int32_t tse_window_b_set_range(zelio_handle dev, uint32_t n, uint64_t first, uint64_t second) {
  return set_range(dev, regs::WINDOW_B, n, first, second);
}
int32_t tse_window_a_set_flag0(zelio_handle dev, uint32_t n, uint32_t v) {
  return window_flag(dev, regs::WINDOW_A, n, 0, v);
}
int32_t tse_window_a_set_flag1(zelio_handle dev, uint32_t n, uint32_t v) {
  return window_flag(dev, regs::WINDOW_A, n, 1, v);
}
int32_t tse_window_a_set_flag2(zelio_handle dev, uint32_t n, uint32_t v) {
  return window_flag(dev, regs::WINDOW_A, n, 2, v);
}
int32_t tse_window_b_set_flag0(zelio_handle dev, uint32_t n, uint32_t v) {
  return window_flag(dev, regs::WINDOW_B, n, 0, v);
}
int32_t tse_window_b_set_flag1(zelio_handle dev, uint32_t n, uint32_t v) {
  return window_flag(dev, regs::WINDOW_B, n, 1, v);
}
int32_t tse_window_b_set_flag2(zelio_handle dev, uint32_t n, uint32_t v) {
  return window_flag(dev, regs::WINDOW_B, n, 2, v);
}

int32_t tse_window_a_enable(zelio_handle dev, uint32_t n) {
  set_bits(dev, regs::WINDOW_A.control(n), 1u << regs::WINDOW_ENABLE_BIT);
  return SYSAPI_OK;
}
int32_t tse_window_b_enable(zelio_handle dev, uint32_t n) {
  set_bits(dev, regs::WINDOW_B.control(n), 1u << regs::WINDOW_ENABLE_BIT);
  return SYSAPI_OK;
}

// These change a table's own control word, not the control word of an entry.
int32_t tse_window_a_ctl_bit0(zelio_handle dev, uint32_t v) { return control_bit(dev, regs::WINDOW_A.ctl, 0, v); }
int32_t tse_window_a_ctl_bit1(zelio_handle dev, uint32_t v) { return control_bit(dev, regs::WINDOW_A.ctl, 1, v); }
int32_t tse_window_b_ctl_bit0(zelio_handle dev, uint32_t v) { return control_bit(dev, regs::WINDOW_B.ctl, 0, v); }
int32_t tse_window_b_ctl_bit1(zelio_handle dev, uint32_t v) { return control_bit(dev, regs::WINDOW_B.ctl, 1, v); }
int32_t tse_window_b_ctl2_bit0(zelio_handle dev, uint32_t v) { return control_bit(dev, regs::WINDOW_B_CTL2, 0, v); }

int32_t tse_status_group_read(zelio_handle dev, uint32_t* w0, uint32_t* w1, uint32_t* w2, uint32_t* w3, uint32_t* w4,
                              uint64_t* v0, uint64_t* v1) {
  uint32_t* words[5] = {w0, w1, w2, w3, w4};
  return read_group(dev, regs::STATUS_GROUP0, words, v0, v1);
}

// Here n = 0 addresses STATUS_GROUP_N itself; the fixed group above has its own base constant.
int32_t tse_status_group_read_n(zelio_handle dev, uint32_t* w0, uint32_t* w1, uint32_t* w2, uint32_t* w3, uint32_t* w4,
                                uint64_t* v0, uint64_t* v1, uint32_t n) {
  uint32_t* words[5] = {w0, w1, w2, w3, w4};
  return read_group(dev, regs::STATUS_GROUP_N + regs::STATUS_GROUP_STRIDE * n, words, v0, v1);
}

// The bit number wraps at 32, so 33 means bit 1. The AND can clear bits but not set them: from
// 0b0110, b = 1 leaves 0b0010 and b = 0 leaves 0.
int32_t tse_mask_keep_bit(zelio_handle dev, uint32_t b, uint32_t c) {
  const uint32_t reg = regs::WORD_2794 + 4 * c;
  zelio_reg_write(dev, reg, zelio_reg_read(dev, reg) & (1u << (b & 31)));
  return SYSAPI_OK;
}

int32_t tse_map_set_entry(zelio_handle dev, uint32_t entry, uint32_t value, uint32_t table) {
  // The indices become a register address, so one out of range would hit a different register.
  if (entry > regs::MAP_MAX_ENTRY || value > regs::MAP_MAX_VALUE || table > regs::MAP_MAX_TABLE) {
    return SYSAPI_BAD_ARG;
  }
  zelio_reg_write(dev, regs::map_entry(table, entry), value);
  return SYSAPI_OK;
}

int32_t tse_map_set_word(zelio_handle dev, uint32_t value, uint32_t table) {
  if (table > regs::MAP_MAX_TABLE) return SYSAPI_BAD_ARG;
  zelio_reg_write(dev, regs::MAP_WORD + 4 * table, value);
  return SYSAPI_OK;
}

int32_t tse_region_set(zelio_handle dev, uint64_t addr, uint32_t size) {
  zelio_reg_write(dev, regs::REGION_LOW, static_cast<uint32_t>(addr));
  zelio_reg_write(dev, regs::REGION_HIGH, static_cast<uint32_t>(addr >> 32));
  // The top address byte shares this word with the size: an address starting with 0xAB puts 0xAB
  // in bits 24..31, although REGION_HIGH already carries it.
  zelio_reg_write(dev, regs::REGION_SIZE, regs::REGION_SIZE_FIELD.prep(size) | static_cast<uint32_t>(addr >> 56) << 24);
  return SYSAPI_OK;
}

int32_t tse_aux_init_27c0(zelio_handle dev) {
  zelio_reg_write(dev, regs::AUX_27C0, 0xFFFFFFFF);
  zelio_reg_write(dev, regs::AUX_27C0 + 4, 0xFFFFFFFF);
  zelio_reg_write(dev, regs::AUX_27C0 + 8, 0x80);
  return SYSAPI_OK;
}

int32_t tse_aux_write_2750(zelio_handle dev, uint32_t value) { return put(dev, regs::AUX_2750, value); }

int32_t tse_aux_set_2580_bit0(zelio_handle dev, uint32_t value) { return control_bit(dev, regs::AUX_2580, 0, value); }
int32_t tse_aux_set_240c_bit0(zelio_handle dev, uint32_t value) { return control_bit(dev, regs::AUX_240C, 0, value); }

// Writes the whole register, unlike the bit0 operations above.
int32_t tse_aux_clear_2414(zelio_handle dev) { return put(dev, regs::AUX_2414, 0); }

int32_t tse_aux_set_2414(zelio_handle dev) { return put(dev, regs::AUX_2414, 1); }

int32_t tse_ctrl_set_field2(zelio_handle dev, uint32_t value) {
  const uint32_t word = regs::CTRL_FIELD2.replace(zelio_reg_read(dev, regs::CTRL), value & 0xF);
  // The field and its written mark change in a single write. Only four bits of the value are used,
  // so 0x1F stores 0xF.
  zelio_reg_write(dev, regs::CTRL, word | 1u << regs::CTRL_FIELD2_WRITTEN_BIT);
  return SYSAPI_OK;
}

int32_t tse_ctrl_write_bit15(zelio_handle dev, uint32_t value) {
  // Every bit of the value is shifted in: bits above 15 change too.
  const uint32_t word = zelio_reg_read(dev, regs::CTRL) & ~(1u << regs::CTRL_BIT15);
  // Only bit 15 was cleared, so higher bits can be set here but not cleared: a value of 3 sets
  // bits 15 and 16.
  zelio_reg_write(dev, regs::CTRL, word | value << regs::CTRL_BIT15);
  return SYSAPI_OK;
}

// Eight bits of the value reach bits 15..22: 0x102 counts as 0x02, which clears bit 15 and sets
// bit 16.
int32_t tse_ctrl_write_bit15_byte(zelio_handle dev, uint32_t value) {
  const uint32_t word = zelio_reg_read(dev, regs::CTRL) & ~(1u << regs::CTRL_BIT15);
  zelio_reg_write(dev, regs::CTRL, word | (value & 0xFFu) << regs::CTRL_BIT15);
  return SYSAPI_OK;
}

int32_t tse_ctrl_set_high_bits(zelio_handle dev, uint32_t value) {
  set_bits(dev, regs::CTRL, value << regs::CTRL_HIGH_SHIFT);
  return SYSAPI_OK;
}
