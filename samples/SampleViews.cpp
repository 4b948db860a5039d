/*
 * Fetches device, memory, temperature, state and busyness data through the C interface of
 * libzelclient and prints it as plain text. The one-shot views make at most one query and print
 * either the records or the failure; the loops do the same again and again until they see their
 * flag cleared. Where a query hands out records, the same pass gives them back after printing, on
 * the failure path too. The functions keep no state between calls, so session, endpoints and flag
 * come in as arguments. Views run on parallel threads share only the standard streams, where their
 * lines mix.
 */
#include "SampleViews.hpp"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>

namespace tvx::wox::samples {

namespace {

// The remaining time is slept again after an interruption.
void sleep_ms(int period_ms) {
  // nanosleep takes a nanosecond part below one second, hence the split: 1500 ms becomes 1 s and
  // 500000000 ns.
  timespec left{period_ms / 1000, static_cast<long>(period_ms % 1000) * 1000000L};
  // The call writes the unslept rest back into its own input, so signals do not lengthen the
  // pause. An error other than EINTR ends the loop instead of spinning on it.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Callers use only the difference between two of these readings.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The choice of unit works on a float, which holds 24 significant bits, so large counts are
// rounded first: 1073741823 becomes 1073741824.0f and prints as "1.000 GB". Below 1024 the integer
// itself is printed, without decimals.
std::string format_size(uint64_t bytes) {
  const auto n = static_cast<float>(bytes);
  char text[64];
  // The thresholds must be tested from the largest down, since a count of gigabytes passes the
  // smaller ones as well.
  if (n >= 1073741824.0f)
    std::snprintf(text, sizeof text, "%.3f GB", n / 1073741824.0f);
  else if (n >= 1048576.0f)
    std::snprintf(text, sizeof text, "%.3f MB", n / 1048576.0f);
  else if (n >= 1024.0f)
    std::snprintf(text, sizeof text, "%.3f KB", n / 1024.0f);
  else
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  return text;
}

const char* state_name(int state) {
  // The position in the table is the state number, so the order matters: entry 4 is the boosted
  // state.
  static const char* const kNames[] = {
      "ZT_ENDPOINT_STATE_INIT",           "ZT_ENDPOINT_STATE_IDLE",
      "ZT_ENDPOINT_STATE_ACTIVE",         "ZT_ENDPOINT_STATE_ACTIVE_SLOW",
      "ZT_ENDPOINT_STATE_ACTIVE_BOOSTED", "ZT_ENDPOINT_STATE_THERMAL_INACTIVE",
      "ZT_ENDPOINT_STATE_THERMAL_UNKNOWN", "ZT_ENDPOINT_STATE_INACTIVE",
      "ZT_ENDPOINT_STATE_FAULT",
  };
  // The bound 8 is the index of the last name and has to move with the table. The result points to
  // static text that the caller must not free.
  return state >= 0 && state <= 8 ? kNames[state] : "Unknown State";
}

// Makes no query: it prints what the endpoint record already holds. A missing chip or dram part
// gives blanks and zeros rather than dropping the block.
void print_device_info(const zt_endpoint& endpoint) {
  for (int32_t i = 0; i < endpoint.count; ++i) {
    const zt_endpoint_details* details = endpoint.details[i];
    if (details == nullptr) continue;
    const zt_endpoint_dieprobe* chip = details->chip;
    const zt_endpoint_dram_info* dram = details->dram;
    std::printf("\n######################### Zel Device Details ######################### \n");
    std::printf("Chip id                         : %s \n", chip != nullptr && chip->id != nullptr ? chip->id : "");
    std::printf("Chip revision                   : %s \n", chip != nullptr && chip->rev != nullptr ? chip->rev : "");
    std::printf("Vendor id in Hex format         : %x \n", details->vendor_id);
    std::printf("zt chip control processor count : %d \n", chip != nullptr ? static_cast<int>(chip->control_processor_count) : 0);
    std::printf("zt chip neural processor count  : %d \n", chip != nullptr ? static_cast<int>(chip->neural_processor_count) : 0);
    std::printf("zt chip L2 memory size in bytes : %d \n", chip != nullptr ? static_cast<int>(chip->l2_memory_size) : 0);
    std::printf("zt dram vendor name             : %s \n",
                dram != nullptr && dram->vendor_name != nullptr ? dram->vendor_name : "");
  }
  std::printf("\n");
  std::fflush(stdout);
}

void print_dram_info(zt_session* session, zt_endpoint* endpoint) {
  // Starts as null so that the test below and the free at the end have a defined value even if the
  // query stores nothing.
  zt_endpoint_dram_statistics* stats = nullptr;
  int count = 0;
  const zt_status_code status = zt_endpoint_get_dram_statistics(session, endpoint, &stats, &count);
  if (status != ZT_SUCCESS || stats == nullptr) {
    std::printf("Failed to get dram statistics, error:%d \n", static_cast<int>(status));
  } else {
    std::printf("######################### Dram Statistics ######################### \n");
    // Sizes are printed from the first record alone.
    std::printf("ep_total_dram_size               :  %s \n", format_size(stats[0].ep_total_dram_size).c_str());
    std::printf("ep_total_dram_occupancy_size     :  %s \n",
                format_size(stats[0].ep_total_dram_occupancy_size).c_str());
    std::printf("ep_total_free_size_remaining     :  %s \n",
                format_size(stats[0].ep_total_free_size_remaining).c_str());
    std::printf("ep_total_model_occupancy_size    :  %s \n",
                format_size(stats[0].ep_total_model_occupancy_size).c_str());
    std::printf("ep_total_reserved_occupancy_size :  %s \n",
                format_size(stats[0].ep_total_reserved_occupancy_size).c_str());
    std::printf("ep_total_tensor_occupancy_size   :  %s \n",
                format_size(stats[0].ep_total_tensor_occupancy_size).c_str());
    std::printf("\n");
  }
  // Reached after a failed query too, with the pointer as the query left it; a refused free then
  // adds a second message to the first.
  const zt_status_code freed = zt_endpoint_free_dram_statistics(stats);
  if (freed != ZT_SUCCESS) std::printf("Failed to free dram statistics, error:%d \n", static_cast<int>(freed));
  std::fflush(stdout);
}

void print_temperature(zt_session* session, zt_endpoint* endpoint) {
  zt_endpoint_statistics* stats = nullptr;
  int count = 0;
  const zt_status_code status = zt_endpoint_get_statistics(session, endpoint, &stats, &count);
  if (status != ZT_SUCCESS || stats == nullptr) {
    std::printf("Failed to get statistics, error:%d \n", static_cast<int>(status));
  } else {
    std::printf("######################### Endpoint Statistics ######################### \n");
    for (int i = 0; i < count; ++i) {
      std::printf("Endpoint[%d], Temperature        : %f Celsius \n", i, static_cast<double>(stats[i].temperature));
      std::printf("Endpoint[%d], Active model count : %d \n", i, stats[i].num_active_models);
    }
    std::printf("\n");
  }
  // The free needs the record count along with the pointer, and its status is not reported, unlike
  // that of the DRAM records.
  zt_endpoint_free_statistics(stats, count);
  std::fflush(stdout);
}

void print_state(zt_session* session, zt_endpoint* endpoint) {
  int state = 0;
  // On failure the state was not delivered, so the function returns before printing the initial 0
  // as if it were an answer.
  if (zt_endpoint_check_status(session, endpoint, &state) != ZT_SUCCESS) {
    std::cerr << "API call Failed!" << std::endl;
    return;
  }
  std::cout << "state " << state << " " << state_name(state) << std::endl;
}

void temperature_loop(zt_session* session, zt_endpoint* endpoint, int period_ms, const std::atomic<bool>& running) {
  // The flag is read once per pass, so clearing it takes effect after the current query and its
  // sleep.
  while (running.load()) {
    zt_endpoint_statistics* stats = nullptr;
    int count = 0;
    const zt_status_code status = zt_endpoint_get_statistics(session, endpoint, &stats, &count);
    if (status != ZT_SUCCESS || stats == nullptr) {
      std::printf("Failed to get statistics, error:%d \n", static_cast<int>(status));
    } else {
      for (int i = 0; i < count; ++i)
        std::printf("Endpoint[%d], Temperature : %f Celsius \n", i, static_cast<double>(stats[i].temperature));
      std::printf("\n");
    }
    zt_endpoint_free_statistics(stats, count);
    std::fflush(stdout);
    sleep_ms(period_ms);
  }
}

void dram_loop(zt_session* session, zt_endpoint* list, int count, int period_ms, const std::atomic<bool>& running) {
  while (running.load()) {
    // One query per endpoint; a failing one prints its error and the pass goes on to the next.
    for (int i = 0; i < count; ++i) {
      zt_endpoint_dram_statistics* stats = nullptr;
      int records = 0;
      const zt_status_code status = zt_endpoint_get_dram_statistics(session, &list[i], &stats, &records);
      if (status != ZT_SUCCESS || stats == nullptr) {
        std::printf("Failed to get dram statistics, error:%d \n", static_cast<int>(status));
      } else {
        std::printf("Endpoint[%d] Total free DRAM            :  %s \n", i,
                    format_size(stats[0].ep_total_free_size_remaining).c_str());
        std::printf("Endpoint[%d] Total Model Occupied DRAM  :  %s \n", i,
                    format_size(stats[0].ep_total_model_occupancy_size).c_str());
      }
      const zt_status_code freed = zt_endpoint_free_dram_statistics(stats);
      if (freed != ZT_SUCCESS) std::printf("Failed to free dram statistics, error:%d \n", static_cast<int>(freed));
    }
    std::fflush(stdout);
    // One pause for the whole list, on top of the time the queries took.
    sleep_ms(period_ms);
  }
}

void utilization_monitor(zt_session* session, zt_endpoint* endpoint, const std::atomic<bool>& running,
                         std::atomic<uint64_t>* calls) {
  // Samples are kept 999999 ns longer than the reporting window, so those from its very start are
  // still there when a report comes slightly late.
  constexpr int64_t kKeepNs = 1000999999;
  constexpr int64_t kWindowNs = 1000000000;
  std::deque<int64_t> busy, idle;
  int64_t window_start = now_ns();
  while (running.load()) {
    // Read as a byte: only bit 0 counts, whatever the answer's other bits.
    uint8_t flag = 0;
    const zt_status_code status = zt_get_endpoint_busyness(session, endpoint, reinterpret_cast<bool*>(&flag));
    // Counts failed calls as well. Relaxed order is enough because no other data is published
    // through the counter.
    if (calls != nullptr) calls->fetch_add(1, std::memory_order_relaxed);
    const int64_t t = now_ns();
    // A successful call adds one time stamp to one of the two queues; a failed one adds nothing.
    // Stamps are appended in time order, which is why trimming from the front suffices.
    if (status == ZT_SUCCESS) ((flag & 1u) != 0 ? busy : idle).push_back(now_ns());
    while (!busy.empty() && t - busy.front() > kKeepNs) busy.pop_front();
    while (!idle.empty() && t - idle.front() > kKeepNs) idle.pop_front();
    // There is no sleep here: until the window is over the loop goes straight to the next call.
    if (t - window_start <= kWindowNs) continue;
    const size_t b = busy.size(), i = idle.size();
    // Both queues are empty when no call succeeded lately; taking this case first also keeps the
    // division below from a zero divisor. With 300 busy and 700 idle samples the last branch
    // prints 30%.
    if (b == 0 && i == 0)
      std::cout << "[WARN] NPU Busyness API not working";
    else if (b == 0)
      std::cout << "NPU Utilization    : " << "0%";
    else if (i == 0)
      std::cout << "NPU Utilization    : " << "100%";
    else
      std::cout << "NPU Utilization    : " << static_cast<double>(b) * 100 / static_cast<double>(b + i) << "%";
    std::cout << std::endl << std::endl;
    // Restarts from the actual report time, so a late report shifts the next one instead of
    // causing two in quick succession.
    window_start = t;
  }
}

}  // namespace tvx::wox::samples
