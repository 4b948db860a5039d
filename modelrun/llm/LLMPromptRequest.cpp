/*
 * Sends one prompt to the device as a single request and turns the answer into the next token ids.
 * LlmPromptRequest::run pads the ids to the token window, lets gather_prompt_input build the input
 * bytes, sends them and reads the output back. Embedding lookup and token choice can each happen
 * on the host or on the device, which changes the input layout and the meaning of the output. An
 * empty result means failure; a prompt that is too long or hits the context limit yields the end
 * token alone.
 */
#include "llm/LLMPromptRequest.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "llm/LlmBufferSet.hpp"
#include "llm/LlmParams.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::mode {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("LLMApp");

constexpr int32_t kImageToken = 128256;
// Number of consecutive window positions that one image block fills.
constexpr uint64_t kImageRows = 576;

// [offset, offset + n) inside a block of `size` bytes, without overflow.
bool inside(uint64_t offset, uint64_t n, uint64_t size) { return offset <= size && n <= size - offset; }

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Copies the five header values the prompt step needs, so the later size arithmetic works on plain
// fields.
PromptHeader PromptHeader::read(const std::vector<uint8_t>* header) {
  const LlmParams params(header);
  PromptHeader h;
  h.is_dynamic = params.is_dynamic();
  h.vocab_size = params.vocab_size();
  h.embedding_dim = params.embedding_dim();
  h.embedding_bits = params.embedding_bits();
  h.token_output_size = params.token_output_size();
  return h;
}

// With a window of 128, 100 tokens get 28 end tokens, while 128 tokens get another 128, since the
// remainder is 0. The extra window is harmless because only the first window of ids is used. The
// early return avoids a remainder by zero.
std::vector<int32_t> pad_prompt(const std::vector<int32_t>& tokens, int32_t window, int32_t eos) {
  std::vector<int32_t> padded = tokens;
  if (window <= 0) return padded;
  const size_t pad = static_cast<size_t>(window) - tokens.size() % static_cast<size_t>(window);
  padded.insert(padded.end(), pad, eos);
  return padded;
}

// With host lookup the input is ids, then embeddings, then scales. A window of 128, dimension 4096
// and 8 bits give 512 + 524288 + 8192 = 532992 bytes. On false, error is set and input may be
// partly filled.
bool gather_prompt_input(const std::vector<int32_t>& padded, uint32_t window, const PromptHeader& h,
                         bool host_lookup, const PromptTables& tables, std::vector<uint8_t>& input,
                         std::string& error) {
  if (padded.size() < window) {
    error = "the padded prompt is shorter than the token window";
    return false;
  }
  const uint64_t ids_size = uint64_t{window} * 4;
  // When the device does the lookup, the ids alone are the input and the tables are not touched.
  if (!host_lookup) {
    input.assign(ids_size, 0);
    std::memcpy(input.data(), padded.data(), ids_size);
    return true;
  }
  const uint64_t element = h.embedding_bits / 8;
  const uint64_t row = element * h.embedding_dim;
  const uint64_t emb_size = uint64_t{h.embedding_dim} * window * element;
  // One scale byte covers 64 embedding bytes, which is why scale offsets below are embedding
  // offsets divided by 64.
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

  // A normal token advances by one position and an image block by kImageRows.
  for (uint64_t p = 0; p < window;) {
    const int32_t t = padded[p];
    const uint64_t d = p * row;
    // Only the first id of the block is looked at; the 575 positions after it are skipped, so the
    // prompt has to reserve them. The copy starts at the beginning of the image table for every
    // block.
    if (t == kImageToken) {
      const uint64_t bytes = kImageRows * h.embedding_dim;
      const uint64_t scale_bytes = bytes / 64;
      // In a window of 1024 a block may start at 448 at the latest, as 448 + 576 = 1024.
      if (p + kImageRows > window) {
        error = "the image block at position " + std::to_string(p) + " does not fit the token window of " +
                std::to_string(window);
        return false;
      }
      // Source and target ranges are both checked before copying; the scale tables matter only for
      // a model with dynamic scales.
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
    // Padding goes through this check too, so for a prompt shorter than the window the end token
    // must itself be a valid vocabulary id.
    if (t < 0 || static_cast<uint64_t>(t) >= h.vocab_size) {
      error = "token id " + std::to_string(t) + " is not below the vocabulary size " + std::to_string(h.vocab_size);
      return false;
    }
    // With 4096-byte rows, token 10 starts at byte 40960 of the table and its 64 scale bytes start
    // at 640. The division is exact when the row size is a multiple of 64.
    const uint64_t src = static_cast<uint64_t>(t) * row;
    if (!inside(src, row, tables.tokens.size) || (row != 0 && tables.tokens.data == nullptr) ||
        (dynamic && (!inside(src / 64, row / 64, tables.token_scales.size) ||
                     (row / 64 != 0 && tables.token_scales.data == nullptr)))) {
      error = "token id " + std::to_string(t) + " lies outside the embedding table";
      return false;
    }
    // A zero-size row passes the check above even with a null table, and memcpy must not be given
    // a null pointer even for zero bytes.
    if (row != 0) std::memcpy(embeddings + d, tables.tokens.data + src, row);
    if (dynamic && row / 64 != 0) std::memcpy(scales + d / 64, tables.token_scales.data + src / 64, row / 64);
    ++p;
  }
  return true;
}

std::vector<int32_t> LlmPromptRequest::run(int32_t batch_index, const std::vector<int32_t>& tokens,
                                           const PromptRequestSettings& s, const std::vector<uint8_t>* header_bytes,
                                           zt_model* model, const PromptTables& tables, bool first_prompt,
                                           const BaseApp& sampler, const std::vector<int64_t>& history) {
  const PromptHeader h = PromptHeader::read(header_bytes);
  // The header gives the output size in bytes; each entry takes 4.
  const uint64_t max_op_token_cnt = h.token_output_size / 4;
  const uint32_t vocab = h.vocab_size;
  const int32_t window = s.max_token_number;
  const size_t n = tokens.size();
  L->debug("llm_app: prompt_processing: input tokens size: ", n, " max size: ", tokens.max_size());
  L->debug("llm_app: prompt_processing: valid tokens: ", n);
  L->debug("llm_app: prompt_processing: max token number: ", window);
  if (window <= 0) {
    L->error("no token window for the prompt request: max_token_number", window);
    return {};
  }
  if (n > static_cast<size_t>(window)) {
    // A request carries the window only; counting more as valid would let
    // the device read ids that were never sent.
    L->error("the prompt has", n, "tokens but a request carries at most max_token_number =", window,
             "of them; moving to the next prompt");
    // The end token, not an empty vector, sets a skipped prompt apart from a failed request.
    return {s.eos_token_id};
  }
  const std::vector<int32_t> padded = pad_prompt(tokens, window, s.eos_token_id);
  L->debug("llm_app: prompt_processing: pad size: ", padded.size() - n);
  L->debug("llm_app: prompt_processing: pad tokens size: ", padded.size() - n, " max size: ", padded.max_size());

  // On the device path the output holds token ids, with the size rounded down to whole 4-byte
  // entries, so 4098 becomes 4096. On the host path it has room for a full row of vocabulary
  // scores per output token: 32000 entries and 4 tokens need 512000 bytes.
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
  if (s.llava && !s.prompt_pre_on_mcp) L->info("getting embeddings for llava");
  std::vector<uint8_t> input;
  std::string why;
  if (!gather_prompt_input(padded, static_cast<uint32_t>(window), h, !s.prompt_pre_on_mcp, tables, input, why)) {
    L->error("prompt not sent:", why);
    return {};
  }

  // One set per request, released on every way out.
  LlmBufferSet buffers(&params_, shm_);
  if (!buffers.init(model, input.size(), output_size) ||
      !buffers.write_input(batch_index, input.data(), input.size()))
    return {};

  zt_infer_options options{};
  options.infer_type = ZT_INFER_TYPE_LLM_PROMPT_PROCESSING;
  options.active_tokens = n;
  // The cast loses nothing, because n was checked against the 32-bit window above. The count
  // excludes the padding.
  options.valid_tokens = static_cast<uint32_t>(n);
  options.followup_tokens = 0;
  L->info("active tokens: ", n);
  L->info("valid tokens: ", n);
  // Later prompts use the follow-up request type; the extra token offset applies to the llava case
  // only.
  if (!first_prompt) {
    L->info("follow-up first prompt");
    options.infer_type = ZT_INFER_TYPE_LLM_FOLLOWUP_PROMPT_PROCESSING;
    if (s.llava) options.followup_tokens = kLlavaFollowupOffset;
  } else {
    L->info("first prompt");
  }

  prompt_start_ns_ = now_ns();
  const LlmRequestResult sent = send_llm_request(session_, ep_handles_.get(), buffers, options, kTimeoutMs);
  prompt_end_ns_ = now_ns();
  // Covers the send alone, without padding or lookup: 12,345,000 ns gives 12.345 ms. It is also
  // set when the request fails, but an earlier return leaves the previous value.
  first_prompt_time_ms_ = static_cast<double>((prompt_end_ns_ - prompt_start_ns_) / 1000) / 1000.0;

  // Has to come before the general status check, which would turn a full context into a failure.
  if (static_cast<uint32_t>(sent.status) == kContextLimit) {
    L->warn("LLM Context limit reached. proceeding to next prompt.", kContextLimit);
    return {s.eos_token_id};
  }
  if (sent.status != ZT_SUCCESS) {
    L->error("infer for prompt failed: ", sent.status);
    return {};
  }
  L->info("llm_app_prompt_processing: op_blob_list->size: ", buffers.output_size(0),
          " llm_params->vocab_size * sizeof(int32_t): ", uint64_t{vocab} * 4,
          " (max_op_token_cnt * llm_params->vocab_size): ", uint64_t{vocab} * max_op_token_cnt);
  const int32_t accepted = sent.device_count;
  L->info("llm_app::accepted token count: ", accepted);

  // The device's choice: as many ids as it accepted, up to its output window.
  const uint64_t wanted =
      s.prompt_post_on_mcp ? std::min<uint64_t>(accepted > 0 ? static_cast<uint64_t>(accepted) : 0, max_op_token_cnt)
                           : vocab;
  // Holds vocabulary scores on the host path and finished token ids on the device path. It is
  // never shorter than the vocabulary, even if the device accepted fewer ids.
  std::vector<int32_t> scores(std::max<uint64_t>(vocab, wanted), 0);
  const uint64_t bytes = wanted * 4;
  // Only the first row of scores is read on the host path, so a vocabulary of 32000 needs 128000
  // bytes in the output buffer.
  if (bytes > buffers.output_size(0)) {
    L->error("the prompt output of", buffers.output_size(0), "bytes holds fewer than the", bytes, "bytes to read");
    return {};
  }
  if (params_.connection.shm_mem_file_path.empty()) L->info("tcp prompt processing");
  else L->info(params_.connection.sfd_connection == "enable" ? "sfd prompt processing" : "shm prompt processing");
  // A short read counts as a failure, so partly filled scores never reach the sampler.
  if (bytes != 0 && buffers.read_output(0, scores.data(), bytes) != static_cast<int64_t>(bytes)) return {};

  if (!s.prompt_post_on_mcp) {
    const int32_t next = sampler.sample_next_token(scores, history, s.eos_token_id);
    L->debug("PromptProcessing: current token id: ", next);
    return {next};
  }
  L->info("prompt post mcp is enabled. prompt post processing is done in device");
  // The read above was skipped in this case, so there is nothing to return.
  if (wanted == 0) {
    L->error("the device accepted no token for the prompt");
    return {};
  }
  // If the device accepted 6 ids but the output has room for 4, wanted is 4 and the first 4 are
  // returned.
  return std::vector<int32_t>(scores.begin(), scores.begin() + static_cast<long>(wanted));
}

}  // namespace tvx::wox::modelrun::mode
