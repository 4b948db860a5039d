/*
 * Reaches on-chip memory one 32-bit word at a time through command, data and status registers. A
 * write stores its data and then the command; a read issues the command, waits for the done bit
 * and fetches the data. Both build the command in command_word, which checks the address before a
 * register is touched. memport_enable is a separate step that neither of them takes.
 */
#include "chip/MemPort.hpp"

#include <array>

namespace {

constexpr uint32_t COLUMN_BITS = 32;
constexpr uint32_t ROW_SHIFT = 5;
constexpr uint32_t BANK_SHIFT = 18;
constexpr uint32_t WRITE_BIT = 1u << 30;
constexpr uint32_t DONE_BIT = 1u << 0;

struct PortLayout {
  uint32_t command;
  uint32_t control;
  uint32_t enable_bit;
  uint32_t banks;
};

// Indexed by port number. The data and status registers follow the command register, so
// memport_table derives their addresses.
constexpr std::array<PortLayout, MEMPORT_COUNT> PORTS = {{
    {0x10027074, 0x10027004, 16, 3},
    {0x10037034, 0x10037020, 0, 39},
    {0x10034010, 0x10034020, 4, 32},
    {0x10035018, 0x10035000, 0, 28},
    {0x100180A0, 0x1001800C, 2, 53},
    {0x100213D0, 0x10021000, 24, 30},
    {0x1003169C, 0x100316AC, 12, 51},
    {0x10032848, 0x10032858, 12, 32},
    {0x10004058, 0x10004038, 0, 11},
    {0x10039010, 0x1003907C, 0, 1},
    {0x10003A38, 0x10003A48, 4, 8},
}};

struct Bank {
  uint32_t rows;
  uint32_t width;
};
constexpr Bank PORT0_BANKS[] = {{1088, 72}, {1056, 137}, {512, 137}};
constexpr Bank PORT9_BANKS[] = {{512, 32}};
constexpr Bank PORT10_BANKS[] = {{128, 2}, {128, 11}, {128, 3}, {128, 12}, {2048, 32}, {2048, 32}, {2048, 32}, {2048, 32}};

// N comes from the list while desc.banks comes from PORTS, so the two must agree: 3 for port 0, 1
// for port 9, 8 for port 10. A bank beyond its list would keep 0 rows and be refused.
template <size_t N>
void fill_banks(memport_desc& desc, const Bank (&banks)[N]) {
  for (size_t i = 0; i < N; ++i) {
    desc.rows[i] = banks[i].rows;
    desc.width[i] = banks[i].width;
  }
}

// The command word of a valid access, or none (-3) for an address outside the port.
bool command_word(uint32_t port, uint32_t bank, uint32_t row, uint32_t column, bool write, memport_desc* desc,
                  uint32_t* command) {
  if (port >= MEMPORT_COUNT) return false;
  memport_desc table[MEMPORT_COUNT];
  memport_table(table);
  *desc = table[port];
  // The width test also keeps the unsigned subtraction below from wrapping at 0.
  if (bank >= desc->banks || row >= desc->rows[bank] || desc->width[bank] == 0) return false;
  // The last column holds the row's top bit: 137 bits give 136 / 32 = 4, so columns 0 to 4.
  if (column > (desc->width[bank] - 1) / COLUMN_BITS) return false;
  *command = column | (row << ROW_SHIFT) | (bank << BANK_SHIFT) | (write ? WRITE_BIT : 0);
  // A write to bank 1, row 3, column 2 gives 0x40000000 | 0x40000 | 0x60 | 2 = 0x40040062.
  return true;
}

int32_t wait_done(zelio_handle dev, const memport_desc& desc, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if ((zelio_reg_read(dev, desc.status) & DONE_BIT) != 0) return SYSAPI_OK;
  }
  // This last value is not tested, so done showing up here still counts as a time-out. With a
  // count of 0 it is the one read made.
  zelio_reg_read(dev, desc.status);
  return SYSAPI_TIMEOUT;
}

}  // namespace

void memport_table(memport_desc* table11) {
  for (uint32_t port = 0; port < MEMPORT_COUNT; ++port) {
    memport_desc& desc = table11[port];
    desc = memport_desc{};
    desc.command = PORTS[port].command;
    desc.write_data = desc.command + 4;
    desc.status = desc.command + 8;
    desc.read_data = desc.command + 12;
    desc.control = PORTS[port].control;
    desc.enable_bit = PORTS[port].enable_bit;
    desc.banks = PORTS[port].banks;
  }
  fill_banks(table11[0], PORT0_BANKS);
  fill_banks(table11[9], PORT9_BANKS);
  fill_banks(table11[10], PORT10_BANKS);
}

int32_t memport_enable(zelio_handle dev, uint32_t port) {
  if (port >= MEMPORT_COUNT) return SYSAPI_BAD_ARG;
  const PortLayout& layout = PORTS[port];
  zelio_reg_write(dev, layout.control, zelio_reg_read(dev, layout.control) | (1u << layout.enable_bit));
  return SYSAPI_OK;
}

int32_t memport_write(zelio_handle dev, uint32_t port, uint32_t bank, uint32_t row, uint32_t column,
                      const uint32_t* word, int32_t count) {
  memport_desc desc;
  uint32_t command = 0;
  if (!command_word(port, bank, row, column, true, &desc, &command)) return SYSAPI_BAD_ARG;
  // The data must be in place before the command word starts the access.
  zelio_reg_write(dev, desc.write_data, *word);
  zelio_reg_write(dev, desc.command, command);
  return wait_done(dev, desc, count);
}

int32_t memport_read(zelio_handle dev, uint32_t* word, uint32_t port, uint32_t bank, uint32_t row, uint32_t column,
                     int32_t count) {
  memport_desc desc;
  uint32_t command = 0;
  if (!command_word(port, bank, row, column, false, &desc, &command)) return SYSAPI_BAD_ARG;
  zelio_reg_write(dev, desc.command, command);
  const int32_t rc = wait_done(dev, desc, count);
  // On a time-out the caller's word stays untouched.
  if (rc != SYSAPI_OK) return rc;
  *word = zelio_reg_read(dev, desc.read_data);
  return SYSAPI_OK;
}
