#include "flows/ModelLoadFlow.hpp"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "client_manager/IConnectedClient.hpp"
#include "device_manager/EndpointMask.hpp"
#include "device_manager/IDevice.hpp"
#include "device_manager/IDeviceManager.hpp"
#include "flows/ModelLoadSubFlow.hpp"
#include "flows/ModelUnload.hpp"
#include "logger/Logger.hpp"
#include "model/IModel.hpp"
#include "model/IModelBin.hpp"
#include "model/IModelParser.hpp"
#include "model/LlmModelParsers.hpp"
#include "model/ModelBin.hpp"
#include "model/ModelContext.hpp"
#include "model/ModelDeviceBinding.hpp"
#include "model/SectionPages.hpp"
#include "model/Zel2ModelParser.hpp"
#include "model_map/ClientModelMap.hpp"
#include "model_map/DeviceSet.hpp"
#include "model_map/MasterMap.hpp"
#include "tensor_manager/ITensorManager.hpp"
#include "version/VersionCompat.hpp"

namespace tvx::wox::proxy::flows {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("ModelLoadFlow");

constexpr uint32_t kLlmV2Magic = 0xfaabc0de;
// Parser kinds of the parser factory.
constexpr int32_t kZel2Parser = 1;
constexpr int32_t kLlmParser = 2;
constexpr int32_t kLlmV2Parser = 4;
// By-path models from this size on are written while they are still read.
constexpr uint64_t kStreamedFrom = uint64_t{32} << 20;

uint64_t first_bin_size(const std::shared_ptr<model::IModel>& m) {
  const auto bins = m->get_model_bins();
  if (!bins || bins->empty() || !bins->front()) return 0;
  const auto meta = bins->front()->get_bin_meta();
  return meta ? meta->size : 0;
}

bool same_bytes(const std::shared_ptr<model::IModelBin>& a, const std::shared_ptr<model::IModelBin>& b) {
  const auto x = a ? a->get_bin_meta() : nullptr;
  const auto y = b ? b->get_bin_meta() : nullptr;
  if (!x || !y) return !x && !y;
  if (x->size != y->size) return false;
  if (x->size == 0 || x->data == y->data) return true;
  return x->data != nullptr && y->data != nullptr && std::memcmp(x->data, y->data, x->size) == 0;
}

bool same_pairs(const std::shared_ptr<model::OffsetSizePairs>& a, const std::shared_ptr<model::OffsetSizePairs>& b) {
  if (!a || !b) return (!a || a->empty()) && (!b || b->empty());
  return *a == *b;
}

// The sections (the command stream among them), the layer tables and what
// the device context is built from.
bool same_cnn_model(model::IModel& a, model::IModel& b) {
  if (a.get_num_ip() != b.get_num_ip() || a.get_num_op() != b.get_num_op() ||
      a.get_ip_size() != b.get_ip_size() || a.get_op_size() != b.get_op_size() ||
      a.get_scratch_size() != b.get_scratch_size() || a.get_name() != b.get_name() ||
      a.get_last_sg_qid() != b.get_last_sg_qid() || a.get_last_sg_pktid() != b.get_last_sg_pktid() ||
      a.get_last_sg_cmdid() != b.get_last_sg_cmdid())
    return false;
  if (!same_pairs(a.get_ip_offset_size_pair_vec(), b.get_ip_offset_size_pair_vec()) ||
      !same_pairs(a.get_op_offset_size_pair_vec(), b.get_op_offset_size_pair_vec()))
    return false;
  const auto x = a.get_model_bins();
  const auto y = b.get_model_bins();
  if (!x || !y) return !x && !y;
  if (x->size() != y->size()) return false;
  for (size_t i = 0; i < x->size(); ++i)
    if (!same_bytes((*x)[i], (*y)[i])) return false;
  return true;
}

}  // namespace

ModelLoadFlow::ModelLoadFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                             std::shared_ptr<client_manager::IConnectedClient> client, uint64_t id,
                             std::shared_ptr<device_manager::IDeviceManager> device_manager,
                             std::shared_ptr<model::IModelParserFactory> parser_factory, IFlowFactory* flow_factory,
                             transporter::FdAttributeList model_file)
    : BaseFlow(std::move(instance_name), std::move(req), std::move(payload), std::move(client), nullptr, id,
               MODEL_LOAD_FLOW),
      device_manager(std::move(device_manager)),
      parser_factory(std::move(parser_factory)),
      flow_factory(flow_factory) {
  if (model_file && !model_file->empty() && model_file->front()) model_fd.reset(model_file->front()->fd);
  L->debug(get_instance_name(), ": constructor called");
}

void ModelLoadFlow::fail(zt_status_code code, status_code_fields fields) {
  set_flow_state(FLOW_FAILURE);
  status = code;
  result = fields;
}

zt_status_code ModelLoadFlow::init() {
  L->debug(instance_name, ": init");
  // Aborted before it began (its client has gone): nothing is read.
  if (get_flow_state() != FLOW_ACTIVE) return status;
  const uint64_t mask = req ? req->ep_id : 0;
  auto found = device_manager ? device_manager->devices_by_epid_bitmask(mask) : std::nullopt;
  if (!found || found->empty()) {
    L->error(instance_name, ": no device found for epid_bimask:", static_cast<uint32_t>(mask));
    fail(ZT_ENDPOINT_NOT_FOUND, {ZT_ENDPOINT_NOT_FOUND, 2, 1, 1});
    return status;
  }
  devices = std::move(*found);

  if (!parse(req->req_type)) {
    if (status == ZT_MODEL_INVALID_MODEL_FILE || status == ZT_HOST_OUT_OF_MEMORY) return status;
    L->error(instance_name, ": failed to parse model");
    fail(ZT_MODEL_PARSE_FAILURE, {ZT_MODEL_LOAD_FAILURE, 11, 1, 1});
    return status;
  }

  if (const auto version = model->get_version()) {
    L->debug("current model version:", std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
                                            std::to_string(version->patch) + "." +
                                            std::to_string(version->patch_minor));
    const bool zero = version->major == 0 && version->minor == 0 && version->patch == 0 && version->patch_minor == 0;
    if (!zero) {
      const std::string product = model::is_llm_model_type(model->get_model_type()) ? "llm_model" : "cnn_model";
      const auto& table = device_manager->get_supported_version_map();
      const auto entry = table.find(product);
      const std::vector<zt_version> supported = entry != table.end() ? entry->second : std::vector<zt_version>{};
      if (!versioning::is_version_compatible(supported, *version)) {
        L->error(instance_name, ": model version is not compatible");
        fail(ZT_MODEL_UNSUPPORTED_VERSION, {ZT_MODEL_UNSUPPORTED_VERSION, 10, 1, 1});
        return status;
      }
    }
  }
  const auto bins = model->get_model_bins();
  L->debug(instance_name, ": parsed model bin size:", bins ? bins->size() : 0);
  model_id = model->get_crc32();
  return status;
}

bool ModelLoadFlow::admit_model_file() {
  struct stat st {};
  if (!model_fd || ::fstat(model_fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return true;
  const auto size = static_cast<uint64_t>(st.st_size);
  // A sparse file costs its owner nothing; its copy would cost the daemon all of it.
  if (req->req_type == 65 && size > model::Zel2ModelParser::kMaxFileSize) {
    L->error(instance_name, ": model file of", size, "bytes is larger than a model can be:",
             model::Zel2ModelParser::kMaxFileSize);
    fail(ZT_MODEL_INVALID_MODEL_FILE, {ZT_MODEL_INVALID_MODEL_FILE, 0, 1, 1});
    return false;
  }
  file_charge = client ? client->charge_host_bytes(size) : transporter::PayloadCharge::take({}, size);
  if (!file_charge) {
    L->error(instance_name, ": model file of", size, "bytes does not fit the payload budgets");
    fail(ZT_HOST_OUT_OF_MEMORY, {ZT_HOST_OUT_OF_MEMORY, 0, 1, 1});
    return false;
  }
  return true;
}

std::shared_ptr<utils::MemoryMappedFile> ModelLoadFlow::map_model_file() {
  // The descriptor that the connection opened as the peer: the path itself
  // is never looked at again, so it cannot be swapped between check and use.
  if (!model_fd) {
    L->error(instance_name, ": load by path without the descriptor opened for the client");
    return nullptr;
  }
  struct stat st {};
  if (::fstat(model_fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return nullptr;
  // Read into memory of our own, not mapped: the peer still owns the file and
  // may shrink it while the sections are written, which would fault the daemon.
  auto copy = utils::MemoryMappedFile::copy_from_fd(model_fd.get(), st.st_size);
  if (copy) {
    read_from = copy->data();
    read_size = static_cast<uint64_t>(copy->size());
    read_charge = file_charge;
  }
  return transporter::charged(std::move(copy), file_charge);
}

std::shared_ptr<utils::StreamedFileCopy> ModelLoadFlow::start_streamed_copy() {
  struct stat st {};
  if (!model_fd || ::fstat(model_fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const auto size = static_cast<uint64_t>(st.st_size);
  // Only a file that the page cache holds whole: the device's task waits for
  // pieces not yet read, and must never wait on a disk (or another file
  // system's server) while other clients' work queues behind it.
  if (size < kStreamedFrom || !utils::file_is_cached(model_fd.get(), size)) return nullptr;
  auto copy = utils::StreamedFileCopy::create(model_fd.get(), static_cast<int64_t>(size));
  if (copy) {
    read_from = copy->data();
    read_size = size;
    read_charge = file_charge;
  }
  return transporter::charged(std::move(copy), file_charge);
}

bool ModelLoadFlow::charge_payload() {
  if (!payload || payload->empty()) return true;
  const uint64_t size = payload->size();
  auto charge = client ? client->charge_host_bytes(size) : transporter::PayloadCharge::take({}, size);
  if (!charge) {
    L->error(instance_name, ": model of", size, "bytes does not fit the payload budgets");
    fail(ZT_HOST_OUT_OF_MEMORY, {ZT_HOST_OUT_OF_MEMORY, 0, 1, 1});
    return false;
  }
  read_from = payload->data();
  // A pooled vector may be longer than the frame: what lies past it is
  // touched memory nobody reads either.
  read_size = payload->capacity();
  read_charge = charge;
  // Whoever keeps the bytes (the sections of the model) keeps the charge.
  payload = transporter::charged(payload, std::move(charge));
  return true;
}

void ModelLoadFlow::keep_only_sections() {
  const auto charge = read_charge.lock();
  if (!model || !charge || read_from == nullptr) return;
  const uint64_t kept = model::release_all_but_sections(*model, read_from, read_size);
  charge->shrink_to(kept);
  model->set_kept_host_bytes(kept);
  if (kept < read_size)
    L->info(instance_name, ": the model keeps", kept, "of the", read_size, "bytes it was read from");
  read_from = nullptr;
}

void ModelLoadFlow::let_go_of_llm_copy() {
  // Every v2 parse makes a model of its own id, so no later load places this
  // one from its copy: what later requests read is the header, copied.
  if (!model || model->get_model_type() != model::kModelTypeLlmV2 || shares_held) return;
  const auto bins = model->get_model_bins();
  if (!bins) return;
  const uint64_t kept = sizeof(model::model_context);
  if (const auto charge = read_charge.lock()) {
    charge->shrink_to(kept);
    // The copy goes now, the charge for the header stays with the holder.
    holding_charge = charge->hand_over();
  }
  model->set_kept_host_bytes(kept);
  for (const auto& bin : *bins)
    if (auto* mapped = dynamic_cast<model::MMapModelBin*>(bin.get())) mapped->let_go_of_host_copy();
  L->info(instance_name, ": the LLM model keeps its header of", kept, "bytes, its file copy went to the device");
}

std::shared_ptr<transporter::PayloadCharge> ModelLoadFlow::charge_for_holding() {
  if (shares_held || holding_charge) return std::move(holding_charge);
  // The buffer lives as long as the model, whoever holds it; its charge
  // moves to this client's record so that it ends when this client lets go.
  const auto charge = read_charge.lock();
  return charge ? charge->hand_over() : nullptr;
}

bool ModelLoadFlow::whole_copy_is_the_model() {
  if (!streamed) return true;
  if (copy_verdict) return *copy_verdict;
  copy_verdict = false;
  if (!streamed->wait_until_read(0, static_cast<uint64_t>(streamed->size()))) {
    L->error(instance_name, ": the model file could not be read whole (it may have shrunk)");
    return false;
  }
  auto parser = parser_factory ? parser_factory->get_model_parser(kZel2Parser) : nullptr;
  auto* zel2 = dynamic_cast<model::Zel2ModelParser*>(parser.get());
  const auto again = zel2 ? zel2->parse_mapped_model(streamed) : std::nullopt;
  const auto a = model->get_version();
  const auto b = again && *again ? (*again)->get_version() : std::nullopt;
  const bool same_version = a.has_value() == b.has_value() &&
                            (!a || (a->major == b->major && a->minor == b->minor && a->patch == b->patch &&
                                    a->patch_minor == b->patch_minor));
  if (!again || !*again || !same_version || (*again)->get_crc32() != model->get_crc32() ||
      !same_cnn_model(*model, **again)) {
    L->error(instance_name, ": the model file changed while it was read");
    return false;
  }
  copy_verdict = true;
  return true;
}

bool ModelLoadFlow::parse(uint16_t req_type) {
  std::optional<std::shared_ptr<model::IModel>> parsed;
  if (req_type != PROXY_REQ_MODEL_LOAD && !admit_model_file()) return false;
  if (req_type == PROXY_REQ_MODEL_LOAD && !charge_payload()) return false;
  // Only the copies keep the charge: it ends when the last of them is freed.
  struct DropCharge {
    std::shared_ptr<transporter::PayloadCharge>& charge;
    ~DropCharge() { charge.reset(); }
  } drop{file_charge};
  switch (req_type) {
    case PROXY_REQ_MODEL_LOAD: {
      auto parser = parser_factory ? parser_factory->get_model_parser(kZel2Parser) : nullptr;
      if (parser) parsed = parser->parse_model(payload);
      break;
    }
    case PROXY_REQ_LLM_MODEL_LOAD: {
      // The parser's own failure to map is a parse failure for this code.
      auto file = map_model_file();
      if (!file) {
        L->error("mmap model file failed");
        break;
      }
      auto parser = parser_factory ? parser_factory->get_model_parser(kLlmParser) : nullptr;
      if (auto* llm = dynamic_cast<model::LlmModelParserBase*>(parser.get())) parsed = llm->parse_mapped_model(file);
      break;
    }
    case 65: {
      auto parser = parser_factory ? parser_factory->get_model_parser(kZel2Parser) : nullptr;
      auto* zel2 = dynamic_cast<model::Zel2ModelParser*>(parser.get());
      // A large file the page cache holds: its sections go to the device
      // while the rest of it is still read.
      if (auto copy = zel2 ? start_streamed_copy() : nullptr) {
        if ((parsed = zel2->parse_streamed_model(copy)) && *parsed) {
          L->info(instance_name, ": model file read while its sections are written, size", copy->size());
          streamed = std::move(copy);
          break;
        }
      }
      auto file = map_model_file();
      if (!file) {
        L->error("mmap cnn model file failed");
        fail(ZT_MODEL_INVALID_MODEL_FILE, result);
        return false;
      }
      if (zel2) parsed = zel2->parse_mapped_model(file);
      break;
    }
    case PROXY_REQ_LLM_V2_MODEL_LOAD: {
      auto file = map_model_file();
      if (!file) {
        L->error("mmap llm v2 model file failed");
        fail(ZT_MODEL_INVALID_MODEL_FILE, result);
        return false;
      }
      uint32_t magic = 0;
      if (file->size() >= 4) std::memcpy(&magic, file->data(), sizeof magic);
      if (magic != kLlmV2Magic) {
        L->error("Mismatch in model type");
        break;
      }
      L->debug("Creating v2 model parser");
      auto parser = parser_factory ? parser_factory->get_model_parser(kLlmV2Parser) : nullptr;
      if (auto* v2 = dynamic_cast<model::LLMv2ModelParser*>(parser.get())) {
        // An id that the device manager holds belongs to another model.
        auto manager = device_manager;
        v2->set_id_in_use([manager](uint32_t candidate) { return manager && manager->get_model_by_id(candidate); });
        parsed = v2->parse_mapped_model(file);
      }
      break;
    }
    default:
      break;
  }
  if (!parsed || !*parsed) return false;
  model = *parsed;
  // A copy still being read keeps all of it until it has been compared
  // whole (wait).
  if (!streamed) keep_only_sections();
  return true;
}

FlowScope ModelLoadFlow::flow_scope() {
  FlowScope scope;
  scope.everything = false;
  scope.models.push_back(model_id);
  return scope;
}

zt_status_code ModelLoadFlow::run() {
  L->debug(instance_name, ": run");
  if (get_flow_state() != FLOW_ACTIVE) return status;
  // Not the status after the hand-over: the manager's task may have run the
  // flow by then, and a failure returned here makes the client answer twice.
  if (!device_manager->submit_flow(shared_from_this())) {
    fail(ZT_MODEL_LOAD_SUBMIT_FAILED, {ZT_MODEL_LOAD_FAILURE, 12, 1, 1});
    return status;
  }
  L->debug(instance_name, ": flow submitted to device");
  return ZT_SUCCESS;
}

bool ModelLoadFlow::same_model_as(const std::shared_ptr<model::IModel>& held) {
  const auto type = model->get_model_type();
  if (type != held->get_model_type()) return false;
  if (type == model::kModelTypeLlm || type == model::kModelTypeLlmDynamic) {
    // Every model of the first LLM format reports one id: a different file
    // under it is another model, not the one held.
    const auto ours = model->get_proxy_model_metadata_ptr();
    const auto theirs = held->get_proxy_model_metadata_ptr();
    if (!ours || !theirs) return ours == theirs;
    return first_bin_size(model) == first_bin_size(held) &&
           std::memcmp(ours->bytes, theirs->bytes, model::kLlmHeaderSize) == 0;
  }
  // The v2 parser gives each model an id no held model has.
  if (type != model::kModelTypeCnn) return true;
  // The id is the file's own word: a held model is shared only when the
  // device would run the same thing, so no client is answered by another's.
  return same_cnn_model(*model, *held);
}

zt_status_code ModelLoadFlow::begin() {
  L->debug(instance_name, ": begin");
  if (get_flow_state() != FLOW_ACTIVE) return status;
  if (auto held = device_manager->get_model_by_id(model_id); held && *held) {
    // The held model's bytes are compared with ours: all of ours first.
    if (!whole_copy_is_the_model()) {
      fail(ZT_MODEL_INVALID_MODEL_FILE, {ZT_MODEL_LOAD_FAILURE, 11, 1, 1});
      return status;
    }
    if (!same_model_as(*held)) {
      L->error(instance_name, ": another model is loaded under id ", model_id, ", refusing ",
               model->get_instance_name());
      model.reset();
      fail(ZT_MODEL_LOAD_FAILURE, {ZT_MODEL_LOAD_FAILURE, 11, 1, 1});
      return status;
    }
    L->debug(instance_name, ": model requested to be loaded already exists");
    model = *held;
    shares_held = true;
    // Each client holding the model pays for what it keeps, so that none
    // holds more than its share through another's charge and a client that
    // leaves gets its share back whole. One that already holds it has paid.
    const auto map = client ? client->get_client_map() : nullptr;
    if (client && !(map && map->has_model(model))) {
      const uint64_t kept = model->kept_host_bytes();
      // Our own copy of the same sections is charged already and goes with
      // this flow: its charge becomes the holding's (a copy still being read
      // keeps its own until then).
      if (const auto own = streamed ? nullptr : read_charge.lock(); own && own->bytes() >= kept) {
        holding_charge = own->hand_over();
        holding_charge->shrink_to(kept);
      } else {
        holding_charge = client->charge_host_bytes(kept);
      }
      if (!holding_charge) {
        L->error(instance_name, ": the model's", kept, "host bytes do not fit the payload budgets");
        model.reset();
        fail(ZT_HOST_OUT_OF_MEMORY, {ZT_HOST_OUT_OF_MEMORY, 0, 1, 1});
        return status;
      }
    }
  } else if (const auto kept = kept_placement(); kept) {
    // A failed load's placement the firmware would not let go of: taken over
    // whole with the record its buffer sets belong to, where it is this model.
    if (!whole_copy_is_the_model()) {
      fail(ZT_MODEL_INVALID_MODEL_FILE, {ZT_MODEL_LOAD_FAILURE, 11, 1, 1});
      return status;
    }
    if (same_model_as(kept)) model = kept;
  } else {
    L->debug(instance_name, ": new model entry received");
  }
  loaded_devices = std::make_shared<model_map::DeviceSet>();
  if (devices.empty()) {
    L->debug(instance_name, ": devices list is empty ");
    fail(ZT_ENDPOINT_NOT_FOUND, {ZT_ENDPOINT_NOT_FOUND, 2, 1, 1});
    return status;
  }
  create_subflows();
  if (subflows->empty()) {
    // Placed everywhere asked already: a load like any other.
    if (loaded_devices->size() == devices.size())
      L->info(instance_name, ": no subflows created, the model is placed on every device asked");
    else
      L->error(instance_name, ": no subflows created");
    return status;
  }
  if (!submit_subflows()) {
    L->debug(instance_name, ": failed to submit all subflows");
    fail(ZT_MODEL_LOAD_SUBMIT_FAILED, {ZT_MODEL_LOAD_FAILURE, 12, 1, 1});
    return status;
  }
  L->debug(instance_name, ": number of subflows created: {}", subflows->size());
  if (subflows->size() != devices.size())
    L->debug(instance_name, ": failed to create sub flows for devices:", failed_device_mask);
  return status;
}

std::shared_ptr<model::IModel> ModelLoadFlow::kept_placement() {
  for (const auto& dev : devices) {
    const auto bound = dev ? dev->get_model_device_bind_by_id(model_id) : std::nullopt;
    // Only a placement kept for nobody: one another load made and has not
    // recorded yet stays that load's.
    if (bound && *bound && (*bound)->kept_for_nobody() && (*bound)->get_model()) return (*bound)->get_model();
  }
  return nullptr;
}

void ModelLoadFlow::create_subflows() {
  const auto master = device_manager->get_master_map();
  const bool llm = model::is_llm_model_type(model->get_model_type());
  for (const auto& dev : devices) {
    if (master && master->is_model_loaded_on_device(model, dev)) {
      loaded_devices->insert(dev);
      L->debug(instance_name, ": model already loaded on the device ", dev->get_instance_name(),
               model->get_instance_name());
      // This load answers 0 for the device: a model refused there for holding
      // the chip past the time-out infers again.
      if (const auto bound = dev->get_model_device_bind_by_id(model->get_crc32()); bound && *bound)
        (*bound)->clear_held_past_bound();
      continue;
    }
    auto flow = flow_factory ? flow_factory->create_flow(llm ? LLM_MODEL_LOAD_SUB_FLOW : MODEL_LOAD_SUB_FLOW, req,
                                                         payload, {}, {}, client, shared_from_this(), dev, model, {})
                             : std::nullopt;
    if (flow && *flow) {
      subflows->push_back(*flow);
      L->debug(instance_name, ": successfully create subflow for device: ", dev->get_instance_name(),
               (*flow)->get_instance_name());
    }
  }
}

bool ModelLoadFlow::submit_subflows() {
  for (const auto& sub : *subflows) {
    if (sub->init() != ZT_SUCCESS) continue;
    if (sub->run() != ZT_SUCCESS) {
      L->warn(instance_name, ": flow couldn't be submitted to device: ", sub->get_instance_name());
      sub->finish();
      if (const auto dev = sub->get_device()) failed_device_mask |= static_cast<uint32_t>(device_manager::endpoint_mask(dev->get_id()));
    } else {
      L->debug(instance_name, ": flow successfully submitted to device: ", sub->get_instance_name());
    }
  }
  return req->ep_id != uint64_t{failed_device_mask};
}

zt_status_code ModelLoadFlow::wait() {
  L->debug(instance_name, ": wait");
  // Every started sub-flow is waited for, also after an abort: finish then
  // undoes what each one placed instead of leaving it to run unseen.
  const bool active = get_flow_state() == FLOW_ACTIVE;
  for (const auto& sub : *subflows) {
    const auto outcome = sub->wait_for_result();
    if (!active) continue;
    if (outcome.status != 0) result = outcome;
    L->debug(instance_name, ": flow wait success:", sub->get_instance_name());
    const auto dev = sub->get_device();
    if (sub->get_flow_state() == FLOW_SUCCESS && dev) {
      loaded_devices->insert(dev);
    } else if (dev) {
      failed_device_mask |= static_cast<uint32_t>(device_manager::endpoint_mask(dev->get_id()));
    }
  }
  if (!active) return status;
  L->debug(instance_name, ": all sub flows sent ack");
  const bool copy_ok = whole_copy_is_the_model();
  if (copy_ok) keep_only_sections();
  if (copy_ok && !loaded_devices->empty()) let_go_of_llm_copy();
  std::lock_guard<std::mutex> lock(outcome_mutex);
  // An abort that came while the sub-flows ran is final.
  if (get_flow_state() == FLOW_ABORTED) return status;
  if (!copy_ok) {
    // What was placed is undone by finish, as for any failed load.
    fail(ZT_MODEL_INVALID_MODEL_FILE, {ZT_MODEL_LOAD_FAILURE, 11, 1, 1});
    return status;
  }
  if (loaded_devices->empty()) {
    L->error("Failed to load on all devices");
    set_flow_state(FLOW_FAILURE);
    status = ZT_MODEL_LOAD_FAILURE;
    result.status = ZT_MODEL_LOAD_FAILURE;
    result.severity = 3;
    return status;
  }
  if (failed_device_mask == 0) return status;
  L->error("Failed to load on these devices", failed_device_mask);
  status = ZT_PARTIAL_SUCCESS;
  result.status = ZT_PARTIAL_SUCCESS;
  result.severity = 2;
  return status;
}

void ModelLoadFlow::undo_placement() {
  // Only what this load's own sub-flows placed is taken back, each by its
  // sub-flow once that is done. A placement found on a device without one is
  // not this load's: another client's load may not have recorded it yet, an
  // unload may be taking it, and this load may not even run on the model
  // flows' lanes (a failed init or run ends here on the connection's thread).
  for (const auto& sub : *subflows)
    if (auto* placement = dynamic_cast<ModelLoadSubFlow*>(sub.get())) placement->give_back();
}

void ModelLoadFlow::send_answer() {
  if (!client) {
    L->debug("instance name: " + instance_name + ", client doesnt exists, not sending response");
    return;
  }
  L->debug(instance_name, ": sending response to client");
  L->debug("status is ", static_cast<uint32_t>(status.load()));
  auto resp = make_response(*req, status);
  uint64_t word = 0;
  std::memcpy(&word, &result, sizeof word);
  resp->status_word = word;
  resp->payload_size = 0;
  resp->args.model_load.ep_id = failed_device_mask;
  resp->args.model_load.model_id_t = model_id;
  L->debug("status from proxy, main_code:", result.status, " sub_code: ", result.extended_code,
           " type: ", static_cast<uint32_t>(result.category), " crit: ", static_cast<uint32_t>(result.severity),
           " val: ", word);
  client->send_response(resp, nullptr);
}

zt_status_code ModelLoadFlow::finish() {
  L->debug(instance_name, ": finish");
  // Decided and recorded under the lock abort takes: an aborted load (its
  // client went away and its map was emptied) records nothing and undoes
  // what it placed; one recorded first is in the map the clean-up empties.
  std::unique_lock<std::mutex> lock(outcome_mutex);
  const bool aborted = get_flow_state() == FLOW_ABORTED;
  if (!aborted && (status == ZT_SUCCESS || status == ZT_PARTIAL_SUCCESS)) {
    set_flow_state(FLOW_SUCCESS);
    device_manager->insert_into_model_map(model_id, model);
    if (const auto map = client ? client->get_client_map() : nullptr) {
      std::shared_ptr<model_map::DeviceSet> set = map->has_model(model) ? map->get_devices(model) : nullptr;
      if (!set) {
        set = std::make_shared<model_map::DeviceSet>();
        set->keep_charge(charge_for_holding());
        map->add_model(model, set);
        // Another load of the same model may have recorded it meanwhile.
        if (auto recorded = map->get_devices(model)) set = recorded;
      }
      if (loaded_devices)
        for (const auto& dev : loaded_devices->snapshot()) set->insert(dev);
    }
    lock.unlock();
  } else {
    lock.unlock();
    undo_placement();
  }
  send_answer();
  subflows = std::make_shared<FlowList>();
  loaded_devices.reset();
  return status;
}

zt_status_code ModelLoadFlow::abort() {
  std::lock_guard<std::mutex> lock(outcome_mutex);
  // A load already recorded for its client is the client's to unload.
  if (get_flow_state() == FLOW_SUCCESS) return status;
  set_flow_state(FLOW_ABORTED);
  if (status != ZT_SUCCESS) return status;
  L->debug(instance_name, ": abort is called explicitly");
  status = ZT_FLOW_ABORTED;
  result = {ZT_MODEL_LOAD_FAILURE, 8, 1, 3};
  return status;
}

}  // namespace tvx::wox::proxy::flows
