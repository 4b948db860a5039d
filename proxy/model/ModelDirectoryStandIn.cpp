// The model directory before model loading exists: it knows no model and
// keeps the master map of the connected clients.
#include <memory>

#include "model/IModelDirectory.hpp"

namespace tvx::wox::proxy::model_map {

namespace {

class ModelDirectoryStandIn final : public IModelDirectory {
 public:
  std::optional<std::shared_ptr<model::IModel>> get_model_by_id(uint32_t) override { return std::nullopt; }
  std::shared_ptr<MasterMap> get_master_map() override { return master_; }
  void insert_client_model_device_map(std::shared_ptr<client_manager::IConnectedClient> client,
                                      std::shared_ptr<ModelDeviceMap> map) override {
    master_->insert(std::move(client), std::move(map));
  }

 private:
  std::shared_ptr<MasterMap> master_ = std::make_shared<MasterMap>();
};

}  // namespace

IModelDirectory* get_model_directory() {
  static ModelDirectoryStandIn directory;
  return &directory;
}

}  // namespace tvx::wox::proxy::model_map
