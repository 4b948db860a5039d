// The flow factory before the flow classes exist: it makes no flow, so the
// client connections treat every request that needs one as not creatable.
#include "flows/IFlowFactory.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::flows {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("FlowFactory");

class FlowFactoryStandIn final : public IFlowFactory {
 public:
  std::optional<std::shared_ptr<IFlow>> create_flow(FlowType type, std::shared_ptr<proxy_req>,
                                                    transporter::PayloadBytes, transporter::FdAttributeList,
                                                    transporter::FdAttributeList,
                                                    std::shared_ptr<client_manager::IConnectedClient>,
                                                    std::shared_ptr<IFlow>, std::shared_ptr<device_manager::IDevice>,
                                                    std::shared_ptr<model::IModel>, DeviceListPtr) override {
    L->debug("no flow of type", static_cast<int32_t>(type), "in this build");
    return std::nullopt;
  }
};

}  // namespace

IFlowFactory* get_flow_factory() {
  static FlowFactoryStandIn factory;
  return &factory;
}

}  // namespace tvx::wox::proxy::flows
