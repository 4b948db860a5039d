/*
 * Steers work items by a running load total per endpoint. get_best_endpoint writes its choice into
 * the item, on_submit adds the item's load to that endpoint's counter and stamps the start, and
 * on_complete takes the load off again and records the latency. An item has to pass through them
 * in that order, with its endpoint and load unchanged between submission and completion.
 */
#include "lb/SimpleLoadBalancer.hpp"

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tvx::wox::lb {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("lb");

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool in_table(int32_t index) { return index >= 0 && static_cast<size_t>(index) < SimpleLoadBalancer::kSlots; }

}  // namespace

// The tags are a flat list of key and value, so index 5 gives "epid" followed by "5".
EndpointState::EndpointState(std::shared_ptr<Endpoint> endpoint, int32_t index)
    : endpoint(std::move(endpoint)),
      metric(std::make_shared<common::stats::MetricCollector>("EndpointState",
                                                              std::vector<std::string>{"epid", std::to_string(index)})) {
  metric->enable_statsd_flush();
}

// The parameter is already moved from when the metric is built, so the later initialisers read
// this->name.
SimpleLoadBalancer::SimpleLoadBalancer(std::string name)
    : name(std::move(name)),
      logger(L),
      metric(std::make_shared<common::stats::MetricCollector>(
          this->name, std::vector<std::string>{"type", "SimpleLoadBalancer", "name", this->name})) {
  metric->enable_statsd_flush();
}

void SimpleLoadBalancer::add_endpoint(std::shared_ptr<Endpoint> endpoint) {
  if (!endpoint) return;
  // Read now because the endpoint is moved into its state below.
  const int32_t index = endpoint->get_endpoint_id();
  if (!in_table(index)) return;
  endpoints[static_cast<size_t>(index)] = std::make_shared<EndpointState>(std::move(endpoint), index);
}

std::shared_ptr<EndpointState> SimpleLoadBalancer::get_endpoint_state(int32_t index) const {
  return in_table(index) ? endpoints[static_cast<size_t>(index)] : nullptr;
}

EndpointState* SimpleLoadBalancer::state_of(const std::shared_ptr<Endpoint>& endpoint) const {
  if (!endpoint) return nullptr;
  const int32_t index = endpoint->get_endpoint_id();
  return in_table(index) ? endpoints[static_cast<size_t>(index)].get() : nullptr;
}

std::shared_ptr<Endpoint> SimpleLoadBalancer::get_best_endpoint(std::shared_ptr<WorkItem> item) {
  if (!item) return nullptr;
  // The choice is copied once at the end: every copy of a shared endpoint
  // writes its count, which threads choosing at once would contend for.
  const std::shared_ptr<Endpoint>* best = nullptr;
  // Starts at the maximum so that the first usable candidate with any lower load wins; loads of 5,
  // 3 and 3 then pick the second.
  uint64_t best_load = std::numeric_limits<uint64_t>::max();
  for (const auto& candidate : item->candidates) {
    if (!candidate || !candidate->is_available() || !item->accepts(candidate)) continue;
    const EndpointState* state = state_of(candidate);
    if (!state) continue;
    // Choosing reserves nothing: until on_submit adds the load, another thread can see the same
    // figure and pick the same endpoint.
    const uint64_t load = state->load.load(std::memory_order_relaxed);
    if (load < best_load) {
      best = &candidate;
      best_load = load;
    }
  }
  // Without the reset, an item tried again would keep the endpoint of an earlier choice.
  if (best) {
    item->endpoint = *best;
  } else {
    item->endpoint.reset();
  }
  return item->endpoint;
}

void SimpleLoadBalancer::on_submit(std::shared_ptr<WorkItem> item) {
  if (!item) return;
  EndpointState* const state = state_of(item->endpoint);
  if (!state) {
    logger->warn(fmt::format("{},on_submit: the item's endpoint {} has no state", name,
                             item->endpoint ? std::to_string(item->endpoint->get_endpoint_id()) : "(none)"));
    return;
  }
  state->load.fetch_add(item->load, std::memory_order_relaxed);
  item->start_time = now_ns();
}

void SimpleLoadBalancer::on_complete(std::shared_ptr<WorkItem> item) {
  if (!item) return;
  EndpointState* const state = state_of(item->endpoint);
  item->end_time = now_ns();
  if (!state) {
    logger->warn(fmt::format("{},on_complete: the item's endpoint {} has no state", name,
                             item->endpoint ? std::to_string(item->endpoint->get_endpoint_id()) : "(none)"));
  } else {
    // Has to match what on_submit added: the counter is unsigned, so taking 5 from 3 would wrap to
    // a huge load and put the endpoint behind its rivals.
    state->load.fetch_sub(item->load, std::memory_order_relaxed);
    // Nanoseconds become milliseconds: 2,500,000 is recorded as 2.5.
    state->metric->record_sample(static_cast<float>(item->end_time - item->start_time) / 1'000'000.0f);
  }
  item->completion_handle.reset();
}

}  // namespace tvx::wox::lb
