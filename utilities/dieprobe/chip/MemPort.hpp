#pragma once
// Eleven memory ports that reach on-chip memory arrays word by word by bank,
// row and 32-bit column. Ports 0, 9 and 10 carry their banks' rows and
// widths; for ports 1 to 8 only the bank counts are known, their banks have
// no rows, so every access to them is refused. Codes: 0 done, -2 the access
// did not finish, -3 a bad port, bank, row or column (no register touched).
#include <cstdint>

#include "sysapi/SysapiCommon.hpp"

inline constexpr uint32_t MEMPORT_COUNT = 11;
inline constexpr uint32_t MEMPORT_MAX_BANKS = 70;

struct memport_desc {
  uint32_t command;     // command word: column bits 0-4, row 5-17, bank 18-26, bit 30 write
  uint32_t write_data;  // command + 4
  uint32_t status;      // command + 8: bit 0 done
  uint32_t read_data;   // command + 12
  uint32_t control;
  uint32_t enable_bit;
  uint32_t banks;
  uint32_t rows[MEMPORT_MAX_BANKS];
  uint32_t width[MEMPORT_MAX_BANKS];  // bits of a row
};

void memport_table(memport_desc* table11);
int32_t memport_enable(zelio_handle dev, uint32_t port);
int32_t memport_write(zelio_handle dev, uint32_t port, uint32_t bank, uint32_t row, uint32_t column,
                      const uint32_t* word, int32_t count);
int32_t memport_read(zelio_handle dev, uint32_t* word, uint32_t port, uint32_t bank, uint32_t row, uint32_t column,
                     int32_t count);
