/*
 * Parses a compiled model's flatbuffer into a ModelHeader. read checks in a fixed order, first the
 * buffer as a whole, then the six sections, the I/O sizes and the final descriptor, and stops at
 * the first failure with its reason in why. The sections are not copied: the returned spans point
 * into the caller's buffer and are valid only as long as it is.
 */
#include "ModelHeader.hpp"

#include <flatbuffers/flatbuffers.h>

#include <cstring>

#include "TSE.hpp"
#include "zel2_model_generated.h"

namespace tvx::wox::zeldevice::zel2device {

namespace {

using ZEL2_Model::Stream;
using ZEL2_Model::StreamBin;

// A section that is present but empty gives an empty span and passes; only a missing one, or one
// of another union type, gives none.
std::optional<std::span<const uint8_t>> section(StreamBin type, const Stream* stream) {
  if (type != StreamBin::StreamBin_Stream || stream == nullptr || stream->data() == nullptr) return std::nullopt;
  return std::span<const uint8_t>(stream->data()->data(), stream->data()->size());
}

// Copies the bytes because the offset need not be aligned for a 32-bit load. The caller makes sure
// that offset + 4 lies inside the span.
uint32_t word_at(std::span<const uint8_t> bytes, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace

std::optional<ModelHeader> ModelHeader::read(std::span<const uint8_t> buffer, std::string& why) {
  // Has to come before GetModel, whose accessors follow offsets in the buffer without checking
  // them.
  flatbuffers::Verifier verifier(buffer.data(), buffer.size());
  if (!ZEL2_Model::VerifyModelBuffer(verifier)) {
    why = "model header does not verify";
    return std::nullopt;
  }
  const auto* m = ZEL2_Model::GetModel(buffer.data());
  ModelHeader h;
  const struct {
    const char* name;
    StreamBin type;
    const Stream* stream;
    std::span<const uint8_t>* out;
  } sections[] = {
      {"kernel_lib", m->nnp_kernel_bin_type(), m->nnp_kernel_bin_as_Stream(), &h.kernel_lib},
      {"params", m->params_bin_type(), m->params_bin_as_Stream(), &h.params},
      {"vpu_params", m->vpu_params_bin_type(), m->vpu_params_bin_as_Stream(), &h.vpu_params},
      {"vpu_kernel_lib", m->vpu_kernel_bin_type(), m->vpu_kernel_bin_as_Stream(), &h.vpu_kernel_lib},
      {"weights", m->weights_bin_type(), m->weights_bin_as_Stream(), &h.weights},
      {"cmd_stream", m->cmd_stream_bin_type(), m->cmd_stream_bin_as_Stream(), &h.cmd_stream},
  };
  for (const auto& s : sections) {
    const auto bytes = section(s.type, s.stream);
    if (!bytes) {
      why = std::string("model lacks its ") + s.name + " section";
      return std::nullopt;
    }
    *s.out = *bytes;
  }
  const auto* meta = m->meta_as_Meta();
  if (meta == nullptr) {
    why = "model lacks its io description";
    return std::nullopt;
  }
  // Tested before the casts below, which would turn -1 into a huge unsigned size.
  if (meta->f6() < 0 || meta->f7() < 0) {
    why = "model io sizes are negative";
    return std::nullopt;
  }
  h.ip_size = static_cast<uint64_t>(meta->f6());
  h.op_size = static_cast<uint64_t>(meta->f7());
  h.model_id = m->crc();

  // The command bytes follow the section's header; the last 32 of them are the final descriptor.
  const auto cs = h.cmd_stream;
  if (cs.size() < CMD_STREAM_HEADER) {
    why = "command stream shorter than its header";
    return std::nullopt;
  }
  const uint64_t count = word_at(cs, CMD_COUNT_OFFSET);
  // The subtraction cannot wrap after the length check above. A 92-byte section accepts counts
  // from 32 to 64.
  if (count < FINAL_DESC_SIZE || count > cs.size() - CMD_STREAM_HEADER) {
    why = "command stream count does not fit its section";
    return std::nullopt;
  }
  h.qpcmds = cs.subspan(CMD_STREAM_HEADER, count);
  tse::tse_desc last;
  std::memcpy(&last, h.qpcmds.data() + count - FINAL_DESC_SIZE, sizeof last);
  h.cmdid = last.cmdid;
  h.qid = last.qid;
  h.pkid = last.pkid;
  // The queue id picks the registers an inference writes: one of the engine's 64 streams.
  if (h.qid > 63) {
    why = "final descriptor names no stream of the engine";
    return std::nullopt;
  }
  return h;
}

}  // namespace tvx::wox::zeldevice::zel2device
