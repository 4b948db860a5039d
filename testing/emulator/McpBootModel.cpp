/*
 * Plays the firmware's part in the boot handshake. A start of MCP0 consumes the host's waiting
 * message, and the answer is posted at once or delayed until the host has polled the count
 * register often enough. A stop in between cancels the pending answer.
 */
#include "McpBootModel.hpp"

#include "ChipMap.hpp"

namespace tvx::wox::emulator {

McpBootModel::McpBootModel(EmulatedChip& chip, ProcModel& proc, MailboxModel& mailboxes)
    : chip_(chip), proc_(proc), mailboxes_(mailboxes) {
  proc.on_started([this](uint32_t proc_id, uint64_t start) { on_start(proc_id, start); });
  // Held or stalled before it answered, it never does.
  proc.on_stopped([this](uint32_t proc_id) {
    if (proc_id == map::proc::MCP0) replying_ = false;
  });
  const uint64_t count = map::ipcu::reg(map::ipcu::COUNT, map::ipcu::BOOT_FROM_MCP);
  chip.on_read(count, [this](uint64_t, uint32_t value) {
    if (!replying_) return value;
    // With two looks set, two reads return the old count; the third posts the answer and returns
    // the new one.
    if (looks_left_ > 0) {
      --looks_left_;
      return value;
    }
    reply();
    return static_cast<uint32_t>(mailboxes_.words(map::ipcu::BOOT_FROM_MCP).size());
  });
}

void McpBootModel::on_start(uint32_t proc_id, uint64_t start_address) {
  if (proc_id != map::proc::MCP0) return;
  // Started anywhere but at its image, or with none written, MCP0 runs no
  // firmware and never answers.
  if (start_address != map::memory::MCP_IMAGE || !proc_.runs_firmware(proc_id)) {
    ++wrong_starts_;
    return;
  }
  const auto waiting = mailboxes_.words(map::ipcu::BOOT_TO_MCP);
  // Checked before taking, so any other message stays in the mailbox.
  if (waiting.size() < 2 || waiting[0] != 1 || waiting[1] != 0) return;
  mailboxes_.take(map::ipcu::BOOT_TO_MCP, 2);
  replying_ = false;
  // A silent firmware has still consumed the message.
  if (silent_) return;
  looks_left_ = reply_looks_;
  if (looks_left_ == 0) {
    reply();
    return;
  }
  replying_ = true;
}

void McpBootModel::reply() {
  // Cleared before the hooks run, so one that reads the count cannot trigger a second answer.
  replying_ = false;
  mailboxes_.post(map::ipcu::BOOT_FROM_MCP, {uint32_t{error_.load()} << 8, version_.load()});
  ++answered_;
  for (const auto& hook : answered_hooks_) hook();
}

void McpBootModel::on_answered(std::function<void()> hook) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  answered_hooks_.push_back(std::move(hook));
}

}  // namespace tvx::wox::emulator
