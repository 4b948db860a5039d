/*
 * Serialises a Zel2Model into one flatbuffers buffer and makes damaged copies of such buffers.
 * classification_model gives a complete default, emulated_model adapts it to a program, and
 * build_zel2_model writes either one out. FlatBuffers allows only one table under construction at
 * a time, so the code creates strings, vectors and child tables first and keeps their offsets
 * until the parent table is opened. Flags and empty optionals in the model make the matching
 * fields absent from the buffer.
 */
#include "Zel2ModelFile.hpp"

#include <cstring>
#include <stdexcept>

#include <flatbuffers/flatbuffers.h>

#include "zel2_model_generated.h"

namespace zel::testing::model_files {

namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// Writes little-endian, whatever the host: 0x01020304 becomes 04 03 02 01. The caller must make
// sure that four bytes exist at `at`.
void put_u32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Caps a large size at 2147483647 instead of letting it wrap to a negative number; only the upper
// end is checked.
int32_t clamp_to_int32(int64_t value) {
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

Offset<ZEL2_Model::inputLayerMeta> build_input(FlatBufferBuilder& fbb, const Zel2Input& in) {
  // These offsets stay null unless filled below. Strings and vectors have to be created before the
  // table builder starts, because FlatBuffers asserts against nested construction.
  Offset<flatbuffers::String> blob_name, layout, name, type, aux_text;
  if (in.with_texts) {
    blob_name = fbb.CreateString(in.blob_name);
    layout = fbb.CreateString(in.layout);
    name = fbb.CreateString(in.name);
    type = fbb.CreateString(in.type);
  }
  if (in.aux_text) aux_text = fbb.CreateString(*in.aux_text);
  Offset<flatbuffers::Vector<float>> mean, scale;
  if (in.with_mean_and_scale) {
    mean = fbb.CreateVector(in.mean);
    scale = fbb.CreateVector(in.scale);
  }
  ZEL2_Model::inputLayerMetaBuilder b(fbb);
  // FlatBuffers does not store a plain scalar equal to its schema default, so a reader gets the
  // default for it and the field takes no space.
  b.add_input_qn(in.input_qn);
  b.add_aspect_resize(in.aspect_resize);
  b.add_aspect_resize_scale(in.aspect_resize_scale);
  b.add_bgr2rgb(in.bgr2rgb);
  b.add_blob_id(in.blob_id);
  // Must test the same flag as the creation above, so that only offsets that were really created
  // are added.
  if (in.with_texts) {
    b.add_blob_name(blob_name);
    b.add_layout(layout);
    b.add_name(name);
    b.add_type(type);
  }
  b.add_bpp(in.bpp);
  b.add_center_crop(in.center_crop);
  b.add_interpolation(in.interpolation);
  b.add_is_signed(in.is_signed);
  b.add_layer_id(in.layer_id);
  if (in.with_mean_and_scale) {
    b.add_mean(mean);
    b.add_scale(scale);
  }
  b.add_mirror(in.mirror);
  b.add_output_scale(in.output_scale);
  b.add_aux_param(in.aux_param);
  b.add_qmode(in.qmode);
  b.add_width(in.width);
  b.add_height(in.height);
  b.add_depth(in.depth);
  b.add_channels(in.channels);
  b.add_batch_size(in.batch_size);
  b.add_num(in.num);
  if (in.aux_text) b.add_aux_text(aux_text);
  return b.Finish();
}

Offset<ZEL2_Model::outputLayerMeta> build_output(FlatBufferBuilder& fbb, const Zel2Output& out) {
  Offset<flatbuffers::String> blob_name, name, fused_parent_name, layout, type, layer_output_type, aux_text;
  if (out.with_texts) {
    blob_name = fbb.CreateString(out.blob_name);
    name = fbb.CreateString(out.name);
    fused_parent_name = fbb.CreateString(out.fused_parent_name);
    layout = fbb.CreateString(out.layout);
    type = fbb.CreateString(out.type);
  }
  // Kept apart from with_texts, so that this text can be missing while the others are present, or
  // the reverse.
  if (out.layer_output_type) layer_output_type = fbb.CreateString(*out.layer_output_type);
  if (out.aux_text) aux_text = fbb.CreateString(*out.aux_text);
  ZEL2_Model::outputLayerMetaBuilder b(fbb);
  b.add_blob_id(out.blob_id);
  if (out.with_texts) {
    b.add_blob_name(blob_name);
    b.add_name(name);
    b.add_fused_parent_name(fused_parent_name);
    b.add_layout(layout);
    b.add_type(type);
  }
  if (out.layer_output_type) b.add_layer_output_type(layer_output_type);
  if (out.aux_text) b.add_aux_text(aux_text);
  b.add_bpp(out.bpp);
  b.add_layer_id(out.layer_id);
  b.add_fused_parent_id(out.fused_parent_id);
  b.add_is_output_float(out.is_output_float);
  b.add_is_signed(out.is_signed);
  b.add_is_struct_format(out.is_struct_format);
  b.add_max_dynamic_id(out.max_dynamic_id);
  b.add_num_classes(out.num_classes);
  b.add_offset(out.offset);
  b.add_output_qn(out.output_qn);
  if (out.output_scale) b.add_output_scale(*out.output_scale);
  b.add_width(out.width);
  b.add_height(out.height);
  b.add_depth(out.depth);
  b.add_channels(out.channels);
  b.add_num(out.num);
  // The same call supplies the size in the output's layer entry, so the two agree even when the
  // size is overridden.
  b.add_output_buffer_size(out.buffer_size());
  return b.Finish();
}

Offset<ZEL2_Model::LayerMeta> build_layer(FlatBufferBuilder& fbb, const Zel2Layer& layer) {
  ZEL2_Model::LayerMetaBuilder b(fbb);
  b.add_blob_id(layer.blob_id);
  b.add_io_order(layer.io_order);
  b.add_size(layer.size);
  return b.Finish();
}

}  // namespace

int64_t Zel2Input::bytes() const {
  // Widening bpp first makes the whole chain 64-bit; the default input gives 224 x 224 x 3 =
  // 150528.
  return int64_t{bpp} * width * height * depth * channels * num;
}

int32_t Zel2Output::buffer_size() const {
  // An explicit value is returned as it is, 0 and negatives included, so a test can write sizes
  // that contradict the shape.
  if (output_buffer_size) return *output_buffer_size;
  return clamp_to_int32(int64_t{bpp} * width * height * depth * channels * num);
}

std::vector<uint8_t> cmd_stream_section(uint32_t size, uint8_t last_cmdid, uint8_t last_qid, uint32_t last_pktid) {
  if (size < 24) throw std::invalid_argument("a command stream holds at least its 24-byte header");
  // For a size of 64 this makes 69 bytes: the size at 20 to 23, the command id at 60, the queue id
  // at 61 and the packet id at 65 to 68. The rest stays zero.
  std::vector<uint8_t> bytes(size + 5, 0);
  put_u32(bytes, 20, size);
  bytes[size - 4] = last_cmdid;
  bytes[size - 3] = last_qid;
  put_u32(bytes, size + 1, last_pktid);
  return bytes;
}

Zel2Model classification_model() {
  Zel2Model model;
  Zel2Input input;
  input.blob_id = 0;
  input.io_order = 0;
  model.inputs.push_back(input);
  Zel2Output output;
  output.blob_id = 1;
  // Places the output right after the input's bytes, at 150528. emulated_model resets this to 0.
  output.io_order = static_cast<int32_t>(input.bytes());
  model.outputs.push_back(output);
  model.sections[kCmdStreamBin] = cmd_stream_section(64, 7, 2, 0x01020304);
  // Each section gets its own length and fill byte, so a mix-up shows: section 2 is 32 bytes of
  // 0xa2.
  for (size_t id = 1; id < kZel2SectionCount; ++id)
    model.sections[id] = std::vector<uint8_t>(16 * id, static_cast<uint8_t>(0xa0 + id));
  return model;
}

Zel2Model emulated_model(const EmulatorProgram& program, uint32_t crc) {
  Zel2Model model = classification_model();
  model.crc = crc;
  auto& input = model.inputs.at(0);
  input.width = static_cast<int32_t>(program.input_length);
  // With depth, num and bpp left at 1, the width alone sets the byte count, so the input is
  // exactly input_length bytes. Mean and scale shrink to one value to match the single channel.
  input.height = input.channels = 1;
  input.mean = {0.0f};
  input.scale = {1.0f};
  auto& output = model.outputs.at(0);
  // The output's other dimensions are already 1, so its buffer size follows from the channels.
  output.channels = static_cast<int32_t>(program.output_length);
  output.num_classes = output.channels;
  // An io_order is the layer's offset within its own tensor: the output
  // starts its tensor, where the firmware writes it.
  output.io_order = 0;
  // The dereference relies on classification_model having filled this section.
  place_emulator_program(*model.sections[kCmdStreamBin], program);
  return model;
}

std::vector<uint8_t> build_zel2_model(const Zel2Model& model) {
  FlatBufferBuilder fbb(1024);

  std::array<Offset<ZEL2_Model::Stream>, kZel2SectionCount> streams{};
  for (size_t id = 0; id < kZel2SectionCount; ++id) {
    // An absent section keeps a null offset here, and add_stream tests the same optional before
    // using it.
    if (!model.sections[id]) continue;
    const auto data = fbb.CreateVector(*model.sections[id]);
    streams[id] = ZEL2_Model::CreateStream(fbb, data);
  }

  Offset<ZEL2_Model::Meta> meta;
  if (model.with_meta) {
    // Layer entries run inputs first, then outputs, then the extras. An input or output without an
    // entry is still written to its own list below, so only the link between the two is missing.
    std::vector<Offset<ZEL2_Model::LayerMeta>> layers;
    for (const auto& in : model.inputs)
      if (in.has_layer_entry) layers.push_back(build_layer(fbb, {in.blob_id, in.io_order, clamp_to_int32(in.bytes())}));
    for (const auto& out : model.outputs)
      if (out.has_layer_entry) layers.push_back(build_layer(fbb, {out.blob_id, out.io_order, out.buffer_size()}));
    for (const auto& extra : model.extra_layers) layers.push_back(build_layer(fbb, extra));
    std::vector<Offset<ZEL2_Model::inputLayerMeta>> inputs;
    for (const auto& in : model.inputs) inputs.push_back(build_input(fbb, in));
    std::vector<Offset<ZEL2_Model::outputLayerMeta>> outputs;
    for (const auto& out : model.outputs) outputs.push_back(build_output(fbb, out));

    // The vectors are created even when a with_ flag is clear. The flag only drops the reference
    // from Meta, and the unreferenced bytes stay in the buffer.
    const auto layers_vec = fbb.CreateVector(layers);
    const auto inputs_vec = fbb.CreateVector(inputs);
    const auto outputs_vec = fbb.CreateVector(outputs);
    ZEL2_Model::MetaBuilder b(fbb);
    if (model.with_layers) b.add_layers(layers_vec);
    if (model.with_inputs) b.add_inputs(inputs_vec);
    if (model.with_outputs) b.add_outputs(outputs_vec);
    // The default count is that of the list, whether or not its members have layer entries;
    // setting the optional makes count and list disagree.
    b.add_num_inputs(model.num_inputs.value_or(static_cast<int32_t>(model.inputs.size())));
    b.add_num_outputs(model.num_outputs.value_or(static_cast<int32_t>(model.outputs.size())));
    b.add_scratch_size(model.scratch_size);
    meta = b.Finish();
  }

  Offset<ZEL2_Model::Version> version;
  if (model.with_version)
    version = ZEL2_Model::CreateVersion(fbb, model.version[0], model.version[1], model.version[2], model.version[3]);

  ZEL2_Model::ModelBuilder b(fbb);
  // A union field is a type tag plus a value, and both must be set or both left out. Skipping the
  // pair leaves the tag at its NONE default, which readers see as an absent section.
  auto add_stream = [&](size_t id, auto add_type, auto add_value) {
    if (!model.sections[id]) return;
    (b.*add_type)(ZEL2_Model::StreamBin_Stream);
    (b.*add_value)(streams[id].Union());
  };
  add_stream(kCmdStreamBin, &ZEL2_Model::ModelBuilder::add_cmd_stream_bin_type,
             &ZEL2_Model::ModelBuilder::add_cmd_stream_bin);
  add_stream(kNnpKernelBin, &ZEL2_Model::ModelBuilder::add_nnp_kernel_bin_type,
             &ZEL2_Model::ModelBuilder::add_nnp_kernel_bin);
  add_stream(kWeightsBin, &ZEL2_Model::ModelBuilder::add_weights_bin_type, &ZEL2_Model::ModelBuilder::add_weights_bin);
  add_stream(kParamsBin, &ZEL2_Model::ModelBuilder::add_params_bin_type, &ZEL2_Model::ModelBuilder::add_params_bin);
  add_stream(kVpuParamsBin, &ZEL2_Model::ModelBuilder::add_vpu_params_bin_type,
             &ZEL2_Model::ModelBuilder::add_vpu_params_bin);
  add_stream(kVpuKernelBin, &ZEL2_Model::ModelBuilder::add_vpu_kernel_bin_type,
             &ZEL2_Model::ModelBuilder::add_vpu_kernel_bin);
  add_stream(kMcpKernelBin, &ZEL2_Model::ModelBuilder::add_mcp_kernel_bin_type,
             &ZEL2_Model::ModelBuilder::add_mcp_kernel_bin);
  if (model.with_meta) {
    b.add_meta_type(ZEL2_Model::MetaBin_Meta);
    b.add_meta(meta.Union());
  }
  if (model.with_version) b.add_version(version);
  b.add_crc(model.crc);
  // The inner Finish closes the Model table; the outer one writes the root offset into the first
  // four bytes, which damaged_zel2_buffer overwrites.
  fbb.Finish(b.Finish());

  // Copies the bytes out, since the builder owns its memory and releases it on return.
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

std::vector<uint8_t> damaged_zel2_buffer(std::vector<uint8_t> buffer, Zel2Damage damage) {
  switch (damage) {
    case Zel2Damage::kTooShort:
      buffer.resize(11);
      break;
    case Zel2Damage::kRootOffsetZero:
      put_u32(buffer, 0, 0);
      break;
    case Zel2Damage::kRootOffsetPastEnd:
      // An offset equal to the size points just past the last byte, the smallest value that is out
      // of range.
      put_u32(buffer, 0, static_cast<uint32_t>(buffer.size()));
      break;
    case Zel2Damage::kTruncated:
      // The root offset survives. FlatBuffers builds from the end towards the front, so the lost
      // half begins with what was created first, the section data.
      buffer.resize(buffer.size() / 2);
      break;
  }
  return buffer;
}

}  // namespace zel::testing::model_files
