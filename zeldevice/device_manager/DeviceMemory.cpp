// Device memory access, tensors, model contexts, bindings, the tensor and
// memory managers, DRAM statistics and the sensor readers.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/printers.hpp"
#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "device_manager/Device.hpp"
#include "device_manager/DramMemoryStats.hpp"
#include "device_manager/IDramMemoryStats.hpp"
#include "device_manager/SectionPieces.hpp"
#include "hif_handle/HifHandle.hpp"
#include "io/IZelIO.hpp"
#include "io/ZelioSensors.hpp"
#include "memory_manager/MemoryManager.hpp"
#include "model/IModel.hpp"
#include "model/IModelBin.hpp"
#include "model/ModelContext.hpp"
#include "model/ModelDeviceBinding.hpp"
#include "tensor_manager/IIOSBuffer.hpp"
#include "tensor_manager/ITensor.hpp"
#include "tensor_manager/ITensorManager.hpp"
#include "tensor_manager/Stats.hpp"
#include "tensor_manager/TensorManagerBase.hpp"
#include "tensor_manager/TensorManagerFactory.hpp"
#include "utils/api_context.hpp"

namespace tvx::wox::proxy::device_manager {

namespace {

using zeldevice::hif_req_t;
using zeldevice::hif_rsp_t;

// One fixed device address serves every load that goes through the context record, so each such
// load overwrites the record of the one before it.
constexpr uint64_t kModelContextAddr = zeldevice::MODEL_META_ADDR;
// The last field, MCP_KERNEL, starts at 204 and is 8 bytes wide, which gives 212. A field added
// behind it must raise this number, or its bytes stay on the host.
constexpr size_t kModelContextBytes = 212;
// Slots of 32 bytes follow one another from here: index 2 lies at 0x80003A00 + 64 = 0x80003A40.
constexpr uint64_t kInferenceContextBase = 0x80003A00;
constexpr uint64_t kInferenceContextReg = 0x13003C;
// Byte offset, inside the command stream section, of the stream's 32-bit length. The section must
// hold at least 24 bytes for it to be read.
constexpr uint32_t kCmdStreamLengthAt = 20;
constexpr char kVitModelName[] = "VIT_577";

// Model context fields.
namespace ctx {
// These are byte offsets; the width of a field is set only by the type given to put. INPUTS,
// OUTPUTS and SCRATCH are each arrays of three 8-byte addresses, so INPUTS covers 88 to 111 and
// OUTPUTS starts at 112.
constexpr size_t CP_IDX = 0, NNP_KERNEL = 4, WEIGHTS = 12, PARAMS = 20, VPU_KERNEL = 28, VPU_PARAMS = 32,
                 CMD_STREAM = 40, CMD_LENGTH = 48, LAST_QID = 56, LAST_PKTID = 64, LAST_CMDID = 72, LAST_CMD = 80,
                 INPUTS = 88, OUTPUTS = 112, SCRATCH = 136, FIXED_2000 = 184, VIT_BASE = 192, VIT_TOKENS = 200,
                 MCP_KERNEL = 204;
}  // namespace ctx

// T decides how many bytes are overwritten, which is why the callers spell it out instead of
// letting it be deduced.
template <typename T>
void put(uint8_t* record, size_t at, T value) {
  // Copied bytewise because 8-byte values land on offsets such as 4, 12 and 20, where a direct
  // store through a uint64_t pointer would be misaligned.
  std::memcpy(record + at, &value, sizeof value);
}

// A missing list, an index past its end and an empty entry all give 0, so an absent section is
// recorded as address 0 and does not stop the load.
uint64_t bin_address(const std::shared_ptr<TensorList>& bins, size_t k) {
  if (!bins || k >= bins->size() || !(*bins)[k]) return 0;
  return (*bins)[k]->get_address();
}

// What the response to a model load says, by its status word at 40.
uint32_t load_word(const hif_rsp_t& rsp) {
  return zeldevice::hif_get<zeldevice::hif_rsp_field::MODEL_STATUS, uint32_t>(rsp);
}

}  // namespace

// ---- guarded access ----

zt_status_code Device::guarded_access_result(zt_status_code status) {
  // Only results that come from the backend pass through here. The refusals for an inaccessible
  // device, an unaligned address or a zero size return earlier, so they never end the process,
  // even with exit_on_interface_error set.
  if (status != ZT_SUCCESS && exit_on_interface_error) {
    logger->error("exiting proxy at interface error, status:", to_cstring(status));
    std::exit(1);
  }
  return status;
}

// Accessibility is tested before alignment, so an inaccessible device answers
// ZT_ENDPOINT_NOT_REACHABLE whatever the address. On either refusal the value keeps what the
// caller had in it.
zt_status_code Device::reg_read(uint64_t addr, uint32_t& value) {
  logger->trace("reg_read");
  if (!is_accessible()) {
    logger->warn("pre checks failed rr");
    return ZT_ENDPOINT_NOT_REACHABLE;
  }
  // Registers are aligned words; the debug requests carry a client's address.
  if (addr % 4 != 0) {
    logger->error("reg_read at unaligned address", fmt::format("0x{:x}", addr), "refused");
    return ZT_INVALID_VALUE;
  }
  return guarded_access_result(io->reg_read(addr, value, nullptr));
}

zt_status_code Device::reg_write(uint64_t addr, uint32_t value) {
  logger->trace("reg_write");
  if (!is_accessible()) {
    logger->warn("pre checks failed rw");
    return ZT_ENDPOINT_NOT_REACHABLE;
  }
  // Registers are aligned words; the debug requests carry a client's address.
  if (addr % 4 != 0) {
    logger->error("reg_write at unaligned address", fmt::format("0x{:x}", addr), "refused");
    return ZT_INVALID_VALUE;
  }
  return guarded_access_result(io->reg_write(addr, value, nullptr));
}

zt_status_code Device::buf_read(uint64_t addr, uint8_t* destination, uint64_t size) {
  logger->trace("buf_read");
  if (!is_accessible()) {
    logger->warn("pre checks failed, disallow buf read addr:", fmt::format("0x{:x}", addr), ", size:", size);
    return ZT_ENDPOINT_NOT_REACHABLE;
  }
  // A zero size is an error here, not an empty success, so callers that split a transfer must
  // leave out an empty last piece.
  if (size == 0) return ZT_INVALID_VALUE;
  return guarded_access_result(io->buf_read(addr, destination, size, nullptr));
}

zt_status_code Device::buf_write(uint64_t addr, const uint8_t* source, uint64_t size) {
  logger->trace("buf_write");
  if (!is_accessible()) {
    logger->warn("pre checks failed, disallow buf write addr:", fmt::format("0x{:x}", addr), ", size:", size);
    return ZT_ENDPOINT_NOT_REACHABLE;
  }
  if (size == 0) return ZT_INVALID_VALUE;
  return guarded_access_result(io->buf_write(addr, source, size, nullptr));
}

// Goes straight to the given backend, past the accessibility test and the exit on interface
// errors, so it does not depend on this device's state. The value is cleared first, so it is 0
// when there is no backend.
zt_status_code Device::read_hw_version(ZelIOPtr target, uint32_t& value) {
  value = 0;
  if (!target) return ZT_ENDPOINT_NOT_REACHABLE;
  return target->reg_read(kFirmwareVersionReg, value, nullptr);
}

// ---- tensors ----

zt_status_code Device::write_to_tensor(TensorPtr tensor, std::shared_ptr<std::vector<uint8_t>> buffer,
                                       ZelIOPtr target) {
  logger->trace("write_to_tensor");
  if (!buffer || buffer->empty()) {
    logger->error("buffer is empty");
    return ZT_FAILURE_UNKOWN;
  }
  if (!tensor) return ZT_INVALID_VALUE;
  // The tensor's size decides the length: a 100-byte buffer for a 64-byte tensor writes 64 bytes
  // and the rest is ignored.
  const uint64_t size = tensor->get_size();
  // The write covers the whole tensor: a shorter buffer would be read past its end.
  if (buffer->size() < size) {
    logger->error("buffer smaller than the tensor, buffer:", buffer->size(), "tensor:", size);
    return ZT_INVALID_VALUE;
  }
  // A given target is written directly, without the accessibility test and without the exit on
  // interface errors; with none, the device's own guarded buf_write does both. The other methods
  // here that take a target choose in the same way.
  if (target) return target->buf_write(tensor->get_address(), buffer->data(), size, nullptr);
  return buf_write(tensor->get_address(), buffer->data(), size);
}

// No length is passed in, so the caller must provide room for tensor->get_size() bytes at the
// destination.
zt_status_code Device::read_from_tensor(TensorPtr tensor, uint8_t* destination, ZelIOPtr target) {
  logger->trace("read_from_tensor");
  if (!tensor || destination == nullptr) return ZT_INVALID_VALUE;
  if (target) return target->buf_read(tensor->get_address(), destination, tensor->get_size(), nullptr);
  return buf_read(tensor->get_address(), destination, tensor->get_size());
}

// Copies one model section into its tensor in pieces of at most kSectionWritePiece bytes. It stops
// at the first failure, and the pieces written before that stay in device memory.
zt_status_code Device::write_model_bin_to_tensor(TensorPtr tensor, std::shared_ptr<model::IModelBin> bin,
                                                 ZelIOPtr target) {
  const auto meta = bin ? bin->get_bin_meta() : nullptr;
  if (!meta || !tensor) {
    logger->error("write_model_bin_to_tensor failed, could not fetch bin_meta");
    return ZT_TENSOR_WRITE_FAILURE;
  }
  if (tensor->get_size() < meta->size) {
    logger->error("write_model_bin_to_tensor failed, tensor size is less than bin size");
    return ZT_TENSOR_WRITE_FAILURE;
  }
  // The chain sorts by kind: host bytes must exist and be non-empty, a mapped section needs a live
  // mapping, and other kinds are refused. An empty section therefore fails when it is host memory,
  // but when mapped it writes nothing and succeeds.
  if (meta->kind == model::kBinKindHost) {
    // Exactly the section's bytes: the tensor may be larger than the section.
    // A copied section and one left in the request's payload alike.
    if (meta->size == 0 || meta->data == nullptr) {
      logger->error("buffer is empty");
      return ZT_FAILURE_UNKOWN;
    }
  } else if (meta->kind != model::kBinKindMapped) {
    return ZT_TENSOR_WRITE_FAILURE;
  } else if (!meta->mmap_handle || meta->mmap_handle->data() == nullptr || meta->data == nullptr) {
    logger->error("write_model_bin_to_tensor failed, mmap_handle not proper");
    return ZT_TENSOR_WRITE_FAILURE;
  }

  const auto started = std::chrono::steady_clock::now();
  const uint64_t size = meta->size;
  // Both lambdas below capture src and dst by reference, so the loop only has to advance the two
  // together for the next piece to be read, written and logged at the right place.
  const uint8_t* src = meta->data;
  uint64_t dst = tensor->get_address();
  const auto write = [&](uint64_t n) -> zt_status_code {
    // A copy of the file that is still being read: each piece waits for its bytes.
    const uint64_t at = meta->offset + static_cast<uint64_t>(src - meta->data);
    // The wait is in file positions: the section's offset plus what has been written so far. With
    // offset 4096 and one piece done, it covers the n bytes from 4096 + kSectionWritePiece.
    // Sections without a mapping skip the wait.
    if (meta->mmap_handle && !meta->mmap_handle->wait_until_read(at, at + n)) {
      logger->error("write_model_bin_to_tensor failed, the model file could not be read");
      return ZT_TENSOR_WRITE_FAILURE;
    }
    // Without a target each piece goes through the guarded buf_write, so a device that becomes
    // inaccessible midway stops the copy at the next piece.
    const auto status = target ? target->buf_write(dst, src, n, nullptr) : buf_write(dst, src, n);
    if (status != ZT_SUCCESS) logger->error("write_model_bin_to_tensor failed, bufwrite error");
    return status;
  };
  // The addresses are formatted only when the line is written.
  const bool log_pieces = logger->get_log_level() <= spdlog::level::debug;
  // Must be called before src and dst advance, since it prints their present values.
  const auto log_piece = [&](uint64_t i) {
    if (log_pieces)
      logger->debug("writing model bin split:", i, " src_addr(host):", fmt::format("{}", fmt::ptr(src)),
                    " dst_addr(device):", fmt::format("0x{:x}", dst));
  };
  // The test means size >= kSectionWritePiece. With a piece of P bytes, a section of 2P + 5 gives
  // two full writes and a rest of 5, and one of exactly P gives one write and no rest. Smaller
  // sections go out in a single write without a piece line.
  if (size > kSectionWritePiece - 1) {
    const uint64_t full = size / kSectionWritePiece;
    for (uint64_t i = 0; i < full; ++i) {
      log_piece(i);
      if (const auto status = write(kSectionWritePiece); status != ZT_SUCCESS) return status;
      src += kSectionWritePiece;
      dst += kSectionWritePiece;
    }
    // A section of whole pieces has no remainder to write: a write of 0 bytes
    // is refused by the guarded access.
    if (const uint64_t rest = size % kSectionWritePiece; rest != 0) {
      // The full pieces were numbered 0 to full - 1, so the remainder takes the number full.
      log_piece(full);
      if (const auto status = write(rest); status != ZT_SUCCESS) return status;
    }
  } else if (size != 0) {
    if (const auto status = write(size); status != ZT_SUCCESS) return status;
  }
  // The time includes waiting for the model file to be read, not just the transfer to the device.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  logger->info("Time taken for model write:", elapsed, "ms");
  return ZT_SUCCESS;
}

// Sends only the first kLlmHeaderSize bytes of the record to addr, where the caller has placed the
// parameters. Missing params are reported as a tensor write failure.
zt_status_code Device::write_rebased_llm_params(uint64_t addr, std::shared_ptr<model::model_context> params,
                                                ZelIOPtr target) {
  if (!params) return ZT_TENSOR_WRITE_FAILURE;
  if (target) return target->buf_write(addr, params->bytes, model::kLlmHeaderSize, nullptr);
  return buf_write(addr, params->bytes, model::kLlmHeaderSize);
}

// ---- model context ----

zt_status_code Device::prepare_and_write_model_context(std::shared_ptr<model::model_context> context,
                                                       uint64_t cp_idx, std::shared_ptr<model::IModel> model,
                                                       std::shared_ptr<TensorList> bin_tensors, ZelIOPtr target) {
  // Loads take one of two forms. An LLM load carries its section address in the request itself;
  // other models have a context record filled and written to the device, and the request carries
  // the record's address. Both then share the exchange and the check of the answer at the end.
  logger->trace("prepare_and_write_model_context");
  if (!context || !model) return ZT_MODEL_LOAD_FAILURE;
  const uint32_t type = model->get_model_type();
  logger->info("model type:", type, ", device_type:", device_type);
  const uint32_t crc = model->get_crc32();

  auto req = std::make_shared<hif_req_t>();
  const bool llm = model::is_llm_model_type(type);
  if (llm) {
    // In this branch the context record is neither filled nor written; it only had to be non-null
    // to get here.
    req->type = zeldevice::LLM_MODEL_LOAD;
    zeldevice::hif_put<zeldevice::hif_req_field::MODEL_ID, uint32_t>(*req, static_cast<uint32_t>(cp_idx));
    const uint64_t ztm = bin_address(bin_tensors, 0);
    zeldevice::hif_put<zeldevice::hif_req_field::ZTM_ADDR, uint64_t>(*req, ztm);
    zeldevice::hif_put<zeldevice::hif_req_field::LLM_LOAD_WORD_40, uint32_t>(*req, zeldevice::LLM_MODEL_LOAD_WORD_40);
    zeldevice::hif_put<zeldevice::hif_req_field::LLM_LOAD_WORD_44, uint32_t>(*req, zeldevice::LLM_MODEL_LOAD_WORD_44);
    logger->info("model crc: ", crc, ", model ztm addr: ", fmt::format("0x{:x}", ztm), ", cp_idx: ", cp_idx);
  } else {
    // The caller's record is the one written: bytes 28..31 hold the VPU
    // kernel address the firmware reads there.
    uint8_t* record = context->bytes;
    const bool mcp_kernel = configuration().mcp_kernel_from_ztm;
    // The names follow the order of the bins, in which the VPU parameters are bin 4 and the VPU
    // kernel is bin 5. The record has those two the other way round, so the indices in the puts
    // below must not be put in sequence.
    static constexpr const char* kNames[] = {"cmd_stream_addr", "nnp_kernel_lib_addr", "weights_addr", "params_addr",
                                             "vpu_params_addr", "vpu_kernel_lib_addr", "mcp_kernel_lib_addr"};
    const auto bins = model->get_model_bins();
    // The seventh bin is listed only when the MCP kernel is taken from the model; otherwise its
    // field is written as 0 further down.
    for (size_t k = 0; k < (mcp_kernel ? 7u : 6u); ++k) {
      const auto meta = bins && k < bins->size() && (*bins)[k] ? (*bins)[k]->get_bin_meta() : nullptr;
      logger->info("model_crc", crc, kNames[k], fmt::format("0x{:x}", bin_address(bin_tensors, k)), " size",
                   meta ? meta->size : 0);
    }
    const uint64_t cmd_stream = bin_address(bin_tensors, 0);
    // Stays 0 when the first section is absent, has no host bytes or is shorter than 24 bytes.
    uint32_t cmd_length = 0;
    if (const auto meta = bins && !bins->empty() && bins->front() ? bins->front()->get_bin_meta() : nullptr;
        meta && meta->data != nullptr && meta->size >= kCmdStreamLengthAt + 4) {
      std::memcpy(&cmd_length, meta->data + kCmdStreamLengthAt, sizeof cmd_length);
    }
    put<uint32_t>(record, ctx::CP_IDX, static_cast<uint32_t>(cp_idx));
    put<uint64_t>(record, ctx::NNP_KERNEL, bin_address(bin_tensors, 1));
    put<uint64_t>(record, ctx::WEIGHTS, bin_address(bin_tensors, 2));
    put<uint64_t>(record, ctx::PARAMS, bin_address(bin_tensors, 3));
    // Only the low 32 bits are kept, because VPU_PARAMS begins at 32, four bytes further on. An
    // 8-byte put here would run into that field.
    put<uint32_t>(record, ctx::VPU_KERNEL, static_cast<uint32_t>(bin_address(bin_tensors, 5)));
    put<uint64_t>(record, ctx::VPU_PARAMS, bin_address(bin_tensors, 4));
    put<uint64_t>(record, ctx::CMD_STREAM, cmd_stream);
    put<uint32_t>(record, ctx::CMD_LENGTH, cmd_length);
    // These fields lie 8 bytes apart but only 4 are written: bytes 56 to 59 are set, while 60 to
    // 63 keep what the caller's record held. CMD_LENGTH and FIXED_2000 leave a gap in the same
    // way.
    put<uint32_t>(record, ctx::LAST_QID, model->get_last_sg_qid());
    put<uint32_t>(record, ctx::LAST_PKTID, model->get_last_sg_pktid());
    put<uint32_t>(record, ctx::LAST_CMDID, model->get_last_sg_cmdid());
    // Address of the last 4-byte word of the stream: a stream at 0x1000 with length 0x40 gives
    // 0x103C.
    put<uint64_t>(record, ctx::LAST_CMD, cmd_stream + cmd_length - 4);
    put<uint32_t>(record, ctx::FIXED_2000, 2000);
    // Chosen by the exact model name. Other models have zeros written to both fields, so a record
    // that is used again carries nothing over from an earlier model.
    const bool vit = model->get_name() == kVitModelName;
    put<uint32_t>(record, ctx::VIT_BASE, vit ? 0x12000000u : 0u);
    put<uint32_t>(record, ctx::VIT_TOKENS, vit ? 577u : 0u);
    put<uint64_t>(record, ctx::MCP_KERNEL, mcp_kernel ? bin_address(bin_tensors, 6) : 0);

    // The model's buffer sets must have been allocated before this call, because their addresses
    // become part of the record. A null list fails the load; an empty one passes and leaves the
    // slot fields as the caller had them.
    const auto sets = tensor_manager ? tensor_manager->get_list_of_ios_buffer(model) : nullptr;
    if (!sets) {
      logger->info(" No ios slots allocated");
      return ZT_MODEL_LOAD_FAILURE;
    }
    logger->info(" ios_buf_vec size: ", sets->size());
    // The record has room for three sets: a fourth input would land at 88 + 24 = 112, on top of
    // the first output. With fewer sets the remaining slot fields are left untouched.
    for (size_t slot = 0; slot < std::min<size_t>(3, sets->size()); ++slot) {
      const auto& set = (*sets)[slot];
      const auto in = set ? set->get_input_tensor() : nullptr;
      const auto out = set ? set->get_output_tensor() : nullptr;
      const auto scratch = set ? set->get_scratch_tensor() : nullptr;
      const uint64_t in_addr = in ? in->get_address() : 0;
      const uint64_t out_addr = out ? out->get_address() : 0;
      const uint64_t scratch_addr = scratch ? scratch->get_address() : 0;
      put<uint64_t>(record, ctx::INPUTS + 8 * slot, in_addr);
      put<uint64_t>(record, ctx::OUTPUTS + 8 * slot, out_addr);
      put<uint64_t>(record, ctx::SCRATCH + 8 * slot, scratch_addr);
      logger->info("model_crc:", crc, ", slot no:", slot, ", input addr:", fmt::format("0x{:x}", in_addr),
                   ", output addr:", fmt::format("0x{:x}", out_addr), ", scratch addr:",
                   fmt::format("0x{:x}", scratch_addr));
    }
    // The record has to be on the device before the request is sent, since the request names only
    // its address.
    const auto written = target ? target->buf_write(kModelContextAddr, record, kModelContextBytes, nullptr)
                                : buf_write(kModelContextAddr, record, kModelContextBytes);
    if (written != ZT_SUCCESS) return written;

    req->type = zeldevice::MODEL_LOAD;
    req->qid = zeldevice::MCP0_INF_QID;
    zeldevice::hif_put<zeldevice::hif_req_field::MODEL_ID, uint32_t>(*req, static_cast<uint32_t>(cp_idx));
    zeldevice::hif_put<zeldevice::hif_req_field::MODEL_META_ADDR, uint64_t>(*req, kModelContextAddr);
  }

  // The handle stamps the request's command id, by which its answer is matched.
  auto handle = std::make_shared<hif_handle::HifHandle>(zeldevice::MCP0_INF_QID, req);
  hif_rsp_t rsp;
  // With a target the request is exchanged directly over that backend. Otherwise it goes through
  // the device's request queue and this thread waits for the answer, up to kHifWaitTimeoutUs.
  if (target) {
    bool written = false;
    const auto status = exchange_direct(target, zeldevice::MCP0_INF_QID, *req, rsp, true, written);
    if (status != ZT_SUCCESS) {
      logger->error(llm ? " push to hif failed, status:" : "failed to push hif, status:", to_cstring(status));
      return status;
    }
  } else {
    if (const auto pushed = push_hif_req_async(handle); pushed != ZT_SUCCESS) {
      logger->error(llm ? " push to hif failed, status:" : "failed to push hif, status:", to_cstring(pushed));
      return pushed;
    }
    if (const auto waited = wait_for_hif_resp(handle, kHifWaitTimeoutUs); waited != ZT_SUCCESS) {
      logger->error(llm ? " wait on hif failed, status:" : "failed to wait for hif, status:", to_cstring(waited));
      return waited;
    }
    if (const auto answer = handle->get_hif_rsp()) rsp = *answer;
  }

  // A completed exchange says only that an answer came; whether the model was loaded is decided by
  // this word alone.
  const uint32_t word = load_word(rsp);
  if (word == zeldevice::HIF_RSP_POSITIVE) {
    if (llm) {
      logger->info("received positive response for model load");
    } else {
      logger->debug("model load via hif succeeded");
    }
    return ZT_SUCCESS;
  }
  // Counts as success, so a repeated load under the same cp_idx does not fail for the caller.
  if (word == zeldevice::HIF_RSP_ALREADY_LOADED) {
    logger->warn("model already loaded with id:", cp_idx);
    return ZT_SUCCESS;
  }
  if (llm) {
    logger->error("model load failed, received negative response for model load hif request:", handle->print());
  } else {
    logger->error("model load via hif failed, status:", fmt::format("0x{:x}", word));
  }
  return ZT_MODEL_LOAD_FAILURE;
}

// ---- inference context ----

zt_status_code Device::prepare_and_write_inference_context(std::shared_ptr<tensor_manager::IIOSBuffer> buffers,
                                                           const uint8_t* input, uint64_t, uint32_t& context_index) {
  // Fills a 32-byte context slot, copies the input to the device and then writes the slot's index
  // to a register. The caller gets the index through context_index.
  logger->trace("prepare_and_write_inference_context");
  const auto in = buffers ? buffers->get_input_tensor() : nullptr;
  const auto out = buffers ? buffers->get_output_tensor() : nullptr;
  if (!in || !out) return ZT_INVALID_VALUE;
  const uint64_t in_addr = in->get_address();
  const uint64_t out_addr = out->get_address();
  // The index is used up even if a later write fails; the next call moves on to the following
  // slot.
  context_index = next_context_index();

  // Starts zeroed, so the words that are not set below, at 0, 8, 12 and 16, go out as 0.
  uint8_t record[32] = {};
  put<uint32_t>(record, 4, 0xF5F5F5F5);
  put<uint32_t>(record, 20, 1);
  // The record has 32-bit address words, so only the low half of each tensor address is kept.
  put<uint32_t>(record, 24, static_cast<uint32_t>(in_addr));
  put<uint32_t>(record, 28, static_cast<uint32_t>(out_addr));
  if (const auto status = buf_write(kInferenceContextBase + 32ull * context_index, record, sizeof record);
      status != ZT_SUCCESS) {
    return status;
  }
  // The length is the input tensor's size, not the unnamed size parameter, so the input pointer
  // must cover that many bytes.
  if (const auto status = buf_write(in_addr, input, in->get_size()); status != ZT_SUCCESS) return status;
  // Comes last: when the register names the slot, its record and the input are already in device
  // memory.
  return reg_write(kInferenceContextReg, context_index);
}

// The counter holds the last number handed out. From -1 the first call gives 0, the next 1, and
// after kContextSlots calls the slots are used again from 0. The atomic increment gives concurrent
// callers different numbers.
uint32_t Device::next_context_index() {
  return static_cast<uint32_t>(context_counter.fetch_add(1) + 1) % kContextSlots;
}

// Minus one, not zero, so that the next index handed out is slot 0.
void Device::reset_inference_context_counters() {
  context_counter.store(-1);
  reserved_value.store(0);
}

// The running count before it is wrapped to a slot; -1 means that no index was handed out since
// the reset.
int32_t Device::inference_context_counter() const { return context_counter.load(); }

// ---- bindings ----

std::optional<BindingPtr> Device::get_model_device_bind_by_id(uint32_t model_id) {
  logger->trace("get_model_device_bind_by_id");
  std::lock_guard<std::mutex> lock(bind_lock);
  auto binding = device_model_bind_map->at(model_id);
  // An absent id and an entry holding a null binding both read as no binding.
  if (!binding || !*binding) {
    logger->trace("model doesnt exist");
    return std::nullopt;
  }
  return *binding;
}

bool Device::insert_in_model_device_bind_map(uint32_t model_id, BindingPtr binding) {
  logger->trace("insert_in_model_device_bind_map");
  std::lock_guard<std::mutex> lock(bind_lock);
  // The test and the store happen in one callback on the entry, so two inserts of the same id
  // cannot both succeed. If a binding is already there it stays, and false is returned.
  const bool inserted = device_model_bind_map->update(model_id, [&](BindingPtr& slot) {
    if (slot) return false;
    slot = std::move(binding);
    return true;
  });
  if (!inserted) logger->error("model already exist");
  return inserted;
}

bool Device::remove_from_model_device_bind_map(uint32_t model_id) {
  logger->trace("remove_from_model_device_bind_map");
  std::lock_guard<std::mutex> lock(bind_lock);
  // Takes the entry out of the map only; nothing is sent to the device here.
  if (!device_model_bind_map->extract(model_id)) {
    logger->error("model doesnt exist");
    return false;
  }
  return true;
}

// Does not take bind_lock, so the count can be out of date as soon as it is returned if models are
// being bound or removed.
size_t Device::get_loaded_model_count() { return device_model_bind_map->size(); }

std::shared_ptr<BindingList> Device::get_all_loaded_models() {
  // One snapshot under the map's lock.
  return std::make_shared<BindingList>(device_model_bind_map->values());
}

// ---- managers and statistics ----

zt_status_code Device::initialize_tensor_manager() {
  logger->trace("initialize_tensor_manager");
  const auto& config = configuration();
  // The memory manager comes first because the tensor manager is built on top of it.
  auto memory = std::make_shared<memory_manager::MemoryManager>("MemoryManager_" + std::to_string(device_id));
  const int status = memory->init(config.memory_manager);
  if (status != 0) {
    logger->error("memory manager initialisation failed, status:", status);
    // The memory manager's own status is handed on as a status code. The members are assigned only
    // after this point, so a failed initialisation leaves them as they were.
    return static_cast<zt_status_code>(status);
  }
  auto stats = std::make_shared<tensor_manager::Stats>();
  auto tensors = tensor_manager::create_tensor_manager("TensorManager_" + std::to_string(device_id),
                                                       config.tensor_manager, memory, stats);
  memory_manager = memory;
  tensor_manager = tensors;
  return ZT_SUCCESS;
}

// The overall figures come from the memory manager and are 0 while there is none. The model and
// tensor figures are worked out separately, from the sizes of the bindings now in the map.
std::shared_ptr<IDramMemoryStats> Device::get_dram_memory_stats() {
  const auto stats = memory_manager ? memory_manager->get_stats() : nullptr;
  std::vector<DramMemoryStats::ModelFootprint> footprints;
  const auto bindings = get_all_loaded_models();
  for (const auto& binding : *bindings) {
    DramMemoryStats::ModelFootprint footprint;
    if (const auto tensors = binding->get_bin_tensors()) {
      for (const auto& tensor : *tensors)
        if (tensor) footprint.bin_sizes.push_back(tensor->get_size());
    }
    if (const auto model = binding->get_model()) {
      // What the buffer sets hold, which reach the furthest layer.
      footprint.ip_size = tensor_manager::TensorManagerBase::input_tensor_size(model);
      footprint.op_size = tensor_manager::TensorManagerBase::output_tensor_size(model);
      footprint.scratch_size = model->get_scratch_size();
    }
    // Added even if the binding had no tensors or no model; the parts that were missing then keep
    // their defaults.
    footprints.push_back(std::move(footprint));
  }
  return std::make_shared<DramMemoryStats>(
      stats ? stats->get_total_mem() : 0, stats ? stats->get_total_allocated_mem() : 0,
      stats ? stats->get_free_mem() : 0, stats ? stats->get_reserved_mem() : 0,
      DramMemoryStats::model_mem_of(footprints), DramMemoryStats::tensor_mem_of(footprints));
}

// ---- sensors ----

namespace {

// With stats logging on, the readers log the raw register value.
zeldevice::ContextPtr sensor_context(bool log_raw) {
  return log_raw ? std::make_shared<api_context::Context>(api_context::CONTEXT_FLAG_LOG_RAW_VALUE) : nullptr;
}

}  // namespace

// An inaccessible device gives 0, which the caller cannot tell from a reading of 0 except by the
// warning in the log.
uint32_t Device::get_device_temp() {
  if (!is_accessible()) {
    logger->warn("device is not in good state, do not allow access for checking temperature");
    return 0;
  }
  logger->trace("get_device_temp");
  // The local copy shares ownership, so the backend stays alive until the reading is done.
  ZelIOPtr handle = io;
  const auto context = sensor_context(configuration().enable_stats_logging);
  return zelio_get_temperature(&handle, 0, &context);
}

// Follows the same steps as the temperature reader, including 0 for an inaccessible device.
uint32_t Device::get_device_volt() {
  if (!is_accessible()) {
    logger->warn("device is not in good state, do not allow access for checking volt");
    return 0;
  }
  logger->trace("get_device_temp");
  ZelIOPtr handle = io;
  const auto context = sensor_context(configuration().enable_stats_logging);
  return zelio_get_voltage(&handle, 0, &context);
}

namespace {
// A plain integer, so that the time of the last reading can be kept in an atomic and claimed with
// a compare-exchange.
int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// Reads the state from the device and records it for get_known_thermal_state. For an inaccessible
// device it returns unknown and leaves the kept state and its time unchanged.
ENDPOINT_STATE Device::get_device_thermal_state() {
  if (!is_accessible()) {
    logger->warn("device is not in good state, not allowing thermal state check, return unknown");
    return ENDPOINT_STATE_THERMAL_UNKNOWN;
  }
  logger->trace("get_device_thermal_state");
  ZelIOPtr handle = io;
  const auto context = sensor_context(configuration().enable_stats_logging);
  const auto read = static_cast<ENDPOINT_STATE>(zelio_get_thermal_state(&handle, &context));
  thermal_read_at.store(steady_now_ns(), std::memory_order_relaxed);
  // The exchange returns the former state. A difference raises power_epoch, and that is what makes
  // get_endpoint_clocks drop its kept clocks.
  if (known_thermal.exchange(read, std::memory_order_relaxed) != read) power_epoch.fetch_add(1);
  return read;
}

// Gives the kept state while it is younger than kThermalRefreshNs, so frequent callers do not each
// cause a device access.
ENDPOINT_STATE Device::get_known_thermal_state() {
  int64_t last = thermal_read_at.load(std::memory_order_relaxed);
  const int64_t now = steady_now_ns();
  // One caller reads; the others take the kept state meanwhile.
  if (now - last >= kThermalRefreshNs && thermal_read_at.compare_exchange_strong(last, now)) {
    return get_device_thermal_state();
  }
  return known_thermal.load(std::memory_order_relaxed);
}

// Caches what read returns for as long as power_epoch stays the same. The epoch is taken before
// reading so that a change in the meantime can be noticed.
EndpointClocks Device::get_endpoint_clocks(const std::function<EndpointClocks()>& read) {
  const uint64_t epoch = power_epoch.load();
  {
    std::lock_guard<std::mutex> lock(clocks_lock);
    if (kept_clocks && kept_clocks_epoch == epoch) return *kept_clocks;
  }
  // Runs without clocks_lock, so a slow read does not hold up other callers; two that find nothing
  // kept may both read.
  const EndpointClocks clocks = read();
  std::lock_guard<std::mutex> lock(clocks_lock);
  // A power change during the read leaves them unkept.
  if (power_epoch.load() == epoch) {
    kept_clocks = clocks;
    kept_clocks_epoch = epoch;
  }
  return clocks;
}

}  // namespace tvx::wox::proxy::device_manager
