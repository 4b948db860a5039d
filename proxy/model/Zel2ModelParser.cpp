#include "model/Zel2ModelParser.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include <flatbuffers/flatbuffers.h>

#include "model/Model.hpp"
#include "model/ModelBin.hpp"
#include "Zel2HeaderRead.hpp"
#include "zel2_model_generated.h"

namespace tvx::wox::proxy::model {

namespace {

using HeaderModel = ZEL2_Model::Model;
using ZEL2_Model::Stream;

// The flatbuffers format cannot describe larger buffers (its verifier asserts on them).
static_assert(Zel2ModelParser::kMaxFileSize + 1 == FLATBUFFERS_MAX_BUFFER_SIZE);
// The command stream's own header: the command byte count S is the word at 20.
constexpr uint64_t kCmdStreamHeaderBytes = 24;
constexpr size_t kCmdStreamSizeAt = 20;
// Past the S command bytes the stream carries the packet id at S + 1 .. S + 4.
constexpr uint64_t kCmdStreamTrailerBytes = 5;
constexpr int32_t kVitQmode = 13;

uint32_t read_u32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

struct SectionSource {
  const char* name;
  const Stream* (HeaderModel::*stream)() const;
};

// In section-id order, that of zel2_file::kSectionSlots.
constexpr std::array<SectionSource, 7> kSections{{
    {"CmdStreamBin", &HeaderModel::cmd_stream_bin_as_Stream},
    {"NnpKernelBin", &HeaderModel::nnp_kernel_bin_as_Stream},
    {"WeightsBin", &HeaderModel::weights_bin_as_Stream},
    {"ParamsBin", &HeaderModel::params_bin_as_Stream},
    {"VpuParamsBin", &HeaderModel::vpu_params_bin_as_Stream},
    {"VpuKernelBin", &HeaderModel::vpu_kernel_bin_as_Stream},
    {"McpKernelBin", &HeaderModel::mcp_kernel_bin_as_Stream},
}};
static_assert(kSections.size() == zel2_file::kSectionSlots.size());

bool contains(const std::vector<int32_t>& ids, int32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// A list that the header leaves out has no entries.
template <typename T>
flatbuffers::uoffset_t count_of(const flatbuffers::Vector<flatbuffers::Offset<T>>* list) {
  return list != nullptr ? list->size() : 0;
}

}  // namespace

Zel2ModelParser::Zel2ModelParser(std::string instance_name)
    : instance_name_(std::move(instance_name)), logger_(logger::LoggerFactory::make("Zel2ModelParser")) {}

std::optional<std::shared_ptr<IModel>> Zel2ModelParser::parse_model(std::shared_ptr<std::vector<uint8_t>> payload) {
  return parse(payload, nullptr);
}

std::optional<std::shared_ptr<IModel>> Zel2ModelParser::parse_mapped_model(
    std::shared_ptr<utils::MemoryMappedFile> file) {
  return parse(nullptr, file);
}

std::optional<std::shared_ptr<IModel>> Zel2ModelParser::parse_streamed_model(
    std::shared_ptr<utils::StreamedFileCopy> copy) {
  if (!copy || copy->size() <= 0) return std::nullopt;
  // Everything but the large bodies, read now: the parse finds all it reads
  // there; the bodies follow in section-id order, the order the device
  // writes them in.
  const auto later = zel2_file::read_all_but_large_sections(*copy);
  if (!later) return std::nullopt;
  auto parsed = parse(nullptr, copy);
  if (parsed) copy->read_in_background(*later);
  return parsed;
}

std::optional<std::shared_ptr<IModel>> Zel2ModelParser::parse(const std::shared_ptr<std::vector<uint8_t>>& payload,
                                                              const std::shared_ptr<utils::MemoryMappedFile>& file) {
  const bool from_payload = payload && !payload->empty();
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  if (from_payload) {
    data = payload->data();
    size = payload->size();
  } else if (file && file->data() != nullptr && file->size() > 0) {
    data = file->data();
    size = static_cast<uint64_t>(file->size());
  }

  // Everything the parse reads is checked first; a bad header is a failed
  // parse, never a read outside the buffer.
  auto invalid = [&](const char* reason) -> std::optional<std::shared_ptr<IModel>> {
    // The load flow reports the failed parse; a client's bad file is no fault of the proxy.
    logger_->warn(instance_name_ + ": invalid model header:", reason, "size:", size);
    return std::nullopt;
  };
  if (data == nullptr) return invalid("no payload and no mapped file");
  if (size < sizeof(flatbuffers::uoffset_t) || size > kMaxFileSize) return invalid("size out of range");
  flatbuffers::Verifier verifier(data, static_cast<size_t>(size));
  if (!ZEL2_Model::VerifyModelBuffer(verifier)) return invalid("not a Zel-2 model buffer");

  const HeaderModel* root = ZEL2_Model::GetModel(data);
  std::array<const flatbuffers::Vector<uint8_t>*, kSections.size()> streams{};
  for (size_t id = 0; id < kSections.size(); ++id) {
    const Stream* stream = (root->*kSections[id].stream)();
    if (stream == nullptr || stream->data() == nullptr) return invalid(kSections[id].name);
    streams[id] = stream->data();
  }
  const ZEL2_Model::Meta* meta = root->meta_as_Meta();
  if (meta == nullptr) return invalid("no Meta table");
  const ZEL2_Model::Version* v = root->version();
  if (v == nullptr) return invalid("no Version table");
  if (meta->scratch_size() < 0) return invalid("negative scratch size");
  if (meta->num_inputs() < 0 || meta->num_outputs() < 0) return invalid("negative number of inputs or outputs");
  const auto* layers = meta->layers();
  for (flatbuffers::uoffset_t i = 0; i < count_of(layers); ++i)
    if (layers->Get(i)->size() < 0) return invalid("negative layer size");

  const uint8_t* cmd = streams[0]->data();
  const uint64_t cmd_bytes = streams[0]->size();
  if (cmd_bytes < kCmdStreamHeaderBytes) return invalid("command stream shorter than its header");
  const uint32_t cmd_size = read_u32(cmd + kCmdStreamSizeAt);
  // S - 4 must lie in the stream, and so must the packet id at S + 1 .. S + 4.
  if (cmd_size < 4 || cmd_bytes < uint64_t{cmd_size} + kCmdStreamTrailerBytes)
    return invalid("command stream shorter than its size word says");

  const zt_version version{v->major(), v->minor(), v->patch(), v->patch_minor()};
  logger_->info("current model version:", std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                                              std::to_string(version.patch) + "." +
                                              std::to_string(version.patch_minor));

  auto bins = std::make_shared<ModelBins>();
  for (size_t id = 0; id < kSections.size(); ++id) {
    const auto* bytes = streams[id];
    const auto offset = static_cast<uint64_t>(bytes->data() - data);
    if (from_payload) {
      // A view into the payload, which the section keeps alive.
      bins->push_back(std::make_shared<PayloadModelBin>(kSections[id].name, id, kCnnBinTag, payload, bytes->size(),
                                                        offset));
    } else if (bytes->size() == 0) {
      // A mapped section of size 0 would stand for the whole file.
      bins->push_back(std::make_shared<ModelBin>(kSections[id].name, id, kCnnBinTag, nullptr));
    } else {
      bins->push_back(std::make_shared<MMapModelBin>(kSections[id].name, id, kCnnBinTag, file, bytes->size(), offset));
    }
  }

  std::vector<int32_t> input_ids;
  int32_t last_qmode = -1;
  for (flatbuffers::uoffset_t i = 0; i < count_of(meta->inputs()); ++i) {
    const auto* input = meta->inputs()->Get(i);
    logger_->debug("Layer: ", i, " qmode: ", input->qmode());
    input_ids.push_back(input->blob_id());
    last_qmode = input->qmode();
  }
  std::vector<int32_t> output_ids;
  for (flatbuffers::uoffset_t i = 0; i < count_of(meta->outputs()); ++i)
    output_ids.push_back(meta->outputs()->Get(i)->blob_id());

  // A layer listed as input and as output counts as an input only.
  uint64_t ip_size = 0;
  uint64_t op_size = 0;
  auto ip_pairs = std::make_shared<OffsetSizePairs>();
  auto op_pairs = std::make_shared<OffsetSizePairs>();
  for (flatbuffers::uoffset_t i = count_of(layers); i-- > 0;) {
    const auto* layer = layers->Get(i);
    const OffsetSizePair pair{static_cast<uint32_t>(layer->io_order()), static_cast<uint32_t>(layer->size())};
    const bool input = contains(input_ids, layer->blob_id());
    // Offsets are 32-bit places in the model's own tensors, which are sized
    // to reach the furthest layer: one that ends past 4 GiB fits no tensor.
    if ((input || contains(output_ids, layer->blob_id())) && uint64_t{pair.first} + pair.second > UINT32_MAX)
      return invalid("input or output layer ends past 4 GiB");
    if (input) {
      ip_size += pair.second;
      ip_pairs->push_back(pair);
    } else if (contains(output_ids, layer->blob_id())) {
      op_size += pair.second;
      op_pairs->push_back(pair);
    }
  }
  std::sort(ip_pairs->begin(), ip_pairs->end());
  std::sort(op_pairs->begin(), op_pairs->end());

  logger_->debug("cmd stream size :: ", cmd_size);
  const uint32_t last_sg_cmdid = cmd[cmd_size - 4];
  const uint32_t last_sg_qid = cmd[cmd_size - 3];
  const uint32_t last_sg_pktid = read_u32(cmd + cmd_size + 1);

  const std::string model_name = last_qmode == kVitQmode ? "VIT_577" : "unknown";
  const uint32_t crc = root->crc();
  logger_->debug("crc::::: ", crc);

  std::shared_ptr<IModel> record = std::make_shared<Model>(
      "Model", ip_size, static_cast<uint32_t>(meta->num_inputs()), op_size, static_cast<uint32_t>(meta->num_outputs()),
      int64_t{meta->scratch_size()}, std::move(ip_pairs), 0.0f, std::move(op_pairs), crc, model_name,
      from_payload ? payload : std::make_shared<ByteVector>(), std::move(bins), 0, 1, last_sg_qid, last_sg_pktid,
      last_sg_cmdid, version);
  return record;
}

}  // namespace tvx::wox::proxy::model
