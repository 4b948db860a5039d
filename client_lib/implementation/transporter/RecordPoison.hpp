#pragma once
// Marks memory kept for reuse as not to be touched, where AddressSanitizer
// is on; nothing otherwise.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ZEL_RECORD_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define ZEL_RECORD_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define ZEL_RECORD_POISON(address, size) ((void)(address), (void)(size))
#define ZEL_RECORD_UNPOISON(address, size) ((void)(address), (void)(size))
#endif
