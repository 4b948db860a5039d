#pragma once
// One client's request to load a model onto the devices of an endpoint mask:
// parse and check the model, start one placement sub-flow per device that
// lacks it, record the outcome in the maps (or undo it) and answer once.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "flows/BaseFlow.hpp"
#include "flows/IFlowFactory.hpp"
#include "flows/ModelLoadSettings.hpp"
#include "transporter/IZelPayload.hpp"
#include "transporter/PayloadBudget.hpp"
#include "utils/MemoryMappedFile.hpp"
#include "utils/UniqueFd.hpp"

namespace tvx::wox::proxy::device_manager {
class IDeviceManager;
}
namespace tvx::wox::proxy::model {
class IModelParserFactory;
}
namespace tvx::wox::proxy::model_map {
class DeviceSet;
}

namespace tvx::wox::proxy::flows {

class ModelLoadFlow : public BaseFlow, public IScopedFlow, public std::enable_shared_from_this<ModelLoadFlow> {
 public:
  // `model_file`: for a load by path, the descriptor that the client
  // connection opened with the peer's identity; the flow owns it. The path
  // in the payload is never opened again.
  ModelLoadFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                std::shared_ptr<client_manager::IConnectedClient> client, uint64_t id,
                std::shared_ptr<device_manager::IDeviceManager> device_manager,
                std::shared_ptr<model::IModelParserFactory> parser_factory, IFlowFactory* flow_factory,
                transporter::FdAttributeList model_file = {});

  zt_status_code run() override;
  zt_status_code begin() override;
  zt_status_code wait() override;
  zt_status_code finish() override;
  // The model id.
  FlowScope flow_scope() override;
  zt_status_code abort() override;
  zt_status_code init() override;
  uint32_t get_cycles() override { return 0; }

  std::shared_ptr<model::IModel> get_model() const { return model; }
  uint32_t get_model_id() const { return model_id; }
  uint32_t get_failed_device_mask() const { return failed_device_mask; }

 private:
  using DeviceList = std::vector<std::shared_ptr<device_manager::IDevice>>;

  void fail(zt_status_code code, status_code_fields fields);
  bool parse(uint16_t req_type);
  // A by-path file's size against the parser's bound and the client's
  // payload budgets, before any byte is read; false with the status set.
  bool admit_model_file();
  std::shared_ptr<utils::MemoryMappedFile> map_model_file();
  std::shared_ptr<utils::StreamedFileCopy> start_streamed_copy();
  bool whole_copy_is_the_model();
  // Charges the request's model bytes while the flow and the model hold them.
  bool charge_payload();
  // Gives back the pages of the buffer the model was read from that hold
  // none of its sections, and their share of its charge; once.
  void keep_only_sections();
  // An LLM v2 model, once placed, lets go of its file copy (keeps its header).
  void let_go_of_llm_copy();
  // The charge the client's record of the model keeps (see holding_charge).
  std::shared_ptr<transporter::PayloadCharge> charge_for_holding();
  bool same_model_as(const std::shared_ptr<model::IModel>& held);
  // The record of a placement of this id on one of the asked devices while
  // the device manager holds none: a failed load left it for nobody.
  std::shared_ptr<model::IModel> kept_placement();
  void create_subflows();
  bool submit_subflows();
  void undo_placement();
  void send_answer();

  std::shared_ptr<model::IModel> model;
  DeviceList devices;
  std::shared_ptr<model_map::DeviceSet> loaded_devices;
  uint32_t model_id = 0;
  uint32_t failed_device_mask = 0;
  // Orders finish's decision and record against abort.
  std::mutex outcome_mutex;
  std::shared_ptr<device_manager::IDeviceManager> device_manager;
  std::shared_ptr<model::IModelParserFactory> parser_factory;
  IFlowFactory* flow_factory;
  utils::UniqueFd model_fd;
  // What admit_model_file took; each copy of the file holds it until freed.
  std::shared_ptr<transporter::PayloadCharge> file_charge;
  // A by-path model whose file is still read while its sections are written;
  // once read whole it must parse to the same model (copy_verdict).
  std::shared_ptr<utils::StreamedFileCopy> streamed;
  std::optional<bool> copy_verdict;
  // The buffer the model was parsed from (the payload or the file's copy)
  // and its charge, which lives as long as the buffer: the model's sections
  // keep both for as long as the model is loaded.
  uint8_t* read_from = nullptr;
  uint64_t read_size = 0;
  std::weak_ptr<transporter::PayloadCharge> read_charge;
  // What this client is charged for holding the model once the load is
  // recorded: the buffer's charge handed over (a model of its own parse) or
  // one taken in begin (a model another client loaded). finish moves it
  // into the client's record of the model, where it ends at unload or when
  // the client leaves; a failed load drops it with the flow.
  std::shared_ptr<transporter::PayloadCharge> holding_charge;
  bool shares_held = false;
};

}  // namespace tvx::wox::proxy::flows
