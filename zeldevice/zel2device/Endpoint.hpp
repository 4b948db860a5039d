#pragma once
// What the utilities' simple load balancer sees of a device and of a piece of
// work: the device answers its index and availability and takes work items;
// the item names the devices it may run on and how much work it brings, and
// the balancer writes back its choice and the item's times.
#include <cstdint>
#include <memory>
#include <vector>

namespace tvx::wox::lb {

class WorkItem;

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual int32_t get_endpoint_id() = 0;
  virtual bool is_available() = 0;
  // Queues the work on the endpoint; false when it cannot take it.
  virtual bool submit(std::shared_ptr<WorkItem> item) = 0;
};

class WorkItem {
 public:
  virtual ~WorkItem() = default;
  // Whether the item may run on that endpoint; every endpoint by default.
  // By reference: the balancer asks for every candidate of every choice.
  virtual bool accepts(const std::shared_ptr<Endpoint>& /*endpoint*/) { return true; }

  uint32_t load = 0;
  std::vector<std::shared_ptr<Endpoint>> candidates;
  // The balancer's choice; empty when nothing qualified.
  std::shared_ptr<Endpoint> endpoint;
  // Released when the balancer is told the item is complete.
  std::shared_ptr<void> completion_handle;
  // Nanoseconds of the system clock, written on submission and completion.
  int64_t start_time = 0;
  int64_t end_time = 0;
};

}  // namespace tvx::wox::lb
