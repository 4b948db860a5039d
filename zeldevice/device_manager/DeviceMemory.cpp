// Device memory access, tensors, model contexts, bindings, the tensor and
// memory managers and the sensor readers. Until they are built, the
// operations that need them answer 205 (ZT_OPERATION_NOT_SUPPORTED) with an
// error line, and lookups answer empty.
#include <memory>
#include <string>

#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "device_manager/Device.hpp"
#include "device_manager/IDramMemoryStats.hpp"
#include "memory_manager/MemoryManager.hpp"
#include "tensor_manager/Stats.hpp"
#include "tensor_manager/TensorManagerFactory.hpp"

namespace tvx::wox::proxy::device_manager {

namespace {

zt_status_code not_built(const std::shared_ptr<logger::LoggerFacade>& logger, const char* operation) {
  logger->error(operation, "is not available yet");
  return ZT_OPERATION_NOT_SUPPORTED;
}

}  // namespace

zt_status_code Device::reg_read(uint64_t, uint32_t& value) {
  value = 0;
  return not_built(logger, "reg_read");
}

zt_status_code Device::reg_write(uint64_t, uint32_t) { return not_built(logger, "reg_write"); }

zt_status_code Device::buf_read(uint64_t, uint8_t*, uint64_t) { return not_built(logger, "buf_read"); }

zt_status_code Device::buf_write(uint64_t, const uint8_t*, uint64_t) { return not_built(logger, "buf_write"); }

zt_status_code Device::read_hw_version(ZelIOPtr, uint32_t& value) {
  value = 0;
  return not_built(logger, "read_hw_version");
}

zt_status_code Device::write_to_tensor(TensorPtr, std::shared_ptr<std::vector<uint8_t>>, ZelIOPtr) {
  return not_built(logger, "write_to_tensor");
}

zt_status_code Device::read_from_tensor(TensorPtr, uint8_t*, ZelIOPtr) { return not_built(logger, "read_from_tensor"); }

zt_status_code Device::write_model_bin_to_tensor(TensorPtr, std::shared_ptr<model::IModelBin>, ZelIOPtr) {
  return not_built(logger, "write_model_bin_to_tensor");
}

zt_status_code Device::write_rebased_llm_params(uint64_t, std::shared_ptr<model::model_context>, ZelIOPtr) {
  return not_built(logger, "write_rebased_llm_params");
}

zt_status_code Device::prepare_and_write_model_context(std::shared_ptr<model::model_context>, uint64_t,
                                                       std::shared_ptr<model::IModel>, std::shared_ptr<TensorList>,
                                                       ZelIOPtr) {
  return not_built(logger, "prepare_and_write_model_context");
}

zt_status_code Device::prepare_and_write_inference_context(std::shared_ptr<tensor_manager::IIOSBuffer>,
                                                           const uint8_t*, uint64_t, uint32_t& context_index) {
  context_index = next_context_index();
  return not_built(logger, "prepare_and_write_inference_context");
}

uint32_t Device::next_context_index() {
  return static_cast<uint32_t>(context_counter.fetch_add(1) + 1) % kContextSlots;
}

std::optional<BindingPtr> Device::get_model_device_bind_by_id(uint32_t) { return std::nullopt; }

bool Device::insert_in_model_device_bind_map(uint32_t, BindingPtr) {
  not_built(logger, "insert_in_model_device_bind_map");
  return false;
}

bool Device::remove_from_model_device_bind_map(uint32_t) { return false; }

size_t Device::get_loaded_model_count() { return device_model_bind_map->size(); }

std::shared_ptr<BindingList> Device::get_all_loaded_models() { return std::make_shared<BindingList>(); }

zt_status_code Device::initialize_tensor_manager() {
  logger->trace("initialize_tensor_manager");
  const auto& config = configuration();
  auto memory = std::make_shared<memory_manager::MemoryManager>("MemoryManager_" + std::to_string(device_id));
  const int status = memory->init(config.memory_manager);
  if (status != 0) {
    logger->error("memory manager initialisation failed, status:", status);
    return static_cast<zt_status_code>(status);
  }
  auto stats = std::make_shared<tensor_manager::Stats>();
  auto tensors = tensor_manager::create_tensor_manager("TensorManager_" + std::to_string(device_id),
                                                       config.tensor_manager, memory, stats);
  memory_manager = memory;
  tensor_manager = tensors;
  return ZT_SUCCESS;
}

std::shared_ptr<IDramMemoryStats> Device::get_dram_memory_stats() {
  not_built(logger, "get_dram_memory_stats");
  return nullptr;
}

uint32_t Device::get_device_temp() {
  not_built(logger, "get_device_temp");
  return 0;
}

uint32_t Device::get_device_volt() {
  not_built(logger, "get_device_volt");
  return 0;
}

ENDPOINT_STATE Device::get_device_thermal_state() { return ENDPOINT_STATE_THERMAL_UNKNOWN; }

}  // namespace tvx::wox::proxy::device_manager
