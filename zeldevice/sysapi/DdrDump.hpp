#pragma once
// PI and PHY text dumps, the combined dumps of all three DDR blocks,
// snapshots of the blocks into device memory and the PHY observation reads
// made at fixed points of a bring-up.
#include <cstdint>

#include "sysapi/SysapiCommon.hpp"

// One text file per dump in the layer's dump directory, "PI <n>=0x<v>" or
// "PHY <n>=0x<v>" per register: "pi_log_<parity>_<sequence>",
// "pi_log_<tag>_<parity>_<sequence>" and the same with "phy_log". Each kind has
// its own process-wide counter, advanced only by a dump whose file was created;
// the tag is cleaned as for the controller dumps. Each gives 0.
int32_t ddr_pi_dump(zelio_handle dev);
int32_t ddr_pi_dump_named(zelio_handle dev, const char* tag);
int32_t ddr_phy_dump(zelio_handle dev);
int32_t ddr_phy_dump_named(zelio_handle dev, const char* tag);
// Every dump sequence (PI, PHY and the controller's) starts at 0 again.
void ddr_dump_restart_counters();
// CTL, PI and PHY dumped with PHY register copy 0 selected, then with copy 1;
// the selector is left at copy 1 with bit 8 set.
int32_t ddr_dump_all(zelio_handle dev);
int32_t ddr_dump_all_named(zelio_handle dev, const char* tag);

// Copy a block to consecutive device words from *address and advance it past them
// (PI 2256 bytes, PHY 10852); ddr_save_all puts CTL, PI and PHY back to back.
int32_t ddr_pi_save(zelio_handle dev, uint64_t* address);
int32_t ddr_phy_save(zelio_handle dev, uint64_t* address);
int32_t ddr_save_all(zelio_handle dev, uint64_t* address);

// Observation reads: the values are read and dropped (the reads themselves are
// what a bus analyser or the access log shows). Each gives 0.
int32_t ddr_obs_phy2627(zelio_handle dev);
int32_t ddr_obs_phy2571(zelio_handle dev);
int32_t ddr_obs_phy2572(zelio_handle dev);
int32_t ddr_obs_phy2070(zelio_handle dev);
int32_t ddr_obs_phy2071(zelio_handle dev);
int32_t ddr_obs_phy2066(zelio_handle dev);
int32_t ddr_obs_phy2089(zelio_handle dev);
int32_t ddr_obs_phy2345(zelio_handle dev);
int32_t ddr_obs_phy2675(zelio_handle dev);
// Member 0..DDR_OBS_SLICE_MEMBERS-1 reads its register in data slices 0 to 7; -3 for another member.
inline constexpr uint32_t DDR_OBS_SLICE_MEMBERS = 11;
int32_t ddr_obs_slice(zelio_handle dev, uint32_t member);
int32_t ddr_obs_slices_all(zelio_handle dev);
