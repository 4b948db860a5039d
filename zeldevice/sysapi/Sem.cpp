/*
 * Requests, releases and tracks hardware semaphores, and prints console text while holding one. A
 * grant can be seen in two places: the status bit of the bank's interrupt group on the chip, and a
 * flag in the process-wide array here. The print requests semaphore (bank, proc), waits until the
 * flag is set by a handler or by its own polling, writes the characters, then releases the
 * semaphore and drops the flag for the next round.
 */
#include "sysapi/Sem.hpp"

#include <array>
#include <atomic>

#include "io/ZelioTiming.hpp"
#include "sysapi/IntrRegisters.hpp"

using namespace tvx::wox::zeldevice::sysapi;
namespace regs = tvx::wox::zeldevice::sysapi::intr;

namespace {

// The processor id doubles as the semaphore number within the bank, so ids 0..11 use semaphores
// 0..11.
constexpr uint32_t MAX_CONSOLE_PROC = 11;
// The processors' own console store: MCPs and VPUs, and the NNPs.
constexpr uint64_t CONSOLE_WIDE = 0x40FFFFFF00ull;
constexpr uint64_t CONSOLE_NARROW = 0xFFFFFF00ull;

// One flag per semaphore, at bank * 32 + sem: bank 2, semaphore 5 is entry 69. The index holds no
// device, so all handles share the flags; they are atomic because a handler may set one while a
// print waits on it.
std::array<std::atomic<bool>, regs::NUM_SEM_BANKS * regs::SEMS_PER_BANK> grant_flags{};

bool bad(uint32_t bank, uint32_t sem) { return bank >= regs::NUM_SEM_BANKS || sem >= regs::SEMS_PER_BANK; }

// Bank 1 is granted through group 25.
uint32_t grant_group(uint32_t bank) { return regs::SEM_GRANT_GROUP + bank; }

int32_t write_one(zelio_handle dev, uint32_t bank, uint32_t sem, uint32_t reg) {
  if (bad(bank, sem)) return SYSAPI_BAD_ARG;
  zelio_reg_write(dev, reg, 1);
  return SYSAPI_OK;
}

// Changes one bit by read and write back, which keeps the enables of the bank's other semaphores.
int32_t change_grant_enable(zelio_handle dev, uint32_t bank, uint32_t sem, uint32_t on) {
  if (bad(bank, sem)) return SYSAPI_BAD_ARG;
  write_bit(dev, regs::group_enable(grant_group(bank)), sem, on);
  return SYSAPI_OK;
}

enum class GrantWait { handler_flag, polled };

int32_t console_print(zelio_handle dev, uint32_t bank, uint32_t proc, const char* text, GrantWait wait) {
  if (bank >= regs::NUM_SEM_BANKS || proc > MAX_CONSOLE_PROC) return SYSAPI_BAD_ARG;
  // The result can be ignored, since the check above already limits bank and proc to what
  // sem_request accepts.
  sem_request(dev, bank, proc);
  const tvx::wox::zeldevice::io::ZelioDeadline deadline;
  while (sem_is_granted(bank, proc) == 0) {
    if (wait == GrantWait::handler_flag) {
      // The value read is dropped; in this mode the software flag alone ends the wait.
      zelio_reg_read(dev, regs::CONSOLE_WAIT_REG);
    } else {
      uint32_t granted = 0;
      sem_get_grant(dev, bank, proc, &granted);
      if (granted != 0) {
        sem_mark_granted(bank, proc);
        // Without this the status bit could still stand at the next poll and pass for a new grant.
        sem_clear_grant(dev, bank, proc);
        break;
      }
    }
    // Nobody may ever set the flag: the wait ends like every wait without a count.
    if (deadline.passed()) {
      sem_release(dev, bank, proc);
      return SYSAPI_TIMEOUT;
    }
  }
  const bool wide = proc <= 1 || proc >= 10;
  const uint64_t console = wide ? CONSOLE_WIDE : CONSOLE_NARROW;
  // The cast keeps a negative char from being sign-extended into the upper 24 bits of the register
  // value.
  for (char c : proc_console_prefix(proc)) zelio_reg_write(dev, console, static_cast<uint8_t>(c));
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) zelio_reg_write(dev, console, static_cast<uint8_t>(*p));
  // Released after the last character, so that prefix and text stay together among users of the
  // same semaphore. A null text prints the prefix alone.
  sem_release(dev, bank, proc);
  sem_unmark_granted(bank, proc);
  return SYSAPI_OK;
}

}  // namespace

int32_t sem_request(zelio_handle dev, uint32_t bank, uint32_t sem) {
  return write_one(dev, bank, sem, regs::sem_request_reg(bank, sem));
}

int32_t sem_release(zelio_handle dev, uint32_t bank, uint32_t sem) {
  return write_one(dev, bank, sem, regs::sem_release_reg(bank, sem));
}

int32_t sem_get_grant(zelio_handle dev, uint32_t bank, uint32_t sem, uint32_t* out) {
  if (bad(bank, sem)) return SYSAPI_BAD_ARG;
  *out = (zelio_reg_read(dev, regs::group_status(grant_group(bank))) >> sem) & 1u;
  return SYSAPI_OK;
}

int32_t sem_clear_grant(zelio_handle dev, uint32_t bank, uint32_t sem) {
  if (bad(bank, sem)) return SYSAPI_BAD_ARG;
  // Writes this semaphore's bit alone, without a read first: writing the status back would also
  // carry the bits of other standing grants.
  zelio_reg_write(dev, regs::group_status(grant_group(bank)), 1u << sem);
  return SYSAPI_OK;
}

int32_t sem_intr_enable(zelio_handle dev, uint32_t bank, uint32_t sem) { return change_grant_enable(dev, bank, sem, 1); }
int32_t sem_intr_disable(zelio_handle dev, uint32_t bank, uint32_t sem) { return change_grant_enable(dev, bank, sem, 0); }

void sem_mark_granted(uint32_t bank, uint32_t sem) {
  if (!bad(bank, sem)) grant_flags[bank * regs::SEMS_PER_BANK + sem] = true;
}

void sem_unmark_granted(uint32_t bank, uint32_t sem) {
  if (!bad(bank, sem)) grant_flags[bank * regs::SEMS_PER_BANK + sem] = false;
}

int32_t sem_is_granted(uint32_t bank, uint32_t sem) {
  return !bad(bank, sem) && grant_flags[bank * regs::SEMS_PER_BANK + sem] ? 1 : 0;
}

std::string proc_console_prefix(uint32_t proc) { return "PROC" + std::to_string(proc) + ": "; }

int32_t proc_console_print(zelio_handle dev, uint32_t bank, uint32_t proc, const char* text) {
  return console_print(dev, bank, proc, text, GrantWait::handler_flag);
}

int32_t proc_console_print_polled(zelio_handle dev, uint32_t bank, uint32_t proc, const char* text) {
  return console_print(dev, bank, proc, text, GrantWait::polled);
}
