/*
 * Drives the 32 mailboxes by reading and writing their registers through the device handle.
 * Sending and receiving compare the live count, and for a send the live depth, with the request
 * before touching the data register, so a refused call moves no word. The raw word calls skip that
 * comparison and suit a caller that has already waited for the right count. Nothing is cached
 * here: base, depth and count live in the device, and a new depth counts from the next send.
 */
#include "sysapi/Ipcu.hpp"

#include <algorithm>

#include "sysapi/IntrRegisters.hpp"

using namespace tvx::wox::zeldevice::sysapi;
namespace regs = tvx::wox::zeldevice::sysapi::intr;

namespace {

bool bad_mailbox(uint32_t m) { return m >= regs::NUM_MAILBOXES; }
// Each array holds one 32-bit register per mailbox: the count of mailbox 16 is at 0x1000724C + 4 x
// 16 = 0x1000728C.
uint32_t reg(uint32_t array, uint32_t m) { return regs::mailbox_reg(array, m); }

uint32_t count_of(zelio_handle dev, uint32_t m) { return zelio_reg_read(dev, reg(regs::MAILBOX_COUNT, m)); }

// The address stays the same for all n words; the FIFO behind it moves on, not the loop. Callers
// check mailbox and n first.
void write_port(zelio_handle dev, uint32_t m, uint32_t n, const uint32_t* words) {
  for (uint32_t i = 0; i < n; ++i) zelio_reg_write(dev, reg(regs::MAILBOX_DATA, m), words[i]);
}

void read_port(zelio_handle dev, uint32_t m, uint32_t n, uint32_t* out) {
  for (uint32_t i = 0; i < n; ++i) out[i] = zelio_reg_read(dev, reg(regs::MAILBOX_DATA, m));
}

// On a bad index `out` keeps its old value, so a caller must look at the result before using it.
int32_t get_reg(zelio_handle dev, uint32_t array, uint32_t m, uint32_t* out) {
  if (bad_mailbox(m)) return SYSAPI_BAD_ARG;
  *out = zelio_reg_read(dev, reg(array, m));
  return SYSAPI_OK;
}

}  // namespace

// Base and depth together lay the mailboxes end to end: mailbox 5 gets base 20 and depth 4, and
// mailbox 6 starts at 24.
int32_t ipcu_init_all(zelio_handle dev) {
  for (uint32_t m = 0; m < regs::NUM_MAILBOXES; ++m) {
    zelio_reg_write(dev, reg(regs::MAILBOX_BASE, m), regs::MAILBOX_INIT_DEPTH * m);
    zelio_reg_write(dev, reg(regs::MAILBOX_DEPTH, m), regs::MAILBOX_INIT_DEPTH);
    zelio_reg_write(dev, reg(regs::MAILBOX_ATTR1, m), regs::MAILBOX_INIT_ATTR1);
    zelio_reg_write(dev, reg(regs::MAILBOX_ATTR2, m), regs::MAILBOX_INIT_ATTR2);
  }
  return SYSAPI_OK;
}

int32_t ipcu_get_fifo_count(zelio_handle dev, uint32_t mailbox, uint32_t* out) {
  return get_reg(dev, regs::MAILBOX_COUNT, mailbox, out);
}

// All n words go in or none do: with depth 4 and count 3, space is 1, so n = 2 fails before the
// first write.
int32_t ipcu_send(zelio_handle dev, uint32_t mailbox, uint32_t n, const uint32_t* words) {
  if (bad_mailbox(mailbox)) return SYSAPI_BAD_ARG;
  const uint32_t depth = zelio_reg_read(dev, reg(regs::MAILBOX_DEPTH, mailbox));
  const uint32_t count = count_of(dev, mailbox);
  // Compared before subtracting: a count above the depth must not wrap into space.
  if (count > depth || depth - count < n) return SYSAPI_FAIL;
  write_port(dev, mailbox, n, words);
  return SYSAPI_OK;
}

int32_t ipcu_receive(zelio_handle dev, uint32_t mailbox, uint32_t n, uint32_t* out) {
  if (bad_mailbox(mailbox)) return SYSAPI_BAD_ARG;
  // Too few words leave both the FIFO and `out` as they were, so the call can be repeated later.
  if (count_of(dev, mailbox) < n) return SYSAPI_FAIL;
  read_port(dev, mailbox, n, out);
  return SYSAPI_OK;
}

int32_t ipcu_write_words(zelio_handle dev, uint32_t mailbox, uint32_t n, const uint32_t* words) {
  if (bad_mailbox(mailbox) || n > regs::MAILBOX_PORT_WORDS_MAX) return SYSAPI_BAD_ARG;
  write_port(dev, mailbox, n, words);
  return SYSAPI_OK;
}

int32_t ipcu_read_words(zelio_handle dev, uint32_t mailbox, uint32_t n, uint32_t* out) {
  if (bad_mailbox(mailbox) || n > regs::MAILBOX_PORT_WORDS_MAX) return SYSAPI_BAD_ARG;
  read_port(dev, mailbox, n, out);
  return SYSAPI_OK;
}

// There is no delay between reads, so `tries` bounds bus reads rather than time; with 0 tries the
// result is a timeout without a read.
int32_t ipcu_wait_fifo_count(zelio_handle dev, uint32_t mailbox, uint32_t value, uint32_t tries) {
  if (bad_mailbox(mailbox)) return SYSAPI_BAD_ARG;
  for (uint32_t i = 0; i < tries; ++i) {
    if (count_of(dev, mailbox) == value) return SYSAPI_OK;
  }
  return SYSAPI_TIMEOUT;
}

int32_t ipcu_drain(zelio_handle dev, uint32_t mailbox) {
  if (bad_mailbox(mailbox)) return SYSAPI_BAD_ARG;
  // A mailbox holds at most its depth, 64 words; a larger count is no count
  // (a function off the bus reads all ones): drain what one can hold and
  // say so.
  const uint32_t read_count = count_of(dev, mailbox);
  const uint32_t count = std::min(read_count, regs::MAILBOX_DEPTH_MAX);
  // Going through ipcu_receive reads the count again before each word, so a mailbox that empties
  // early is not read past its end.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t dropped = 0;
    ipcu_receive(dev, mailbox, 1, &dropped);
  }
  return read_count > regs::MAILBOX_DEPTH_MAX ? SYSAPI_FAIL : SYSAPI_OK;
}

int32_t ipcu_drain_all(zelio_handle dev) {
  // Goes on to the next mailbox whatever the last drain returned; a caller needing the result for
  // one mailbox uses ipcu_drain.
  for (uint32_t m = 0; m < regs::NUM_MAILBOXES; ++m) ipcu_drain(dev, m);
  return SYSAPI_OK;
}

int32_t ipcu_get_base(zelio_handle dev, uint32_t mailbox, uint32_t* out) { return get_reg(dev, regs::MAILBOX_BASE, mailbox, out); }

int32_t ipcu_set_base(zelio_handle dev, uint32_t mailbox, uint32_t value) {
  zelio_reg_write(dev, reg(regs::MAILBOX_BASE, mailbox), value);
  return SYSAPI_OK;
}

int32_t ipcu_get_depth(zelio_handle dev, uint32_t mailbox, uint32_t* out) { return get_reg(dev, regs::MAILBOX_DEPTH, mailbox, out); }

int32_t ipcu_read_depth(zelio_handle dev, uint32_t mailbox, uint32_t* record) {
  return ipcu_get_depth(dev, mailbox, record);
}

int32_t ipcu_set_depth(zelio_handle dev, uint32_t mailbox, uint32_t value) {
  if (bad_mailbox(mailbox) || value > regs::MAILBOX_DEPTH_MAX) return SYSAPI_BAD_ARG;
  zelio_reg_write(dev, reg(regs::MAILBOX_DEPTH, mailbox), value);
  return SYSAPI_OK;
}

int32_t ipcu_set_attr1(zelio_handle dev, uint32_t mailbox, uint32_t value) {
  zelio_reg_write(dev, reg(regs::MAILBOX_ATTR1, mailbox), value);
  return SYSAPI_OK;
}

int32_t ipcu_set_attr2(zelio_handle dev, uint32_t mailbox, uint32_t value) {
  zelio_reg_write(dev, reg(regs::MAILBOX_ATTR2, mailbox), value);
  return SYSAPI_OK;
}
