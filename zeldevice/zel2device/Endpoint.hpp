#pragma once
// What the utilities' simple load balancer sees of a device and of a piece of
// work: the device answers its index and availability and takes work items.
#include <cstdint>
#include <memory>

namespace tvx::wox::lb {

class WorkItem {
 public:
  virtual ~WorkItem() = default;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual int32_t get_endpoint_id() = 0;
  virtual bool is_available() = 0;
  // Queues the work on the endpoint; false when it cannot take it.
  virtual bool submit(std::shared_ptr<WorkItem> item) = 0;
};

}  // namespace tvx::wox::lb
