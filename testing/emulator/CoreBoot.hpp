#pragma once
// For rigs that serve models on a chip no host boots: writes images where
// MCP0, VPU0 and the NNPs find them and starts each processor in the order
// its registers require, over the bus, so that the chip's rules see an
// ordinary boot. MCP0's boot handshake is not part of it.
#include "Zel2Chip.hpp"

namespace tvx::wox::emulator {

void boot_cores(Zel2Chip& chip);
// One processor held, stalled, given its start address, released and let
// run, in that order (the image is the caller's).
void start_core(Zel2Chip& chip, uint32_t proc_id, uint64_t start_address);

}  // namespace tvx::wox::emulator
