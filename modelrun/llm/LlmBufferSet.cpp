/*
 * Holds one model's input and output blobs in the form picked from the connection settings, and
 * carries bytes into and out of them. init() fixes the form, allocates and fills; write_input()
 * then places the data, send_llm_request() hands the same blobs to the client library, and
 * read_output() or read_token_values() fetches the result. The form chosen in init() steers the
 * later copies and the release, so it has to stay put while a set is held. A non-null model_ marks
 * a held set, and the index checks rest on it.
 */
#include "llm/LlmBufferSet.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "logger/Logger.hpp"
#include "utils/MemoryManager.hpp"

namespace tvx::wox::modelrun::mode {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("LLMApp");

// The type is tested before the shared-memory settings, so "tcp" stays raw even when a
// shared-memory path is set. For "unix" with a path, sfd_connection "enable" gives sfd and any
// other value gives shm; without a path it is raw.
LlmBufferSet::Form form_for(const config::ConnectionParameters& connection) {
  if (connection.type == "tcp") return LlmBufferSet::Form::raw;
  if (connection.type != "unix" && connection.type != "named_pipe") return LlmBufferSet::Form::none;
  if (connection.shm_mem_file_path.empty()) return LlmBufferSet::Form::raw;
  return connection.sfd_connection == "enable" ? LlmBufferSet::Form::sfd : LlmBufferSet::Form::shm;
}

// write() may take fewer bytes than asked, so the loop resumes at the first unwritten one: if 6 of
// 10 bytes are taken, the next call gets 4. A size of 0 succeeds without touching `data`.
bool write_all(int fd, const void* data, uint64_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

LlmBufferSet::LlmBufferSet(const config::ModelrunParameters* params, zt_shm_descriptor* shm)
    : params_(params), shm_descriptor_(shm) {}

// The check keeps the release message out of the log when no set is held, since free() logs before
// it looks.
LlmBufferSet::~LlmBufferSet() {
  if (allocated()) free();
}

// Without a model both counts are 0, so any index fails the range checks below before a blob array
// is read.
int32_t LlmBufferSet::input_count() const { return model_ != nullptr ? model_->num_inputs : 0; }
int32_t LlmBufferSet::output_count() const { return model_ != nullptr ? model_->num_outputs : 0; }

uint64_t LlmBufferSet::input_size(int32_t index) const {
  return index >= 0 && index < input_count() && inputs_ != nullptr ? inputs_[index].size : 0;
}
uint64_t LlmBufferSet::output_size(int32_t index) const {
  return index >= 0 && index < output_count() && outputs_ != nullptr ? outputs_[index].size : 0;
}

bool LlmBufferSet::init(zt_model* model, uint64_t input_size, uint64_t output_size) {
  // The old set has to go while form_ still tells how it was filled; once form_ is reassigned,
  // free() could take the wrong branch. It is released even when the new model turns out to be
  // null.
  if (allocated()) free();
  if (model == nullptr || params_ == nullptr) {
    L->error("no buffer set without a model");
    return false;
  }
  auto* memory = utils::MemoryManager::get_instance();
  const config::ConnectionParameters& connection = params_->connection;
  form_ = form_for(connection);
  memory->alloc_buffers(model, inputs_, outputs_, input_buffers_, output_buffers_, sfd_list_, connection);
  // Set before the fill so that a failed fill can be undone: free() returns early while model_ is
  // null.
  model_ = model;
  int32_t filled = 0;
  switch (form_) {
    case Form::raw:
      filled = memory->fill_raw_buffers(model, inputs_, outputs_, input_buffers_, output_buffers_, input_size,
                                        output_size);
      break;
    case Form::shm:
      filled = memory->fill_shm_buffers(model, inputs_, outputs_, input_buffers_, output_buffers_, shm_descriptor_,
                                        input_size, output_size);
      break;
    case Form::sfd:
      filled = memory->fill_sfd_buffers(model, inputs_, outputs_, input_buffers_, output_buffers_, shm_descriptor_,
                                        sfd_list_, input_size, output_size);
      break;
    // `filled` stays 0 here, so init() reports success although no buffer was filled.
    case Form::none:
      break;
  }
  if (filled < 0) {
    free();
    return false;
  }
  return true;
}

void LlmBufferSet::free() {
  L->debug("freeing the memory for input and output buffers");
  if (model_ == nullptr) return;
  auto* memory = utils::MemoryManager::get_instance();
  // Each form is released by the counterpart of the call that filled it. Only the sfd branch hands
  // sfd_list_ to the memory manager; the others delete the array here, which does nothing when it
  // is null.
  switch (form_) {
    case Form::raw:
      memory->free_raw_buffers(model_, inputs_, outputs_, input_buffers_, output_buffers_);
      delete[] sfd_list_;  // made empty when descriptor passing is enabled
      break;
    case Form::shm:
      memory->free_shm_buffers(model_, inputs_, outputs_, input_buffers_, output_buffers_);
      delete[] sfd_list_;
      break;
    case Form::sfd:
      memory->free_sfd_buffers(model_, inputs_, outputs_, input_buffers_, output_buffers_, sfd_list_);
      break;
    case Form::none:
      delete[] inputs_;
      delete[] outputs_;
      delete[] input_buffers_;
      delete[] output_buffers_;
      delete[] sfd_list_;
      break;
  }
  // With model_ cleared, allocated() turns false and a second free() or the destructor releases
  // nothing twice.
  inputs_ = outputs_ = nullptr;
  input_buffers_ = output_buffers_ = nullptr;
  sfd_list_ = nullptr;
  model_ = nullptr;
}

bool LlmBufferSet::write_input(int32_t index, const void* data, uint64_t size) {
  if (index < 0 || index >= input_count() || input_buffers_ == nullptr || input_buffers_[index] == nullptr) {
    L->error("the buffer set has no input", index);
    return false;
  }
  if (size > inputs_[index].size) {
    L->error("input of", size, "bytes does not fit the buffer set's", inputs_[index].size, "bytes");
    return false;
  }
  // Outside the sfd form the bytes go straight to the input's host pointer; a shorter write leaves
  // the rest of the buffer as it was.
  if (form_ != Form::sfd) {
    if (size != 0) std::memcpy(input_buffers_[index], data, size);
    return true;
  }
  // The descriptor form sends a file: a new memory file holds the bytes and
  // its number goes into the input's text.
  const int fd = ::memfd_create("llm_input", MFD_CLOEXEC);
  if (fd < 0 || !write_all(fd, data, size)) {
    L->error("could not write the input to a memory file");
    if (fd >= 0) ::close(fd);
    return false;
  }
  auto* text = static_cast<char*>(input_buffers_[index]);
  std::snprintf(text, utils::MemoryManager::kFdTextSize, "%d", fd);
  // The new file holds the input from its first byte, so the blob has to start at 0.
  inputs_[index].offset = 0;
  // On success the descriptor is left open, because the request that follows still refers to it by
  // number.
  utils::MemoryManager::get_instance()->adopt_input_fd(text, fd);
  return true;
}

const uint8_t* LlmBufferSet::output_data(int32_t index) const {
  if (index < 0 || index >= output_count() || output_buffers_ == nullptr) return nullptr;
  return static_cast<const uint8_t*>(output_buffers_[index]);
}

int64_t LlmBufferSet::read_output(int32_t index, void* dest, uint64_t size) const {
  const uint8_t* data = output_data(index);
  if (data == nullptr) {
    L->error("the buffer set has no output", index);
    return -1;
  }
  // The smaller of the two sizes wins, so neither `dest` nor the blob is overrun: asking for 100
  // bytes of a 64-byte output yields 64.
  const uint64_t count = std::min<uint64_t>(size, outputs_[index].size);
  if (form_ == Form::raw || form_ == Form::none) {
    if (count != 0) std::memcpy(dest, data, count);
    return static_cast<int64_t>(count);
  }
  // A registered descriptor takes precedence over the memory manager's own file.
  const int fd = shm_descriptor_ != nullptr ? shm_descriptor_->fd : utils::MemoryManager::get_instance()->get_fd();
  uint64_t done = 0;
  while (done < count) {
    // A positioned read may come back short, so both the target and the file offset advance by
    // `done`. For a 1000-byte output at offset 4096, a first read of 600 bytes is followed by one
    // of 400 at 4696.
    const ssize_t n = ::pread(fd, static_cast<uint8_t*>(dest) + done, count - done,
                              static_cast<off_t>(outputs_[index].offset + done));
    // A return of 0 means the file ended before the output did; treating it as a failure also
    // keeps the loop from spinning.
    if (n <= 0) {
      L->error("could not read the output from the shared memory: offset", outputs_[index].offset);
      return -1;
    }
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

std::optional<TokenStepShape> token_step_shape(const LlmParams& params) {
  TokenStepShape shape;
  // Ids are four bytes wide, so 16 input bytes make 4 ids, while anything under 4 bytes makes none
  // and is refused below.
  shape.ids_per_block = params.token_input_size() / 4;
  shape.rows = static_cast<uint32_t>(params.token_output_size() / 4);
  shape.vocab = params.vocab_size();
  if (shape.ids_per_block != 0) return shape;
  L->error("token_input_size", params.token_input_size(), "gives no token per input block; the step is refused");
  return std::nullopt;
}

std::vector<int32_t> read_token_values(const LlmBufferSet& buffers, uint64_t rows, uint64_t vocab,
                                       uint64_t output_size) {
  L->debug("token_processing: op_blob_list->size: ", buffers.output_size(0),
           " llm_params->vocab_size * sizeof(int32_t): ", vocab * 4,
           " (max_op_token_cnt * llm_params->vocab_size): ", rows * vocab,
           " (max_op_token_cnt * llm_params->vocab_size + 3 + 3): ", rows * vocab + 6);
  std::vector<int32_t> values(rows * vocab + 6, 0);
  const auto form = buffers.form();
  if (form == LlmBufferSet::Form::shm || form == LlmBufferSet::Form::sfd)
    L->debug(form == LlmBufferSet::Form::sfd ? "sfd token processing" : "shm token processing");
  else
    L->debug("tcp token processing");
  // Capped at the vector's own bytes. With 2 rows of 10 values the vector has 26 entries, or 104
  // bytes; an output_size of 80 fills the first 20 and leaves the last six zero.
  const uint64_t wanted = std::min<uint64_t>(output_size, values.size() * 4);
  if (buffers.read_output(0, values.data(), wanted) < 0) return {};
  return values;
}

LlmRequestResult send_llm_request(zt_session* session, EpHandleMap* ep_handles, const LlmBufferSet& buffers,
                                  zt_infer_options options, int timeout_ms) {
  LlmRequestResult result;
  const auto endpoint = ep_handles != nullptr ? ep_handles->at(0) : std::nullopt;
  if (!endpoint || *endpoint == nullptr || !buffers.allocated()) {
    L->error(!buffers.allocated() ? "no buffer set for the LLM request" : "no endpoint group for model index 0");
    result.status = ZT_INVALID_HOST_PTR;
    return result;
  }
  // Starts as null so that the checks after the call can tell whether a request was handed back.
  zt_infer_request* request = nullptr;
  const auto start = std::chrono::steady_clock::now();
  result.status = zt_infer_sync_with_options(session, *endpoint, buffers.model(), buffers.inputs(), buffers.outputs(),
                                             timeout_ms, &request, &options);
  const auto end = std::chrono::steady_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  // The integer division drops the part below a microsecond: 1234567 ns becomes 1234 us and then
  // 1.234 ms.
  result.time_ms = static_cast<double>(ns / 1000) / 1000.0;
  // Has to be read before the request is freed, as llm_info is reached through it.
  if (request != nullptr && request->llm_info != nullptr) result.device_count = *request->llm_info;
  if (request != nullptr) zt_infer_free(request);
  return result;
}

}  // namespace tvx::wox::modelrun::mode
