// The flow factory while most flow classes do not exist yet: it makes the
// version flows, and no flow of any other type, which the client connections
// answer as not creatable.
#include <atomic>

#include "flows/IFlowFactory.hpp"
#include "flows/VersionFlows.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::flows {

namespace {

// Uses the same logger name as FlowFactory.cpp, so messages from either factory appear under
// "FlowFactory".
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("FlowFactory");

// One number for every flow of any type; the first flow is number 1.
std::atomic<uint64_t> flow_counter{0};

// Flow must have a constructor taking name, request, payload, client and number in this order. The
// third flow made, if it is a CurrentVersionsFlow, is named "CurrentVersionsFlow_3" and gets id 3.
template <typename Flow>
std::shared_ptr<IFlow> make_flow(const char* class_name, std::shared_ptr<proxy_req> request,
                                 transporter::PayloadBytes payload,
                                 std::shared_ptr<client_manager::IConnectedClient> client) {
  // The incremented value is kept because it is used twice; reading the counter again could return
  // a number drawn by another thread.
  const uint64_t n = ++flow_counter;
  return std::make_shared<Flow>(std::string(class_name) + "_" + std::to_string(n), std::move(request),
                                std::move(payload), std::move(client), n);
}

// Holds no state of its own, as the numbering lives in the file-level counter.
class FlowFactoryStandIn final : public IFlowFactory {
 public:
  // The unnamed parameters, namely both descriptor lists, parent, device, model and device list,
  // do not reach the flow.
  std::optional<std::shared_ptr<IFlow>> create_flow(FlowType type, std::shared_ptr<proxy_req> request,
                                                    transporter::PayloadBytes payload, transporter::FdAttributeList,
                                                    transporter::FdAttributeList,
                                                    std::shared_ptr<client_manager::IConnectedClient> client,
                                                    std::shared_ptr<IFlow>, std::shared_ptr<device_manager::IDevice>,
                                                    std::shared_ptr<model::IModel>, DeviceListPtr) override {
    switch (type) {
      case CLIENT_VERSION_VALIDATE_FLOW:
        return make_flow<ClientVersionValidateFlow>("ClientVersionValidateFlow", std::move(request),
                                                    std::move(payload), std::move(client));
      case SUPPORTED_VERSIONS_FLOW:
        return make_flow<SupportedVersionsFlow>("SupportedVersionsFlow", std::move(request), std::move(payload),
                                                std::move(client));
      case CURRENT_VERSIONS_FLOW:
        return make_flow<CurrentVersionsFlow>("CurrentVersionsFlow", std::move(request), std::move(payload),
                                              std::move(client));
      // Returns before a number is drawn, so a refused type leaves no gap in the numbering.
      default:
        L->debug("no flow of type", static_cast<int32_t>(type), "in this build");
        return std::nullopt;
    }
  }
};

}  // namespace

// The object is created on the first call, with thread-safe initialisation, and lives until the
// program ends. Callers borrow the pointer and must not delete it.
IFlowFactory* get_flow_factory() {
  static FlowFactoryStandIn factory;
  return &factory;
}

}  // namespace tvx::wox::proxy::flows
