#pragma once
// The process-wide flow factory: numbers every flow it makes with one counter,
// names it after its type's prefix and that number, and wraps the
// debug-access flows so that they are aborted once.
//
// Each flow class brings its own row: a maker that builds the flow from the
// request's objects and fetches the process-wide services it needs. A type
// without a row (its class is not in this build) gives no flow.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "flows/IFlowFactory.hpp"

namespace tvx::wox::proxy::flows {

// What create_flow was given; each maker takes what its class needs.
struct FlowArguments {
  std::shared_ptr<proxy_req> req;
  transporter::PayloadBytes payload;
  transporter::FdAttributeList ip_fds;
  transporter::FdAttributeList op_fds;
  std::shared_ptr<client_manager::IConnectedClient> client;
  std::shared_ptr<IFlow> parent;
  std::shared_ptr<device_manager::IDevice> device;
  std::shared_ptr<model::IModel> model;
  DeviceListPtr devices;
};

// Builds one flow named `name` with flow id `id`.
using FlowMaker = std::function<std::shared_ptr<IFlow>(const std::string& name, uint64_t id, const FlowArguments&)>;
using FlowMakers = std::map<int32_t, FlowMaker>;

// The instance-name prefix of a flow type; empty for 11, 19 and numbers outside 0..29.
std::string flow_name_prefix(int32_t type);

// The rows of the flow classes in this build.
FlowMakers default_flow_makers();

class FlowFactory : public IFlowFactory {
 public:
  static FlowFactory* get_instance();

  explicit FlowFactory(std::string name, FlowMakers makers = default_flow_makers());

  std::optional<std::shared_ptr<IFlow>> create_flow(
      FlowType type, std::shared_ptr<proxy_req> request, transporter::PayloadBytes payload,
      transporter::FdAttributeList ip_fds, transporter::FdAttributeList op_fds,
      std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
      std::shared_ptr<device_manager::IDevice> device, std::shared_ptr<model::IModel> model,
      DeviceListPtr devices) override;

  const std::string& get_name() const { return name; }

 private:
  std::string name;
  FlowMakers makers;
};

}  // namespace tvx::wox::proxy::flows
