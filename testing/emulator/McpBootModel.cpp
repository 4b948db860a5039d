#include "McpBootModel.hpp"

#include "ChipMap.hpp"

namespace tvx::wox::emulator {

McpBootModel::McpBootModel(ProcModel& proc, MailboxModel& mailboxes) : mailboxes_(mailboxes) {
  proc.on_started([this](uint32_t proc_id, uint64_t start) { on_start(proc_id, start); });
}

void McpBootModel::on_start(uint32_t proc_id, uint64_t start_address) {
  if (proc_id != map::proc::MCP0) return;
  // Started anywhere but at its image, MCP0 runs no firmware and never answers.
  if (start_address != map::memory::MCP_IMAGE) {
    ++wrong_starts_;
    return;
  }
  const auto waiting = mailboxes_.words(map::ipcu::BOOT_TO_MCP);
  if (waiting.size() < 2 || waiting[0] != 1 || waiting[1] != 0) return;
  mailboxes_.take(map::ipcu::BOOT_TO_MCP, 2);
  if (silent_) return;
  mailboxes_.post(map::ipcu::BOOT_FROM_MCP, {uint32_t{error_.load()} << 8, version_.load()});
  ++answered_;
}

}  // namespace tvx::wox::emulator
