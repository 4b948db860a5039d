#include "McpBootModel.hpp"

#include "sysapi/Ipcu.hpp"
#include "sysapi/Proc.hpp"

namespace tvx::wox::emulator {

McpBootModel::McpBootModel(ProcModel& proc, MailboxModel& mailboxes) : mailboxes_(mailboxes) {
  proc.on_started([this](uint32_t proc_id, uint64_t) { on_start(proc_id); });
}

void McpBootModel::on_start(uint32_t proc_id) {
  if (proc_id != PROC_ID_MCP0) return;
  const auto waiting = mailboxes_.words(IPCU_BOOT_TO_MCP);
  if (waiting.size() < 2 || waiting[0] != 1 || waiting[1] != 0) return;
  mailboxes_.take(IPCU_BOOT_TO_MCP, 2);
  if (silent_) return;
  mailboxes_.post(IPCU_BOOT_FROM_MCP, {uint32_t{error_.load()} << 8, version_.load()});
  ++answered_;
}

}  // namespace tvx::wox::emulator
