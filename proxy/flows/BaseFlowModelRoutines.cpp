// The model routines of BaseFlow: the firmware unload request and the
// read-back check of a model's sections.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "common/header_printers.hpp"
#include "device_manager/IDevice.hpp"
#include "flows/BaseFlow.hpp"
#include "flows/ModelLoadSettings.hpp"
#include "flows/ModelUnload.hpp"
#include "logger/Logger.hpp"
#include "model/IModel.hpp"
#include "model/IModelBin.hpp"
#include "tensor_manager/ITensor.hpp"

namespace tvx::wox::proxy::flows {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("BaseFlow");

// Read-back chunk: one host buffer of this size serves a section of any size.
constexpr uint64_t kChunk = 0xA00000;

void write_file(const std::filesystem::path& path, const uint8_t* bytes, uint64_t length) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(length));
  if (!out) L->error("could not write integrity dump file", path.string());
}

void dump_chunk(const std::string& folder, const uint8_t* expected, const uint8_t* actual, uint64_t length,
                size_t bin, int64_t chunk) {
  const std::filesystem::path path =
      std::filesystem::path(folder) / ("bin_" + std::to_string(bin)) / ("chunk_" + std::to_string(chunk));
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    L->error("could not create integrity dump folder", path.string(), ec.message());
    return;
  }
  write_file(path / "actual.bin", actual, length);
  write_file(path / "expected.bin", expected, length);
}

}  // namespace

zt_status_code send_model_unload(device_manager::IDevice& device, const std::shared_ptr<model::IModel>& model,
                                 uint64_t cp_idx) {
  L->info("sending model unload request");
  auto req = std::make_shared<zeldevice::hif_req_t>();
  req->cmd_id = zeldevice::CMD_ID_FLOW_BASE;
  req->type = zeldevice::MODEL_UNLOAD;
  zeldevice::hif_put<zeldevice::hif_req_field::MODEL_ID, uint32_t>(*req, static_cast<uint32_t>(cp_idx));
  if (model && model::is_llm_model_type(model->get_model_type())) {
    req->type = zeldevice::LLM_MODEL_UNLOAD;
    zeldevice::hif_put<zeldevice::hif_req_field::UNLOAD_ADDR, uint64_t>(*req, zeldevice::LLM_UNLOAD_ADDR);
  }
  auto handle = std::make_shared<hif_handle::HifHandle>(zeldevice::MCP0_INF_QID, req);
  if (const auto pushed = device.push_hif_req_async(handle); pushed != ZT_SUCCESS) {
    L->error("push to hif failed");
    return pushed;
  }
  if (const auto waited = device.wait_for_hif_resp(handle, kUnloadTimeoutUs); waited != ZT_SUCCESS) {
    L->error("wait on hif failed");
    return waited;
  }
  const auto rsp = handle->get_hif_rsp();
  const uint32_t word = rsp ? zeldevice::hif_get<zeldevice::hif_rsp_field::MODEL_STATUS, uint32_t>(*rsp) : 0;
  if (word == zeldevice::HIF_RSP_POSITIVE) {
    L->debug("received positive response for model unload");
    return ZT_SUCCESS;
  }
  L->error("model unload failed, received negative response for model unload hif request:", handle->print());
  return ZT_MODEL_UNLOAD_FAILURE;
}

zt_status_code BaseFlow::send_model_unload_request(const std::shared_ptr<model::IModel>& model, uint64_t cp_idx) {
  if (!device) {
    L->error(instance_name, ": no device to unload the model from");
    return ZT_ENDPOINT_NOT_FOUND;
  }
  return send_model_unload(*device, model, cp_idx);
}

bool BaseFlow::check_model_bin_integrity(const std::shared_ptr<model::IModel>& model,
                                         const std::vector<std::shared_ptr<tensor_manager::ITensor>>& tensors,
                                         std::shared_ptr<device_manager::IDevice> on_device, bool on_unload) {
  if (!on_device) on_device = device;
  if (!on_device) {
    L->error("no device found");
    return false;
  }
  if (!model) return true;
  const bool cnn = model->get_model_type() == model::kModelTypeCnn;
  const bool dumps = cnn && (!on_unload || model_load_settings().cnn_model_integrity_check_in_unload_flow);
  const std::string folder = std::string(on_unload ? "mismatch_on_unload_" : "mismatch_on_load_") + get_timestamp();

  // Two pieces in flight for a CNN model: the host compares one while the
  // device reads the next into the other buffer, so the check costs about
  // the read alone.
  // Never zero-filled: every byte compared was read first.
  const std::unique_ptr<uint8_t[]> buffers[2] = {std::unique_ptr<uint8_t[]>(new uint8_t[kChunk]),
                                                 std::unique_ptr<uint8_t[]>(new uint8_t[kChunk])};
  bool result = true;
  const auto first = model->get_model_bins();
  const size_t count = first ? first->size() : 0;
  for (size_t n = 0; n < count; ++n) {
    const auto bins = model->get_model_bins();
    if (!bins || n >= bins->size() || !(*bins)[n]) continue;
    const auto meta = (*bins)[n]->get_bin_meta();
    if (!meta || meta->size == 0) continue;
    const uint64_t size = meta->size;
    const uint8_t* data = meta->data;
    if (data == nullptr) {
      const auto bytes = (*bins)[n]->get_data();
      data = bytes ? bytes->data() : nullptr;
    }
    if (n >= tensors.size() || !tensors[n] || data == nullptr) {
      L->error("model integrity failed, model=", model->get_name(), ", bin:", n, "has no tensor or no host copy");
      status = ZT_TENSOR_INTEGRITY_CHECK_FAILURE;
      result = false;
      continue;
    }
    uint64_t addr = tensors[n]->get_address();
    bool bin_ok = true;
    const uint64_t full = size / kChunk;
    const uint64_t rest = size % kChunk;
    // A section that is a whole number of chunks ends with its last full
    // chunk: a read of 0 bytes is refused by the device and proves nothing.
    const uint64_t pieces = full + (rest != 0 ? 1 : 0);

    struct Piece {
      uint64_t index = 0;
      const uint8_t* expected = nullptr;
      const uint8_t* actual = nullptr;
      uint64_t length = 0;
      zt_status_code read = ZT_SUCCESS;
      std::future<bool> equal;
    };
    // False when the rest of the section is not worth reading.
    const auto settle = [&](Piece& piece) {
      const bool equal = piece.read == ZT_SUCCESS && piece.equal.get();
      if (equal) return true;
      if (piece.read != ZT_SUCCESS)
        L->error("model integrity read-back failed, bin:", n, "chunk:", piece.index, "status:", piece.read);
      status = ZT_TENSOR_INTEGRITY_CHECK_FAILURE;
      result = false;
      bin_ok = false;
      if (dumps)
        dump_chunk(folder, piece.expected, piece.actual, piece.length, n, static_cast<int64_t>(piece.index));
      return cnn;
    };
    std::optional<Piece> pending;
    for (uint64_t i = 0; i < pieces; ++i) {
      // The first bad piece of a section of another type ends its check:
      // nothing past it is read.
      if (!cnn && pending) {
        const bool go_on = settle(*pending);
        pending.reset();
        if (!go_on) break;
      }
      Piece piece;
      piece.index = i;
      piece.expected = data;
      piece.length = i < full ? kChunk : rest;
      uint8_t* into = buffers[i % 2].get();
      piece.actual = into;
      piece.read = on_device->buf_read(addr, into, piece.length);
      // A failed read's dump shows zeros, not what the buffer held before.
      if (piece.read != ZT_SUCCESS) std::memset(into, 0, piece.length);
      if (pending && !settle(*pending)) {
        pending.reset();
        break;
      }
      if (piece.read == ZT_SUCCESS) {
        const auto compare = [into, expected = piece.expected, length = piece.length] {
          return std::memcmp(into, expected, length) == 0;
        };
        try {
          piece.equal = std::async(std::launch::async, compare);
        } catch (const std::system_error&) {
          // No thread to spare: compare here.
          std::promise<bool> now;
          now.set_value(compare());
          piece.equal = now.get_future();
        }
      }
      pending = std::move(piece);
      data += pending->length;
      addr += pending->length;
    }
    if (pending) settle(*pending);
    if (bin_ok) {
      L->debug("bin idx", n, "model bin integrity check successful");
    } else {
      L->error("model integrity failed, model=", model->get_name(), ", bin:", n);
    }
  }
  return result;
}

}  // namespace tvx::wox::proxy::flows
