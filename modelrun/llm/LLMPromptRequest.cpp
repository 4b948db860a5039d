#include "llm/LLMPromptRequest.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "LlmHeaderLayout.hpp"
#include "logger/Logger.hpp"
#include "utils/MemoryManager.hpp"

namespace tvx::wox::modelrun::mode {

namespace {

namespace layout = client_lib::model::llm_layout;

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("LLMApp");

constexpr int32_t kImageToken = 128256;
constexpr uint64_t kImageRows = 576;

template <typename T>
T field(const std::vector<uint8_t>& header, size_t offset) {
  T value{};
  if (header.size() >= offset + sizeof(T)) std::memcpy(&value, header.data() + offset, sizeof(T));
  return value;
}

// [offset, offset + n) inside a block of `size` bytes, without overflow.
bool inside(uint64_t offset, uint64_t n, uint64_t size) { return offset <= size && n <= size - offset; }

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_local_socket(const std::string& type) { return type == "unix" || type == "named_pipe"; }

}  // namespace

PromptHeader PromptHeader::read(const std::vector<uint8_t>& header) {
  PromptHeader h;
  h.is_dynamic = field<uint32_t>(header, layout::kIsDynamic);
  h.vocab_size = field<uint32_t>(header, layout::kVocabSize);
  h.embedding_dim = field<uint32_t>(header, layout::kEmbeddingDim);
  h.embedding_bits = field<uint32_t>(header, layout::kEmbeddingBits);
  h.token_output_size = field<uint64_t>(header, layout::kTokenOutputSize);
  return h;
}

std::vector<int32_t> pad_prompt(const std::vector<int32_t>& tokens, int32_t window, int32_t eos) {
  std::vector<int32_t> padded = tokens;
  if (window <= 0) return padded;
  const size_t pad = static_cast<size_t>(window) - tokens.size() % static_cast<size_t>(window);
  padded.insert(padded.end(), pad, eos);
  return padded;
}

bool gather_prompt_input(const std::vector<int32_t>& padded, uint32_t window, const PromptHeader& h,
                         bool host_lookup, const PromptTables& tables, std::vector<uint8_t>& input,
                         std::string& error) {
  if (padded.size() < window) {
    error = "the padded prompt is shorter than the token window";
    return false;
  }
  const uint64_t ids_size = uint64_t{window} * 4;
  if (!host_lookup) {
    input.assign(ids_size, 0);
    std::memcpy(input.data(), padded.data(), ids_size);
    return true;
  }
  const uint64_t element = h.embedding_bits / 8;
  const uint64_t row = element * h.embedding_dim;
  const uint64_t emb_size = uint64_t{h.embedding_dim} * window * element;
  const uint64_t scale_size = emb_size / 64;
  const uint64_t total = ids_size + emb_size + scale_size;
  L->debug("llm_app: prompt_processing: ip_tokens_size: ", ids_size);
  L->debug("llm_app: prompt_processing: emb_size: ", emb_size);
  L->debug("llm_app: prompt_processing: emb_scale_size: ", scale_size);
  L->debug("llm_app: prompt_processing: total_ip_size: ", total);
  if (total > std::numeric_limits<uint32_t>::max()) {
    error = "the prompt input of " + std::to_string(total) + " bytes does not fit one request";
    return false;
  }
  // Zero-filled: without dynamic scales the scale area goes out as zeros.
  input.assign(total, 0);
  std::memcpy(input.data(), padded.data(), ids_size);
  uint8_t* embeddings = input.data() + ids_size;
  uint8_t* scales = embeddings + emb_size;
  const bool dynamic = h.is_dynamic != 0;

  for (uint64_t p = 0; p < window;) {
    const int32_t t = padded[p];
    const uint64_t d = p * row;
    if (t == kImageToken) {
      const uint64_t bytes = kImageRows * h.embedding_dim;
      const uint64_t scale_bytes = bytes / 64;
      if (p + kImageRows > window) {
        error = "the image block at position " + std::to_string(p) + " does not fit the token window of " +
                std::to_string(window);
        return false;
      }
      if (!tables.images.present() || !inside(0, bytes, tables.images.size) || !inside(d, bytes, emb_size) ||
          (dynamic && (!tables.image_scales.present() || !inside(0, scale_bytes, tables.image_scales.size) ||
                       !inside(d / 64, scale_bytes, scale_size)))) {
        error = "the prompt holds an image block but no image embeddings of " + std::to_string(bytes) +
                " bytes are there";
        return false;
      }
      std::memcpy(embeddings + d, tables.images.data, bytes);
      if (dynamic) std::memcpy(scales + d / 64, tables.image_scales.data, scale_bytes);
      p += kImageRows;
      continue;
    }
    if (t < 0 || static_cast<uint64_t>(t) >= h.vocab_size) {
      error = "token id " + std::to_string(t) + " is not below the vocabulary size " + std::to_string(h.vocab_size);
      return false;
    }
    const uint64_t src = static_cast<uint64_t>(t) * row;
    if (!inside(src, row, tables.tokens.size) || (row != 0 && tables.tokens.data == nullptr) ||
        (dynamic && (!inside(src / 64, row / 64, tables.token_scales.size) ||
                     (row / 64 != 0 && tables.token_scales.data == nullptr)))) {
      error = "token id " + std::to_string(t) + " lies outside the embedding table";
      return false;
    }
    if (row != 0) std::memcpy(embeddings + d, tables.tokens.data + src, row);
    if (dynamic && row / 64 != 0) std::memcpy(scales + d / 64, tables.token_scales.data + src / 64, row / 64);
    ++p;
  }
  return true;
}

bool LlmBufferSet::allocate(zt_model* model, uint32_t input_bytes, uint32_t output_bytes) {
  release();
  const config::ConnectionParameters& connection = params_.connection;
  auto* memory = utils::MemoryManager::get_instance();
  model_ = model;
  memory->alloc_buffers(model, input_blobs_, output_blobs_, input_buffers_, output_buffers_, sfd_buffers_,
                        connection);
  input_bytes_ = input_bytes;
  output_bytes_ = output_bytes;
  if (!is_local_socket(connection.type) && connection.type != "tcp") return true;
  int32_t filled = 0;
  switch (is_local_socket(connection.type) ? utils::buffer_form(connection) : utils::BufferForm::raw) {
    case utils::BufferForm::raw:
      filled = memory->fill_raw_buffers(model, input_blobs_, output_blobs_, input_buffers_, output_buffers_,
                                        input_bytes, output_bytes);
      break;
    case utils::BufferForm::shm:
      filled = memory->fill_shm_buffers(model, input_blobs_, output_blobs_, input_buffers_, output_buffers_, shm_,
                                        input_bytes, output_bytes);
      break;
    case utils::BufferForm::sfd:
      // Inputs passed as descriptors have no host buffer to fill here.
      filled_ = true;
      L->error("descriptor passing (sfd_connection) is not available for LLM prompt requests");
      return false;
  }
  filled_ = true;
  return filled >= 0;
}

void LlmBufferSet::release() {
  if (!filled_ && input_blobs_ == nullptr && output_blobs_ == nullptr) return;
  auto* memory = utils::MemoryManager::get_instance();
  const config::ConnectionParameters& connection = params_.connection;
  const utils::BufferForm form = is_local_socket(connection.type) ? utils::buffer_form(connection)
                                                                  : utils::BufferForm::raw;
  if (!filled_) {
    // Only the arrays exist: the raw release frees them and the null buffers.
    memory->free_raw_buffers(model_, input_blobs_, output_blobs_, input_buffers_, output_buffers_);
  } else if (form == utils::BufferForm::sfd) {
    memory->free_sfd_buffers(model_, input_blobs_, output_blobs_, input_buffers_, output_buffers_, sfd_buffers_);
  } else if (form == utils::BufferForm::shm) {
    memory->free_shm_buffers(model_, input_blobs_, output_blobs_, input_buffers_, output_buffers_);
  } else {
    memory->free_raw_buffers(model_, input_blobs_, output_blobs_, input_buffers_, output_buffers_);
  }
  delete[] sfd_buffers_;
  sfd_buffers_ = nullptr;
  filled_ = false;
  model_ = nullptr;
}

uint8_t* LlmBufferSet::input(int32_t index, uint64_t bytes) const {
  if (model_ == nullptr || index < 0 || index >= model_->num_inputs || input_buffers_ == nullptr ||
      bytes > input_bytes_)
    return nullptr;
  return static_cast<uint8_t*>(input_buffers_[index]);
}

const uint8_t* LlmBufferSet::output(int32_t index, uint64_t bytes) const {
  if (model_ == nullptr || index < 0 || index >= model_->num_outputs || output_buffers_ == nullptr ||
      bytes > output_bytes_)
    return nullptr;
  return static_cast<const uint8_t*>(output_buffers_[index]);
}

std::vector<int32_t> LlmPromptRequest::run(int32_t batch_index, const std::vector<int32_t>& tokens,
                                           const PromptRequestSettings& s, const std::vector<uint8_t>& header_bytes,
                                           zt_model* model, const PromptTables& tables, bool first_prompt,
                                           const TokenSampler& sampler, const std::vector<int64_t>& history) {
  const PromptHeader h = PromptHeader::read(header_bytes);
  const uint64_t max_op_token_cnt = h.token_output_size / 4;
  const uint32_t vocab = h.vocab_size;
  const int32_t window = s.max_token_number;
  const size_t n = tokens.size();
  L->debug("llm_app: prompt_processing: input tokens size: ", n, " max size: ", tokens.max_size());
  L->debug("llm_app: prompt_processing: valid tokens: ", n);
  L->debug("llm_app: prompt_processing: max token number: ", window);
  if (window <= 0) {
    L->error("no token window for the prompt request: max_token_number ", window);
    return {};
  }
  if (n > static_cast<size_t>(window)) {
    // The request carries the window only; counting more as valid would let
    // the device read ids that were never sent.
    L->error("the prompt has", n, "tokens but a request carries at most max_token_number", window,
             "; moving to the next prompt");
    return {s.eos_token_id};
  }
  const std::vector<int32_t> padded = pad_prompt(tokens, window, s.eos_token_id);
  L->debug("llm_app: prompt_processing: pad size: ", padded.size() - n);
  L->debug("llm_app: prompt_processing: pad tokens size: ", padded.size() - n, " max size: ", padded.max_size());

  const uint64_t output_size =
      s.prompt_post_on_mcp ? (h.token_output_size & ~uint64_t{3}) : uint64_t{vocab} * max_op_token_cnt * 4;
  if (output_size > std::numeric_limits<uint32_t>::max()) {
    L->error("the prompt output of the model does not fit one request: vocab_size", vocab, "token_output_size",
             h.token_output_size);
    return {};
  }
  if (model == nullptr) {
    L->error("no loaded model for the prompt request");
    return {};
  }
  if (s.llava) L->info("getting embeddings for llava");
  std::vector<uint8_t> input;
  std::string why;
  if (!gather_prompt_input(padded, static_cast<uint32_t>(window), h, !s.prompt_pre_on_mcp, tables, input, why)) {
    L->error("prompt not sent:", why);
    return {};
  }

  LlmBufferSet buffers(params_, shm_);
  if (!buffers.allocate(model, static_cast<uint32_t>(input.size()), static_cast<uint32_t>(output_size))) return {};
  uint8_t* in = buffers.input(batch_index, input.size());
  if (in == nullptr) {
    L->error("the model has no input buffer", batch_index, "for the prompt request");
    return {};
  }
  std::memcpy(in, input.data(), input.size());

  zt_infer_options options{};
  options.infer_type = ZT_INFER_TYPE_LLM_PROMPT_PROCESSING;
  options.active_tokens = n;
  options.valid_tokens = static_cast<uint32_t>(n);
  options.followup_tokens = 0;
  L->info("active tokens: ", n);
  L->info("valid tokens: ", n);
  if (!first_prompt) {
    L->info("follow-up first prompt");
    options.infer_type = ZT_INFER_TYPE_LLM_FOLLOWUP_PROMPT_PROCESSING;
    if (s.llava) options.followup_tokens = kLlavaFollowupOffset;
  } else {
    L->info("first prompt");
  }

  prompt_start_ns_ = now_ns();
  const auto endpoint = ep_handles_ ? ep_handles_->at(0) : std::nullopt;
  if (!endpoint) {
    L->error("no endpoint handle under index 0 for the prompt request");
    return {};
  }
  zt_infer_request* request = nullptr;
  const zt_status_code status = zt_infer_sync_with_options(session_, *endpoint, model, buffers.inputs(),
                                                           buffers.outputs(), kTimeoutMs, &request, &options);
  prompt_end_ns_ = now_ns();
  first_prompt_time_ms_ = static_cast<double>((prompt_end_ns_ - prompt_start_ns_) / 1000) / 1000.0;

  if (static_cast<uint32_t>(status) == kContextLimit) {
    L->warn("LLM Context limit reached. proceeding to next prompt.", kContextLimit);
    zt_infer_free(request);
    return {s.eos_token_id};
  }
  if (status != ZT_SUCCESS) {
    L->error("infer for prompt failed: ", status);
    zt_infer_free(request);
    return {};
  }
  const uint64_t first_output = buffers.outputs() != nullptr ? buffers.outputs()[0].size : 0;
  L->info("llm_app_prompt_processing: op_blob_list->size: ", first_output,
          " llm_params->vocab_size * sizeof(int32_t): ", uint64_t{vocab} * 4,
          " (max_op_token_cnt * llm_params->vocab_size): ", uint64_t{vocab} * max_op_token_cnt);
  const int32_t accepted = request != nullptr && request->llm_info != nullptr ? *request->llm_info : 0;
  zt_infer_free(request);
  L->info("llm_app::accepted token count: ", accepted);

  // The device's choice: as many ids as it accepted, up to its output window.
  const uint64_t wanted =
      s.prompt_post_on_mcp ? std::min<uint64_t>(accepted > 0 ? static_cast<uint64_t>(accepted) : 0, max_op_token_cnt)
                           : vocab;
  std::vector<int32_t> scores(std::max<uint64_t>(vocab, wanted), 0);
  const uint64_t bytes = wanted * 4;
  if (bytes > output_size) {
    L->error("the prompt output of", output_size, "bytes holds fewer than the", bytes, "bytes to read");
    return {};
  }
  if (params_.connection.shm_mem_file_path.empty()) {
    L->info("tcp prompt processing");
    const uint8_t* out = buffers.output(0, bytes);
    if (out == nullptr && bytes != 0) {
      L->error("the model has no output buffer for the prompt request");
      return {};
    }
    if (bytes != 0) std::memcpy(scores.data(), out, bytes);
  } else {
    L->info(params_.connection.sfd_connection == "enable" ? "sfd prompt processing" : "shm prompt processing");
    if (shm_ == nullptr || buffers.outputs() == nullptr ||
        ::pread(shm_->fd, scores.data(), bytes, static_cast<off_t>(buffers.outputs()[0].offset)) !=
            static_cast<ssize_t>(bytes)) {
      L->error("could not read the prompt output from the shared memory");
      return {};
    }
  }

  if (!s.prompt_post_on_mcp) {
    const int32_t next = sampler.sample_next_token(scores, history, s.eos_token_id);
    L->debug("PromptProcessing: current token id: ", next);
    return {next};
  }
  L->info("prompt post mcp is enabled. prompt post processing is done in device");
  if (wanted == 0) {
    L->error("the device accepted no token for the prompt");
    return {};
  }
  return std::vector<int32_t>(scores.begin(), scores.begin() + static_cast<long>(wanted));
}

}  // namespace tvx::wox::modelrun::mode
