#pragma once
// What the simple load balancer keeps per endpoint: the load put on it and
// the latency of the work it completed.
#include <atomic>
#include <cstdint>
#include <memory>

#include "Endpoint.hpp"
#include "stats/MetricCollector.hpp"

namespace tvx::wox::lb {

struct EndpointState {
  // The collector "EndpointState" tagged with the endpoint's index, handed
  // to the statsd publisher.
  EndpointState(std::shared_ptr<Endpoint> endpoint, int32_t index);

  std::atomic<uint64_t> load{0};
  std::shared_ptr<Endpoint> endpoint;
  std::shared_ptr<common::stats::MetricCollector> metric;
};

}  // namespace tvx::wox::lb
