#pragma once
// The streaming engine's command hand-over as the device object library uses
// it. The engine takes a descriptor once its last word has reached a stream's
// push port, and its per-context base addresses through the base registers
// that an inference programs; these calls therefore check their arguments
// and access nothing. 0, or -3 for a queue id above 63.
#include <cstdint>

#include "io/ZelioBridge.hpp"

int32_t tse_set_base_address(zelio_handle dev, uint32_t low, uint32_t high);
int32_t tse_set_param(zelio_handle dev, uint32_t value);
int32_t tse_config_queue(zelio_handle dev, uint32_t queue, const uint8_t* desc, uint32_t desc_qid);
int32_t tse_submit(zelio_handle dev, uint32_t qid, uint32_t pkid, uint32_t cmdid, int32_t last);
