#pragma once
// The monitoring views of SampleModelrun over the exported interface of
// libzelclient: each prints to standard output (the state view's failure to
// standard error); the continuous ones loop until their flag is cleared.
#include <atomic>
#include <cstdint>
#include <string>

#include "zelclient.h"

namespace tvx::wox::samples {

// A byte count as "1.000 GB", "1.500 MB", "2.000 KB" or "512 B".
std::string format_size(uint64_t bytes);

// The sample's own name of an endpoint state, "Unknown State" beyond 8.
const char* state_name(int state);

void print_device_info(const zt_endpoint& endpoint);
void print_dram_info(zt_session* session, zt_endpoint* endpoint);
void print_temperature(zt_session* session, zt_endpoint* endpoint);
void print_state(zt_session* session, zt_endpoint* endpoint);

// Loops while `running` is set; each pass sleeps `period_ms`.
void temperature_loop(zt_session* session, zt_endpoint* endpoint, int period_ms, const std::atomic<bool>& running);
void dram_loop(zt_session* session, zt_endpoint* list, int count, int period_ms, const std::atomic<bool>& running);

// Samples the endpoint's busyness as fast as the calls return and reports
// the busy share of the last second once a second; `calls`, when given,
// counts the busyness calls made.
void utilization_monitor(zt_session* session, zt_endpoint* endpoint, const std::atomic<bool>& running,
                         std::atomic<uint64_t>* calls = nullptr);

}  // namespace tvx::wox::samples
