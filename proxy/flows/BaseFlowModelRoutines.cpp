// The model routines of BaseFlow: the firmware unload request and the
// read-back check of a model's sections.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "common/header_printers.hpp"
#include "device_manager/IDevice.hpp"
#include "device_manager/SectionPieces.hpp"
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

using device_manager::kReadBackChunk;
using device_manager::kReadBackPiece;

// A failed open leaves the stream in its failed state, so the write after it does nothing and the
// single test below covers both an open and a write failure. The failure is only logged, because a
// lost dump must not change the outcome of the check.
void write_file(const std::filesystem::path& path, const uint8_t* bytes, uint64_t length) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(length));
  if (!out) L->error("could not write integrity dump file", path.string());
}

// Puts both versions of one chunk side by side, so chunk 3 of section 2 ends up as
// `bin_2/chunk_3/actual.bin` and `expected.bin` under `folder`. Both files have the same length,
// which lets them be compared byte by byte.
void dump_chunk(const std::string& folder, const uint8_t* expected, const uint8_t* actual, uint64_t length,
                size_t bin, int64_t chunk) {
  const std::filesystem::path path =
      std::filesystem::path(folder) / ("bin_" + std::to_string(bin)) / ("chunk_" + std::to_string(chunk));
  std::error_code ec;
  // The overload with an error code reports failure through `ec` instead of throwing, and a folder
  // that already exists is no error.
  std::filesystem::create_directories(path, ec);
  if (ec) {
    L->error("could not create integrity dump folder", path.string(), ec.message());
    return;
  }
  write_file(path / "actual.bin", actual, length);
  write_file(path / "expected.bin", expected, length);
}

// This thread's read-back buffer of one piece, kept across pieces and calls:
// a fresh buffer per check costs its page faults and its zero-fill each time.
uint8_t* read_back_piece() {
  // The bytes start out uninitialised, so they mean something only after a successful read. Each
  // thread has its own buffer, which lets checks on several threads run without a lock.
  thread_local const std::unique_ptr<uint8_t[]> buffer = std::make_unique_for_overwrite<uint8_t[]>(kReadBackPiece);
  return buffer.get();
}

// Reads one chunk back piece by piece and compares each piece while it is in
// cache. A failed read counts as a mismatch. With `actual` given, a mismatch
// leaves the whole chunk as read there: the pieces before the first
// differing one equal the expected bytes, the rest are read into it.
bool chunk_matches(device_manager::IDevice& device, uint64_t addr, const uint8_t* expected, uint64_t length,
                   uint8_t* piece, std::vector<uint8_t>* actual, size_t bin, uint64_t chunk) {
  // Turns false once, at the first differing piece, and from then on also redirects the reads
  // below.
  bool equal = true;
  bool read_failed = false;
  for (uint64_t at = 0; at < length; at += kReadBackPiece) {
    const uint64_t n = std::min(kReadBackPiece, length - at);
    // Reads go to the small buffer until a piece differs, then straight into `actual`. That
    // pointer is not null here, since without it the function has already returned at the first
    // mismatch.
    uint8_t* into = equal ? piece : actual->data() + at;
    const auto read = device.buf_read(addr + at, into, n);
    if (read != ZT_SUCCESS && !read_failed) {
      L->error("model integrity read-back failed, bin:", bin, "chunk:", chunk, "status:", read);
      read_failed = true;
    }
    // Once the chunk is known to differ, the remaining pieces are read only to complete the dump.
    if (!equal) continue;
    if (read == ZT_SUCCESS && std::memcmp(piece, expected + at, n) == 0) continue;
    equal = false;
    if (actual == nullptr) return false;
    // Runs once per chunk, at the first mismatch. If the third piece differs, `at` is two pieces:
    // those two are copied from `expected`, the third from `piece`, and later ones are read in
    // place. The resize has to come first, because the copies and later reads write through
    // `data()`.
    actual->resize(length);
    std::memcpy(actual->data(), expected, at);
    std::memcpy(actual->data() + at, piece, n);
  }
  return equal;
}

}  // namespace

// Sends the request and blocks until the answer arrives or the wait gives up. A push or wait
// failure is returned unchanged; whether the device's work was aborted only decides between a
// warning and an error in the log.
zt_status_code send_model_unload(device_manager::IDevice& device, const std::shared_ptr<model::IModel>& model,
                                 uint64_t cp_idx) {
  L->info("sending model unload request");
  auto req = std::make_shared<zeldevice::hif_req_t>();
  req->cmd_id = zeldevice::CMD_ID_FLOW_BASE;
  req->type = zeldevice::MODEL_UNLOAD;
  zeldevice::hif_put<zeldevice::hif_req_field::MODEL_ID, uint32_t>(*req, static_cast<uint32_t>(cp_idx));
  // Without a model the plain unload request is sent. For a language model the type is replaced
  // and an address field is added, while the model id written above stays in place.
  if (model && model::is_llm_model_type(model->get_model_type())) {
    req->type = zeldevice::LLM_MODEL_UNLOAD;
    zeldevice::hif_put<zeldevice::hif_req_field::UNLOAD_ADDR, uint64_t>(*req, zeldevice::LLM_UNLOAD_ADDR);
  }
  // The same handle is pushed, waited on and then asked for the response, which is what ties the
  // answer to this request.
  auto handle = std::make_shared<hif_handle::HifHandle>(zeldevice::MCP0_INF_QID, req);
  if (const auto pushed = device.push_hif_req_async(handle); pushed != ZT_SUCCESS) {
    if (aborted_with_the_device(pushed)) {
      L->warn("model unload not sent: the device's work was aborted");
    } else {
      L->error("push to hif failed");
    }
    return pushed;
  }
  if (const auto waited = device.wait_for_hif_resp(handle, kUnloadTimeoutUs); waited != ZT_SUCCESS) {
    if (aborted_with_the_device(waited)) {
      L->warn("model unload not answered: the device's work was aborted");
    } else {
      L->error("wait on hif failed");
    }
    return waited;
  }
  const auto rsp = handle->get_hif_rsp();
  // A missing response is read as word 0 and goes through the same comparison as a real one.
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
  // The caller's device wins; the flow's own is the fallback.
  if (!on_device) on_device = device;
  if (!on_device) {
    L->error("no device found");
    return false;
  }
  if (!model) return true;
  const bool cnn = model->get_model_type() == model::kModelTypeCnn;
  // A CNN model is always dumped on load, but on unload only if the setting asks for it.
  const bool dumps = cnn && (!on_unload || model_load_settings().cnn_model_integrity_check_in_unload_flow);
  // The name is made once per call, so every mismatch of one check lands under the same folder.
  // The folder itself appears only when a first chunk is dumped.
  const std::string folder = std::string(on_unload ? "mismatch_on_unload_" : "mismatch_on_load_") + get_timestamp();

  uint8_t* const piece = read_back_piece();
  std::vector<uint8_t> actual;  // a mismatching chunk as read, for its dump
  bool result = true;
  const auto first = model->get_model_bins();
  const size_t count = first ? first->size() : 0;
  for (size_t n = 0; n < count; ++n) {
    const auto bins = model->get_model_bins();
    // The list is fetched anew for each section, so its bounds are tested again; a list that is
    // gone or shorter skips the section without failing the check.
    if (!bins || n >= bins->size() || !(*bins)[n]) continue;
    const auto meta = (*bins)[n]->get_bin_meta();
    // Empty sections are passed over before the tensor test, so they need no tensor.
    if (!meta || meta->size == 0) continue;
    const uint64_t size = meta->size;
    const uint8_t* data = meta->data;
    if (data == nullptr) {
      const auto bytes = (*bins)[n]->get_data();
      data = bytes ? bytes->data() : nullptr;
    }
    if (data == nullptr && meta->kind == model::kBinKindMapped && !meta->mmap_handle) {
      // A section whose host copy was let go once the chip held it.
      L->info("model", model->get_name(), "bin", n, "keeps no host copy; not compared");
      continue;
    }
    if (n >= tensors.size() || !tensors[n] || data == nullptr) {
      L->error("model integrity failed, model=", model->get_name(), ", bin:", n, "has no tensor or no host copy");
      status = ZT_TENSOR_INTEGRITY_CHECK_FAILURE;
      result = false;
      // The loop goes on after a failure, so one call logs each failing section.
      continue;
    }
    uint64_t addr = tensors[n]->get_address();
    bool bin_ok = true;
    // A section of two chunks plus 100 bytes gives `full` 2, `rest` 100 and three rounds, the last
    // of 100 bytes.
    const uint64_t full = size / kReadBackChunk;
    const uint64_t rest = size % kReadBackChunk;
    // A section that is a whole number of chunks ends with its last full
    // chunk: a read of 0 bytes is refused by the device and proves nothing.
    const uint64_t chunks = full + (rest != 0 ? 1 : 0);
    for (uint64_t i = 0; i < chunks; ++i) {
      const uint64_t length = i < full ? kReadBackChunk : rest;
      if (!chunk_matches(*on_device, addr, data, length, piece, dumps ? &actual : nullptr, n, i)) {
        status = ZT_TENSOR_INTEGRITY_CHECK_FAILURE;
        result = false;
        bin_ok = false;
        // Other models stop at the first bad chunk of a section. A CNN model goes on through the
        // remaining chunks, so each differing one can be dumped.
        if (!cnn) break;
        if (dumps) dump_chunk(folder, data, actual.data(), length, n, static_cast<int64_t>(i));
      }
      // Host pointer and device address must move by the same length, and only after the dump
      // above, which still needs the start of this chunk.
      data += length;
      addr += length;
    }
    if (bin_ok) {
      L->debug("bin idx", n, "model bin integrity check successful");
    } else {
      L->error("model integrity failed, model=", model->get_name(), ", bin:", n);
    }
  }
  return result;
}

}  // namespace tvx::wox::proxy::flows
