/*
 * Pokes filler images into chip memory and then starts VPU0, MCP0 and the NNPs one after another,
 * each through the same register sequence. Every image is in place before the first processor is
 * released. Bit changes go through write32 one at a time, so whatever watches the bus sees the
 * steps in their order.
 */
#include "CoreBoot.hpp"

#include <array>

#include "ChipMap.hpp"

namespace tvx::wox::emulator {

namespace {

namespace car = map::car;
namespace proc = map::proc;
namespace memory = map::memory;

void set_bits(Zel2Chip& chip, uint64_t addr, uint32_t bits, bool on) {
  // Peeking the old value keeps the other bits and leaves the write as the step's one bus access.
  const uint32_t value = chip.peek(addr);
  chip.write32(addr, on ? value | bits : value & ~bits);
}

void put_image(Zel2Chip& chip, uint64_t addr) {
  std::array<uint8_t, 64> image{};
  // The index stays below 64, so no byte comes out 0 and the image differs from unwritten memory.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(0xA5 ^ i);
  chip.poke_memory(addr, image.data(), image.size());
}

}  // namespace

void start_core(Zel2Chip& chip, uint32_t id, uint64_t start_address) {
  const auto& p = proc::PROCS.at(id);
  const uint32_t domain = 1u << p.domain;
  const auto each_bit = [&](bool on, const auto& words) {
    // Reset bit 37, for example, is bit 5 of words[1].
    for (uint32_t bit : p.reset_bits) set_bits(chip, words[bit / 32], 1u << (bit % 32), on);
  };
  // Held, stalled, its start address latched, released, let run.
  each_bit(true, car::RESET);
  each_bit(false, car::CLOCK_ENABLE);
  set_bits(chip, car::DOMAIN_GATE, domain, true);
  set_bits(chip, car::DOMAIN_HOLD, domain, true);
  set_bits(chip, p.control, 1u << proc::RUN_STALL_BIT, true);
  chip.write32(p.start_address, static_cast<uint32_t>(start_address));
  // An NNP takes just the low word; other kinds take the high word in the next register.
  if (p.kind != proc::Kind::nnp) chip.write32(p.start_address + 4, static_cast<uint32_t>(start_address >> 32));
  set_bits(chip, p.control, 1u << proc::START_LOAD_BIT, true);
  set_bits(chip, car::DOMAIN_HOLD, domain, false);
  set_bits(chip, car::DOMAIN_GATE, domain, false);
  each_bit(true, car::CLOCK_ENABLE);
  each_bit(false, car::RESET);
  set_bits(chip, p.control, 1u << proc::RUN_STALL_BIT, false);
}

void boot_cores(Zel2Chip& chip) {
  put_image(chip, memory::MCP_IMAGE);
  put_image(chip, memory::VPU_IMAGE);
  for (uint32_t n = 0; n <= proc::LAST_NNP - proc::FIRST_NNP; ++n) {
    const uint64_t local = memory::NNP_LOCAL + n * memory::NNP_LOCAL_SIZE;
    put_image(chip, local + memory::NNP_IRAM_LOCAL);
    put_image(chip, local + memory::NNP_DRAM_LOCAL);
  }
  start_core(chip, proc::VPU0, memory::VPU_IMAGE);
  start_core(chip, proc::MCP0, memory::MCP_IMAGE);
  for (uint32_t id = proc::FIRST_NNP; id <= proc::LAST_NNP; ++id) start_core(chip, id, 0);
}

}  // namespace tvx::wox::emulator
