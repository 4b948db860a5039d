#pragma once
// MCP0's side of the boot handshake: when MCP0 starts running at the start
// address of its image (0x83800000), with its image in memory, while the
// host's message (1, 0) waits in mailbox 16, its firmware takes the message
// and answers in mailbox 0 with two words: word 0 with the error code in
// byte 1, word 1 with its version (major in bits 31..16, minor 15..8, patch
// 7..0). The answer shows after the host has looked at mailbox 0's count
// the given number of times (none by default).
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "MailboxModel.hpp"
#include "ProcModel.hpp"

namespace tvx::wox::emulator {

class McpBootModel {
 public:
  static constexpr uint32_t DEFAULT_VERSION = 0x00030201;  // 3.2.1

  McpBootModel(EmulatedChip& chip, ProcModel& proc, MailboxModel& mailboxes);

  // Knobs: the firmware never answers; the error code it reports; its version.
  void set_silent(bool silent) { silent_ = silent; }
  void set_error(uint8_t code) { error_ = code; }
  void set_version(uint32_t version) { version_ = version; }
  // Reads of mailbox 0's count that still see no answer after a start.
  void set_reply_looks(uint32_t looks) { reply_looks_ = looks; }
  // Runs under the chip's lock when MCP0's answer enters mailbox 0.
  void on_answered(std::function<void()> hook);
  // Handshakes answered since construction.
  uint32_t answered() const { return answered_; }
  // Starts of MCP0 that found no firmware: at another address than its
  // image's, or with no image there.
  uint32_t wrong_starts() const { return wrong_starts_; }

 private:
  void on_start(uint32_t proc_id, uint64_t start_address);
  void reply();

  EmulatedChip& chip_;
  ProcModel& proc_;
  MailboxModel& mailboxes_;
  std::atomic<uint32_t> reply_looks_{0};
  // Guarded by the chip's lock (the start hook and the count read run under it).
  bool replying_ = false;
  uint32_t looks_left_ = 0;
  std::vector<std::function<void()>> answered_hooks_;
  std::atomic<bool> silent_{false};
  std::atomic<uint8_t> error_{0};
  std::atomic<uint32_t> version_{DEFAULT_VERSION};
  std::atomic<uint32_t> answered_{0};
  std::atomic<uint32_t> wrong_starts_{0};
};

}  // namespace tvx::wox::emulator
