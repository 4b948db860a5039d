#pragma once
// Places one large language model on one device for a model load flow. The
// shape is the CNN placement's (same fields, run, finish, wait and outcome
// records); what differs is begin: every section tensor also covers the
// model's scratch area plus a 100 MiB margin, a present section is written
// whatever its size, the model's parameter record is copied with its device
// addresses moved to where the model now lies, and that copy is written to
// device memory and becomes the model context. No buffer sets are reserved.
//
// A sub-flow aborted before its device began it (the device aborting or
// leaving its queued flows) completes at once, so its parent never waits on
// a device that will not run it.
#include <cstdint>
#include <memory>
#include <mutex>

#include "flows/ModelLoadSubFlow.hpp"
#include "model/ModelContext.hpp"

namespace tvx::wox::proxy::flows {

class LLMModelLoadSubFlow : public ModelLoadSubFlow {
 public:
  // The device address the parameter record and the scratch address of an
  // LLM model file are laid out for.
  static constexpr uint64_t kLlmMemoryBase = 0x90000000;
  static constexpr uint64_t kScratchMargin = 0x6400000;
  // Where the parameter record keeps the scratch area address.
  static constexpr size_t kScratchAddrOffset = 80;

  LLMModelLoadSubFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                      std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                      uint64_t id, std::shared_ptr<device_manager::IDevice> device,
                      std::shared_ptr<model::IModel> model,
                      std::shared_ptr<device_manager::IDeviceManager> device_manager,
                      ModelLoadSettings settings = model_load_settings());

  zt_status_code begin() override;
  zt_status_code abort() override;

  // A copy of `record` whose device-address fields are moved by
  // `address` - 0x90000000 (wrapping); every other byte is kept.
  static std::shared_ptr<model::model_context> rebase_llm_params(const model::model_context& record,
                                                                 uint64_t address);
  // The byte offsets of the moved fields, in ascending order.
  static const std::vector<size_t>& rebased_field_offsets();

 private:
  // Every section's tensor also covers the scratch area and the margin.
  uint64_t bin_tensor_size(uint64_t bin_size) override;
  void drop_page_caches();
  // Every stretch the model's inferences would touch lies in `tensor`.
  bool header_inside_tensor(const model::model_context& context, tensor_manager::ITensor& tensor);

  uint64_t scratch_addr = 0;

  std::mutex begin_mutex;
  bool begun = false;
};

}  // namespace tvx::wox::proxy::flows
