#pragma once
// Hardware semaphores: four banks of 32, granted through interrupt groups
// 24..27, the process-wide software grant flags, and the console print that
// chip-side software runs under a semaphore. 0 or -3 unless noted.
#include <cstdint>
#include <string>

#include "sysapi/SysapiCommon.hpp"

int32_t sem_request(zelio_handle dev, uint32_t bank, uint32_t sem);  // bank 0..3, sem 0..31
int32_t sem_release(zelio_handle dev, uint32_t bank, uint32_t sem);
int32_t sem_get_grant(zelio_handle dev, uint32_t bank, uint32_t sem, uint32_t* out);
int32_t sem_clear_grant(zelio_handle dev, uint32_t bank, uint32_t sem);
int32_t sem_intr_enable(zelio_handle dev, uint32_t bank, uint32_t sem);
int32_t sem_intr_disable(zelio_handle dev, uint32_t bank, uint32_t sem);

// Software grant flags, no chip access; a bank above 3 or a semaphore above
// 31 is ignored (and is never granted).
void sem_mark_granted(uint32_t bank, uint32_t sem);
void sem_unmark_granted(uint32_t bank, uint32_t sem);
int32_t sem_is_granted(uint32_t bank, uint32_t sem);  // 1 or 0

// "PROC" + the processor number + ": ".
std::string proc_console_prefix(uint32_t proc);
// Chip-side software: prints under semaphore (bank, proc). The first waits for
// the grant interrupt's handler to set the flag, the second polls the grant
// bit; both give up with -2 once the wait ceiling passes (semaphore released).
int32_t proc_console_print(zelio_handle dev, uint32_t bank, uint32_t proc, const char* text);
int32_t proc_console_print_polled(zelio_handle dev, uint32_t bank, uint32_t proc, const char* text);
