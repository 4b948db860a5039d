// Model load, parameter queries, unload and the language-model configuration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "api/ClientApi.hpp"
#include "api/ModelRecord.hpp"
#include "client/Client.hpp"
#include "inference/SessionInference.hpp"
#include "Zel2HeaderRead.hpp"
#include "utils/MemoryMappedFile.hpp"
#include "utils/UniqueFd.hpp"
#include "zel_model/ModelParserFactory.hpp"

using namespace tvx::wox::client_lib;
using tvx::wox::client_lib::Session;
using tvx::wox::client_lib::api::find_session;

namespace {

// Fifteen minutes, the limit for the answer to one model load.
constexpr uint32_t kModelLoadWaitMs = 900000;
// Request code sent in place of PROXY_REQ_MODEL_LOAD when bit 0 of the load flags says that the
// blob holds a path.
constexpr uint16_t kModelLoadFromPath = 65;

// Shared answer of the load functions with a four-part status when a required pointer is null.
constexpr zt_status_info kMissingArgument{ZT_INVALID_HOST_PTR, 13, 0, 1};

// Wraps a bare status code where no extended code, category or severity is known.
zt_status_info plain(uint32_t status) { return {status, 0, 0, 0}; }

// Splits the answer's 64-bit word: bits 0 to 31 are the status, 32 to 47 the extended code, 48 to
// 55 the category and 56 to 63 the severity. 0x0103000500000007 gives status 7, extended code 5,
// category 3 and severity 1.
zt_status_info from_word(uint64_t word) {
  return {static_cast<uint32_t>(word), static_cast<uint32_t>((word >> 32) & 0xffff),
          static_cast<uint32_t>((word >> 48) & 0xff), static_cast<uint32_t>(word >> 56)};
}

// True only when the lookup itself worked and found nothing. If the path could not be examined,
// the answer is false, and the later open reports the real failure.
bool file_missing(const char* path) {
  std::error_code error;
  return !std::filesystem::exists(path, error) && !error;
}

// Asks the proxy to unload a model; the status of the answer.
zt_status_code unload_loaded(Session& session, uint32_t model_id, uint64_t mask) {
  // The mask goes into ep_id and limits the unload to those endpoints. Callers pass the result of
  // unload_mask, not the full mask of the load.
  auto request = api::make_request(PROXY_REQ_MODEL_REMOVE);
  request->get_header()->ep_id = mask;
  request->get_header()->args.model.model_id = model_id;
  return api::send_and_wait(session, request);
}

// Options for the entry points that take separate arguments. The name is stored as a bare pointer,
// so the text must outlive the options. Load flags of 0 mean that the blob holds the model's
// bytes, not a path.
zt_model_options default_options(const char* name, ZT_MODEL_PRIORITY_LEVEL priority, ZT_MODEL_TYPE type,
                                 uint8_t flag0 = 0, uint8_t flag1 = 1) {
  zt_model_options options{};
  options.name = name;
  options.priority = priority;
  options.load_flag0 = flag0;
  options.load_flag1 = flag1;
  options.model_type = type;
  options.load_flags = 0;
  return options;
}

// The name the proxy can open for a load by path: absolute, since the proxy
// resolves it from its own working directory. Empty where the file is not
// one this process can open as a regular file of a size a load request
// carries: the bytes road then fails (or loads) exactly as it always did.
std::string by_path_name(const char* path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Both kinds are then turned away by the regular
  // file test.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  // An empty file and one above UINT32_MAX bytes are both refused, which matches the 32-bit size
  // limit for model bytes in the blob load.
  const bool fits = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                    static_cast<uint64_t>(st.st_size) <= UINT32_MAX;
  ::close(fd);
  if (!fits) return {};
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return {};
  return absolute.string();
}

// Parses the model file at `path` from one descriptor: what the parser looks
// at is read into memory of our own (the large section bodies, which it never
// looks into, are left out), so a file that another process cuts short
// meanwhile gives a failed read, never a fault in a mapping of it.
zt_status_code parse_model_file(model::IModelParser& parser, const std::shared_ptr<model::modelNode>& node,
                                const char* path) {
  // The checks run on the open descriptor, not on the path, so the file that is examined is the
  // very one that is read, even if the name is given to another file meanwhile.
  const tvx::wox::utils::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    clientapi_logger()->error("cannot read model file. path:", path);
    return ZT_MODEL_INVALID_MODEL_FILE;
  }
  auto copy = tvx::wox::utils::StreamedFileCopy::create(fd.get(), st.st_size);
  if (!copy) return ZT_HOST_OUT_OF_MEMORY;
  // A short read ends the load here, before the parser sees an incomplete image.
  if (!tvx::wox::zel2_file::read_all_but_large_sections(*copy)) {
    clientapi_logger()->error("model file could not be read whole (it may have shrunk). path:", path);
    return ZT_MODEL_INVALID_MODEL_FILE;
  }
  const zt_blob image{copy->data(), 0, static_cast<uint64_t>(copy->size()), ZT_BLOB_TYPE_RAW_POINTER};
  return parser.parse_model(node, image);
}

// Fills a buffer with `fill` and loads it; the buffer goes to the model
// record on success and is freed otherwise.
template <typename Fill>
zt_status_info load_with_buffer(zt_session* session, zt_endpoint* endpoint, zt_model** model,
                                zt_model_options* options, Fill fill, const char* path = nullptr) {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  // The fill decides what the blob means: load_model_file supplies the model's bytes,
  // load_llm_model_file the text of a path. In the second case the options or the model type must
  // tell the load that a path is coming.
  const zt_status_code read = fill(&data, &size);
  if (read != ZT_SUCCESS) {
    // The path is passed only for this message. The first try by path leaves it out and so fails
    // silently at this point.
    if (path != nullptr) clientapi_logger()->error("failed to load model file. path:", path);
    return plain(read);
  }
  zt_blob blob{data, 0, size, ZT_BLOB_TYPE_RAW_POINTER};
  // A partial success counts as taken too: the record then holds the buffer, and freeing it here
  // would leave the record with a dangling pointer.
  const zt_status_info result = zt_model_load_from_blob_with_options_s(session, endpoint, &blob, model, options);
  // Ours unless the record took it.
  if (result.status != ZT_SUCCESS && result.status != ZT_PARTIAL_SUCCESS) std::free(data);
  return result;
}

}  // namespace

extern "C" {

// Reads a whole file into a malloc buffer that the caller owns after success and releases with
// std::free. The buffer has one zero byte more than the file, which the size does not count: a
// file of 5 bytes gives 6 allocated bytes and a size of 5.
zt_status_code load_model_file(const char* path, uint8_t** data, uint64_t* size) try {
  if (path == nullptr || data == nullptr || size == nullptr) return ZT_INVALID_HOST_PTR;
  auto logger = clientapi_logger();
  logger->debug("loading model file");
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    // Saved at once, because the logging call may itself change errno.
    const int error = errno;
    logger->error("failed to open model file:", path, ", error:", std::strerror(error), ":", error);
    return ZT_MODEL_INVALID_MODEL_FILE;
  }
  // A folder opens, then reports a size no allocation can meet.
  struct stat st {};
  if (::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(file);
    logger->error("failed to open model file:", path, ", error: not a regular file",
                  S_ISDIR(st.st_mode) ? "(a folder)" : "");
    return ZT_MODEL_INVALID_MODEL_FILE;
  }
  // Stays -1 if the seek fails, so the single check below covers a failed seek, a failed tell and
  // a failed return to the start.
  long end = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) end = std::ftell(file);
  if (end < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    logger->error("failed to read data from model file");
    return ZT_MODEL_INVALID_MODEL_FILE;
  }
  const auto bytes = static_cast<uint64_t>(end);
  // The extra byte also means that an empty file asks malloc for 1 byte rather than 0, so a null
  // result can only mean lack of memory. An empty file is thus read with success and a size of 0.
  auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes) + 1));
  if (buffer == nullptr) {
    std::fclose(file);
    logger->error("failed to allocate host memory for model, size: ", bytes);
    return ZT_HOST_OUT_OF_MEMORY;
  }
  logger->debug("model size in load model file is: ", bytes);
  buffer[bytes] = 0;
  // Fewer bytes than measured, as when the file shrinks between the seek and the read, count as a
  // failure; a partly filled buffer is never handed out.
  if (std::fread(buffer, 1, static_cast<size_t>(bytes), file) != bytes) {
    std::fclose(file);
    std::free(buffer);
    *data = nullptr;
    *size = 0;
    logger->error("failed to read data from model file");
    return ZT_MODEL_INVALID_MODEL_FILE;
  }
  *data = buffer;
  *size = bytes;
  // The address only: a model's bytes never go to the log.
  logger->debug("model buffer= ", static_cast<const void*>(buffer));
  std::fclose(file);
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// Opens no file: the result is a malloc copy of the path text itself, with its terminator counted
// in the size. The path "/m" gives 3 bytes. The signature equals that of load_model_file, so
// load_with_buffer can use either one as its fill.
zt_status_code load_llm_model_file(const char* path, uint8_t** data, uint64_t* size) try {
  if (path == nullptr || data == nullptr || size == nullptr) return ZT_INVALID_HOST_PTR;
  const size_t length = std::strlen(path);
  auto* buffer = static_cast<uint8_t*>(std::malloc(length + 1));
  if (buffer == nullptr) {
    clientapi_logger()->error("failed to allocate host memory for model, size: ", length);
    return ZT_HOST_OUT_OF_MEMORY;
  }
  std::memcpy(buffer, path, length + 1);
  *data = buffer;
  *size = length + 1;
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// Carries out the load that the other load functions end in. It checks and parses locally, builds
// a record, sends the blob to the proxy and waits, then groups the endpoints that took the model
// and registers it with the session. The model pointer is written, and the blob's data passes to
// the record, only on success or partial success; on a reported failure the data is still the
// caller's.
zt_status_info zt_model_load_from_blob_with_options_s(zt_session* session, zt_endpoint* endpoint, zt_blob* blob,
                                                      zt_model** model, zt_model_options* options) try {
  if (session == nullptr || endpoint == nullptr || blob == nullptr || options == nullptr ||
      options->name == nullptr || model == nullptr)
    return kMissingArgument;
  auto logger = clientapi_logger();
  auto node = std::make_shared<model::modelNode>();
  std::memset(node.get(), 0, sizeof(model::modelNode));
  auto sess = find_session(session);
  if (!sess) {
    logger->error("invalid session object");
    return plain(ZT_SESSION_INVALID_HANDLE);
  }
  if (blob->blob_type != ZT_BLOB_TYPE_RAW_POINTER || blob->data == nullptr) {
    logger->error("invalid model blob");
    return plain(ZT_MODEL_LOAD_FAILURE);
  }
  // The header carries the size in 32 bits: a larger model would be cut short.
  if (blob->size > UINT32_MAX) {
    logger->error("model too large for a load request, size:", blob->size);
    return plain(ZT_MODEL_INVALID_MODEL_FILE);
  }
  // With bit 0 set the blob's data is the text of a path, and its size is the length of that text
  // with the terminator, not the size of the model.
  const bool from_path = (options->load_flags & 1) != 0;
  uint16_t code = 0;
  // Only the CNN types have a separate code for loading by path. The language-model types use one
  // code each, whatever the flag says.
  switch (options->model_type) {
    case ZT_MODEL_TYPE_ZEL1_CNN:
    case ZT_MODEL_TYPE_ZEL2_CNN:
      code = from_path ? kModelLoadFromPath : static_cast<uint16_t>(PROXY_REQ_MODEL_LOAD);
      break;
    case ZT_MODEL_TYPE_ZEL2_LLM:
      code = PROXY_REQ_LLM_MODEL_LOAD;
      break;
    case ZT_MODEL_TYPE_ZEL2_LLM_DYN_V2:
      code = PROXY_REQ_LLM_V2_MODEL_LOAD;
      break;
  }
  // No request code means no request the proxy could serve.
  if (code == 0) {
    logger->error("unsupported model type", static_cast<uint32_t>(options->model_type));
    return plain(ZT_MODEL_LOAD_FAILURE);
  }

  logger->debug("getting zel2 llm model parser");
  // A ZT_MODEL_TYPE_ZEL1_CNN load gets no parser, so its node stays zeroed and the load goes on
  // without a local parse.
  std::shared_ptr<model::IModelParser> parser;
  if (options->model_type == ZT_MODEL_TYPE_ZEL2_CNN)
    parser = model::ModelParserFactory::get_instance().get_model_parser(model::ZEL_MODEL_ZEL2_CNN);
  else if (options->model_type == ZT_MODEL_TYPE_ZEL2_LLM || options->model_type == ZT_MODEL_TYPE_ZEL2_LLM_DYN_V2)
    parser = model::ModelParserFactory::get_instance().get_model_parser(model::ZEL_MODEL_LLM);
  if (parser) {
    zt_status_code parsed = ZT_SUCCESS;
    // The blob holds just a name in this case, so the model has to be read from the file before
    // the parser can work on it. A language model goes to its parser as the blob stands.
    if (options->model_type == ZT_MODEL_TYPE_ZEL2_CNN && from_path) {
      parsed = parse_model_file(*parser, node, static_cast<const char*>(blob->data));
    } else {
      parsed = parser->parse_model(node, *blob);
    }
    // The parser's own status is not passed on: whatever went wrong, the caller sees
    // ZT_MODEL_LOAD_FAILURE.
    if (parsed != ZT_SUCCESS) {
      logger->error("failed to parse model");
      return plain(ZT_MODEL_LOAD_FAILURE);
    }
  }
  auto entry = std::make_shared<inference::ModelEntry>(node, parser);
  // A mismatch is only logged. The request code and the parser were already chosen by the caller's
  // type, and the load keeps to that choice.
  if (node->model_type != static_cast<int32_t>(options->model_type))
    logger->warn("given model type = ", static_cast<uint32_t>(options->model_type),
                 "asserted model type = ", node->model_type);

  // Fetched before anything is sent, so a failure here leaves no model on the proxy to be
  // unloaded. The list is needed after the answer, to turn the loaded mask into endpoints.
  zt_endpoint* list = nullptr;
  int list_count = 0;
  const zt_status_code listed = zt_endpoint_get_list(session, &list, &list_count);
  if (listed != ZT_SUCCESS) {
    logger->error("Failed to get endpoint list, status", listed);
    return plain(listed);
  }
  // The record gets its own group only once the load succeeded: the
  // caller's endpoint is never the record's to free.
  zt_model* record = api::make_model_record(*node, session, nullptr, options->name, options->priority);
  // From here on each error return has to release the record first, as the steps below do.
  if (record == nullptr) {
    logger->error("couldnt create memory to model");
    return plain(ZT_MODEL_LOAD_FAILURE);
  }
  // The blob is the caller's until the load succeeded.
  record->handle->owns_blob_data = 0;

  // The bytes go out from the caller's blob itself, which stays the
  // caller's during this call; a request given up before its answer lets
  // go of them before the call returns (let_go below).
  char* view = static_cast<char*>(const_cast<void*>(blob->data));
  unsigned int view_size = static_cast<unsigned int>(blob->size);
  std::shared_ptr<tvx::wox::client_lib::transporter::IZelPayload> payload;
  if (blob->size <= UINT_MAX) {
    payload = sess->create_raw_payload(&view, &view_size, 1);
  } else {
    std::shared_ptr<std::vector<uint8_t>> bytes;
    try {
      const auto* start = static_cast<const uint8_t*>(blob->data);
      bytes = std::make_shared<std::vector<uint8_t>>(start, start + blob->size);
    } catch (const std::exception&) {
      logger->error(" couldnt alloc memory");
      api::release_model_record(record);
      return plain(ZT_HOST_OUT_OF_MEMORY);
    }
    payload = sess->create_receive_payload(bytes);
  }
  logger->debug("updating the request payload");
  // The header announces the size of the blob as it is sent, which for a load by path is the
  // length of the name and not of the model.
  auto request = api::make_request(code, static_cast<uint32_t>(blob->size), payload);
  request->get_header()->ep_id = endpoint->mask;
  // Holds the requested endpoints for now. The answer is combined with this value below, and the
  // result then replaces it.
  record->handle->ep_mask = endpoint->mask;
  logger->debug("sending the model load async request");
  // Taken before the send and held until the function returns, so it spans the whole exchange.
  Session::ReadClaim claim(sess);
  if (sess->send_request_async(request) != ZT_SUCCESS) {
    api::release_model_record(record);
    logger->error("couldnt send model req");
    return plain(ZT_REQUEST_SEND_FAILED);
  }
  logger->debug("waiting for response");
  const zt_status_code waited = sess->wait_for_response(request, kModelLoadWaitMs);
  if (!request->received()) {
    if (auto transceiver = sess->get_transceiver()) transceiver->let_go(request->get_id());
  }
  // May be empty when no answer came, so it is tested below before the status word is read.
  auto response = request->get_resp_header();
  if (waited == ZT_REQUEST_TIMEDOUT || !request->received() || !response) {
    api::release_model_record(record);
    logger->error("wait for model load failed ", waited);
    return plain(ZT_MODEL_LOAD_FAILURE);
  }
  // The header's status first: a refused load may leave the word at 0.
  if (waited != ZT_SUCCESS && waited != ZT_PARTIAL_SUCCESS) {
    api::release_model_record(record);
    logger->error("model load refused by the proxy, status", static_cast<uint32_t>(waited));
    return plain(waited);
  }
  logger->debug("checking for client req status");
  // The answer has a second, finer status beside the one returned by the wait. It has to pass as
  // well, and on failure it is returned whole, with its category and severity.
  const zt_status_info word = from_word(response->status_word);
  if (word.status != ZT_SUCCESS && word.status != ZT_PARTIAL_SUCCESS) {
    api::release_model_record(record);
    logger->error("wait for model load failed");
    return word;
  }
  logger->debug("model load - status: ", word.status, " | category: ", word.category, " | severity: ", word.severity,
                " | extended code: ", word.extended_code);
  const uint32_t model_id = response->args.model_load.model_id_t;
  // The exclusive or keeps the bits in which request and answer differ, so a requested endpoint
  // that shows up in the answer did not load the model. A request for 0b0111 answered with 0b0100
  // gives 0b0011: loaded on endpoints 0 and 1. An answer of 0 means that all requested endpoints
  // loaded it.
  const uint64_t loaded = record->handle->ep_mask ^ response->args.model_load.ep_id;
  node->model_id = model_id;
  node->loaded_ep_mask = loaded;
  record->handle->model_id = model_id;
  // What this load placed; the unload of this record gives back only that.
  record->handle->ep_mask = loaded;

  // Bit i of the mask stands for entry i of the endpoint list: 0b0101 picks entries 0 and 2. The
  // bound of 64 is the width of the mask, since shifting by 64 or more is undefined.
  std::vector<zt_endpoint*> members;
  for (int i = 0; i < list_count && i < 64; ++i)
    if ((loaded >> i) & 1) members.push_back(&list[i]);
  zt_endpoint* group = nullptr;
  // With no endpoint loaded there is nothing to group, so the call is skipped and the failure path
  // below is taken.
  const zt_status_code grouped =
      members.empty() ? ZT_ENDPOINT_GROUP_INVALID
                      : zt_endpoint_create_group(session, members.data(), static_cast<int>(members.size()), &group);
  if (grouped != ZT_SUCCESS) {
    logger->error("failed to create group, status ", grouped);
    // The proxy holds the model; with no record to unload it by, it is
    // unloaded here, except where another load of this session holds it.
    const uint64_t taken = inference::session_inference(sess)->unload_mask(model_id, loaded != 0 ? loaded : endpoint->mask);
    // With a loaded mask of 0 the endpoint's own mask was used for this, so the proxy is still
    // asked to let go of the model. The result of the unload is ignored: the caller gets the
    // grouping error, with the other three parts from the proxy's word.
    if (taken != 0) unload_loaded(*sess, model_id, taken);
    api::release_model_record(record);
    return {static_cast<uint32_t>(grouped), word.extended_code, word.category, word.severity};
  }
  // The load now counts as done, and only here does the record take over the group and the blob's
  // data. Earlier exits release a record that owns neither.
  record->endpoint = group;
  record->handle->blob = *blob;
  record->handle->owns_blob_data = 1;
  *model = record;
  // Makes the model known to the session. zt_model_unload and zt_model_set_llm_cfg_params look it
  // up by this id and refuse a model that is not registered; the mask tells which endpoints this
  // load holds.
  inference::session_inference(sess)->add_model(model_id, entry, loaded);
  // This can be a partial success, so callers must not treat every status other than ZT_SUCCESS as
  // a failure: the record exists and has to be unloaded.
  return word;
} catch (...) {
  return api::exception_result<zt_status_info>();
}

zt_status_code zt_model_load_from_blob_with_options(zt_session* session, zt_endpoint* endpoint, zt_blob* blob,
                                                    zt_model** model, zt_model_options* options) try {
  // Keeps only the status; extended code, category and severity are lost in this form.
  return static_cast<zt_status_code>(
      zt_model_load_from_blob_with_options_s(session, endpoint, blob, model, options).status);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_code zt_model_load_from_blob(zt_session* session, zt_endpoint* endpoint, zt_blob* blob, const char* name,
                                       ZT_MODEL_PRIORITY_LEVEL priority, zt_model** model) try {
  if (name == nullptr) return ZT_INVALID_HOST_PTR;
  // The options point into this copy, so it has to stay alive until the load returns.
  std::string copy(name);
  zt_model_options options = default_options(copy.c_str(), priority, ZT_MODEL_TYPE_ZEL2_CNN);
  return zt_model_load_from_blob_with_options(session, endpoint, blob, model, &options);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// Chooses what is sent for a file: its name or its bytes. A language model, or a caller who set
// bit 0 of the load flags, sends the name. Other models on a local socket try the name first and
// fall back to the bytes, and on other sockets the bytes are sent at once.
zt_status_info zt_model_load_from_file_with_options_s(zt_session* session, zt_endpoint* endpoint, const char* path,
                                                      zt_model** model, zt_model_options* options) try {
  if (session == nullptr || endpoint == nullptr || path == nullptr || model == nullptr || options == nullptr)
    return kMissingArgument;
  auto logger = clientapi_logger();
  // The handle is confirmed before its socket type is read below.
  if (!find_session(session)) {
    logger->error("no valid session found");
    return plain(ZT_SESSION_INVALID_HANDLE);
  }
  if (file_missing(path)) {
    logger->error("given model file doesnot exist. path:", path);
    return plain(ZT_MODEL_LOAD_FAILURE);
  }
  const bool llm =
      options->model_type == ZT_MODEL_TYPE_ZEL2_LLM || options->model_type == ZT_MODEL_TYPE_ZEL2_LLM_DYN_V2;
  // A caller who asked for a load by path is left out of this attempt, because a refusal must then
  // be returned and not answered with a load of the bytes.
  if (!llm && (options->load_flags & 1) == 0 && session->socket_type == ZT_SESSION_SOCKET_TYPE_UNIX) {
    // On the local socket the proxy opens the file itself, as this process,
    // and no copy of the model crosses the socket.
    const std::string local = by_path_name(path);
    if (!local.empty()) {
      logger->info("model type is zel2 cnn, loaded by path");
      // The flag is set on a copy, so if the proxy refuses, the fallback below still runs with the
      // caller's options, in which bit 0 is clear.
      zt_model_options by_path = *options;
      by_path.load_flags |= 1;
      const zt_status_info result = load_with_buffer(
          session, endpoint, model, &by_path,
          [&](uint8_t** d, uint64_t* s) { return load_llm_model_file(local.c_str(), d, s); });
      // Refused where the proxy could not open the file as this process (a
      // proxy that cannot take another's identity, a name that only this
      // process sees): the bytes, which this process can read, still load.
      if (result.status != ZT_OPERATION_NOT_PERMITTED && result.status != ZT_RESOURCE_NOT_FOUND) return result;
      logger->warn("proxy could not open the model file, sending its bytes. path:", path);
    }
  }
  // The proxy opens these by the name it is sent, and takes only names from
  // the root: a relative one is made absolute against this process's directory.
  std::error_code unresolved;
  // This only puts the current directory in front of a relative name: "m.bin" in /data becomes
  // /data/m.bin. If the directory cannot be determined, the name is sent as it was given.
  const std::filesystem::path absolute = std::filesystem::absolute(path, unresolved);
  const std::string sent = unresolved ? std::string(path) : absolute.string();
  if (llm) {
    logger->info("model type is zel2 llm");
    return load_with_buffer(session, endpoint, model, options,
                            [&](uint8_t** d, uint64_t* s) { return load_llm_model_file(sent.c_str(), d, s); }, path);
  }
  // The caller's own choice of a load by path holds for each socket type, with no fallback to the
  // bytes.
  if ((options->load_flags & 1) != 0)
    return load_with_buffer(session, endpoint, model, options,
                            [&](uint8_t** d, uint64_t* s) { return load_llm_model_file(sent.c_str(), d, s); }, path);
  logger->info("model type is zel2 cnn");
  // The relative path is good enough here, since this process opens the file itself.
  return load_with_buffer(session, endpoint, model, options,
                          [&](uint8_t** d, uint64_t* s) { return load_model_file(path, d, s); }, path);
} catch (...) {
  return api::exception_result<zt_status_info>();
}

zt_status_code zt_model_load_from_file_with_options(zt_session* session, zt_endpoint* endpoint, const char* path,
                                                    zt_model** model, zt_model_options* options) try {
  return static_cast<zt_status_code>(
      zt_model_load_from_file_with_options_s(session, endpoint, path, model, options).status);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_info zt_model_load_from_file_s(zt_session* session, zt_endpoint* endpoint, const char* path,
                                         const char* name, ZT_MODEL_PRIORITY_LEVEL priority, zt_model** model) try {
  if (name == nullptr || path == nullptr) return kMissingArgument;
  // Tested here as well as in the next call, because this form answers a missing file with
  // extended code 14 and severity 1, where the other gives the bare status.
  if (file_missing(path)) {
    clientapi_logger()->error("given model file doesnot exist. path:", path);
    return {ZT_MODEL_LOAD_FAILURE, 14, 0, 1};
  }
  // Owns the text that the options point to for the length of the call.
  std::string copy(name);
  zt_model_options options = default_options(copy.c_str(), priority, ZT_MODEL_TYPE_ZEL2_CNN);
  return zt_model_load_from_file_with_options_s(session, endpoint, path, model, &options);
} catch (...) {
  return api::exception_result<zt_status_info>();
}

zt_status_code zt_model_load_from_file(zt_session* session, zt_endpoint* endpoint, const char* path,
                                       const char* name, ZT_MODEL_PRIORITY_LEVEL priority, zt_model** model) try {
  return static_cast<zt_status_code>(zt_model_load_from_file_s(session, endpoint, path, name, priority, model).status);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// The two flag bytes are passed on through the options, and the type is fixed to
// ZT_MODEL_TYPE_ZEL2_LLM. The load therefore sends the file's path, not its contents.
zt_status_code zt_model_load_from_file_with_flags(zt_session* session, zt_endpoint* endpoint, const char* path,
                                                  const char* name, ZT_MODEL_PRIORITY_LEVEL priority, uint8_t flag0,
                                                  uint8_t flag1, zt_model** model) try {
  if (path == nullptr || name == nullptr) return ZT_INVALID_HOST_PTR;
  std::string copy(name);
  zt_model_options options = default_options(copy.c_str(), priority, ZT_MODEL_TYPE_ZEL2_LLM, flag0, flag1);
  return zt_model_load_from_file_with_options(session, endpoint, path, model, &options);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// Parses a model without a session or a proxy, just to give the caller its parameters. The record
// has no session, no endpoint and the fixed name noname, and it goes back through
// zt_model_free_parameters.
zt_status_code zt_model_get_parameters_from_blob(zt_blob* blob, zt_model** model) try {
  if (blob == nullptr || model == nullptr) return ZT_INVALID_HOST_PTR;
  auto logger = clientapi_logger();
  auto node = std::make_shared<model::modelNode>();
  std::memset(node.get(), 0, sizeof(model::modelNode));
  if (blob->blob_type != ZT_BLOB_TYPE_RAW_POINTER) return ZT_MODEL_LOAD_FAILURE;
  logger->debug("selected zel2");
  auto parser = model::ModelParserFactory::get_instance().get_model_parser(model::ZEL_DEVICE_ZEL2);
  if (!parser) return ZT_MODEL_LOAD_FAILURE;
  const zt_status_code parsed = parser->parse_model(node, *blob);
  if (parsed != ZT_SUCCESS) {
    logger->debug("parsing model failed");
    return parsed;
  }
  zt_model* record = api::make_model_record(*node, nullptr, nullptr, "noname", ZT_MODEL_PRIORITY_LEVEL_MEDIUM);
  // The parser's memory is released once the record has been built and before the record is
  // tested, so it is given back in both outcomes.
  parser->free_mem_model_param(*node);
  if (record == nullptr) return ZT_MODEL_LOAD_FAILURE;
  record->handle->blob = *blob;
  *model = record;
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// Reads the whole file and hands the bytes on. After success the record's blob points at the
// buffer, so it must not be freed here; after a failure no record refers to it and it is freed.
zt_status_code zt_model_get_parameters_from_file(const char* path, zt_model** model) try {
  if (path == nullptr || model == nullptr) return ZT_INVALID_HOST_PTR;
  uint8_t* data = nullptr;
  uint64_t size = 0;
  const zt_status_code read = load_model_file(path, &data, &size);
  if (read != ZT_SUCCESS) return read;
  zt_blob blob{data, 0, size, ZT_BLOB_TYPE_RAW_POINTER};
  const zt_status_code result = zt_model_get_parameters_from_blob(&blob, model);
  if (result != ZT_SUCCESS) std::free(data);
  return result;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// Releases the record alone: no request goes to the proxy and the session's list of models is not
// changed. A model that was really loaded has to go through zt_model_unload.
zt_status_code zt_model_free_parameters(zt_model* model) try {
  if (model == nullptr) return ZT_INVALID_HOST_PTR;
  api::release_model_record(model);
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// Gives 1 for equal model ids and 0 otherwise, also when either handle is null. Endpoint masks are
// not compared, so two loads that got the same id count as equal.
int zt_model_compare_handles(zt_model_handle_t* a, zt_model_handle_t* b) try {
  return a != nullptr && b != nullptr && a->model_id == b->model_id ? 1 : 0;
} catch (...) {
  return api::exception_result<int>();
}

// Asks the proxy to unload, then drops the session's entry for this load and the record. After
// success the model pointer is no longer valid; after an error the record is still the caller's,
// and the call can be repeated.
zt_status_code zt_model_unload(zt_model* model) try {
  if (model == nullptr) return ZT_INVALID_HOST_PTR;
  auto logger = clientapi_logger();
  auto sess = api::find_any_session(model->session);
  if (!sess) {
    logger->error("no valid client found");
    return ZT_SESSION_INVALID_HANDLE;
  }
  if (model->handle == nullptr) return ZT_MODEL_INVALID_HANDLE;
  auto state = inference::session_inference(sess);
  // Stops a model that this session does not hold before any request is sent.
  auto entry = state->find_model(model->handle->model_id);
  if (!entry) {
    logger->error("invalid model handle");
    return ZT_MODEL_INVALID_HANDLE;
  }
  const uint32_t model_id = model->handle->model_id;
  // The endpoints on which this load placed the model, as worked out from the proxy's answer,
  // which can be fewer than were asked for.
  const uint64_t loaded = model->handle->ep_mask;
  if (sess->is_disconnected()) {
    // The model went with the connection; what is left here is released.
    logger->warn("connection ended, model released without unload request");
    state->release_load(model_id, loaded);
    api::release_model_record(model);
    return ZT_SUCCESS;
  }
  // Endpoints that another load of this session still holds stay loaded.
  const uint64_t taken = state->unload_mask(model_id, loaded);
  // If this load held 0b0011 and another one still holds 0b0010, only 0b0001 is unloaded. With 0
  // left the proxy is not asked at all, and just the local release below is done.
  if (taken != 0) {
    const zt_status_code waited = unload_loaded(*sess, model_id, taken);
    if (waited != ZT_SUCCESS) {
      // The record stays the caller's: the model is still loaded.
      logger->error("wait for model unload resp failed");
      return waited;
    }
  }
  logger->debug("model unload success");
  // Done only after the proxy agreed. Dropping the entry earlier would make a second try after a
  // failed unload end at the lookup above.
  state->release_load(model_id, loaded);
  api::release_model_record(model);
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// Sends the parameter block to the proxy for a model that this session has loaded, and waits for
// the answer.
zt_status_code zt_model_set_llm_cfg_params(zt_session* session, zt_endpoint* endpoint, zt_model* model,
                                           zt_llm_cfg_params* params) try {
  // An endpoint with a mask of 0 names no target for the request and is refused like a null
  // pointer.
  if (session == nullptr || endpoint == nullptr || endpoint->mask == 0 || model == nullptr || params == nullptr)
    return ZT_INVALID_HOST_PTR;
  auto logger = clientapi_logger();
  auto sess = find_session(session);
  if (!sess) {
    logger->error("invalid session passed");
    return ZT_SESSION_INVALID_HANDLE;
  }
  if (model->handle == nullptr) {
    logger->error("invalid model handle");
    return ZT_MODEL_INVALID_HANDLE;
  }
  auto entry = inference::session_inference(sess)->find_model(model->handle->model_id);
  if (!entry) {
    logger->error("invalid model node");
    return ZT_MODEL_INVALID_HANDLE;
  }
  // The structure is sent as its raw bytes, so its layout has to match what the proxy expects.
  // They are copied into a shared vector, so the payload does not depend on the caller's structure
  // staying alive.
  const auto* start = reinterpret_cast<const uint8_t*>(params);
  auto bytes = std::make_shared<std::vector<uint8_t>>(start, start + sizeof(zt_llm_cfg_params));
  auto request = api::make_request(PROXY_REQ_LLM_CFG_PARAM, sizeof(zt_llm_cfg_params), sess->create_receive_payload(bytes));
  request->get_header()->ep_id = endpoint->mask;
  // The id comes from the session's own entry, found through the handle above, and not from the
  // caller's record.
  request->get_header()->args.model.model_id = entry->node->model_id;
  Session::ReadClaim claim(sess);
  if (sess->send_request_async(request) != ZT_SUCCESS) {
    logger->error("couldnt send model req");
    return ZT_REQUEST_SEND_FAILED;
  }
  logger->debug("waiting for response");
  // A timeout, a refusal and a partial success all end in the same code here; the status of the
  // wait itself is not passed on.
  if (sess->wait_for_response(request, api::kResponseWaitMs) != ZT_SUCCESS) {
    logger->error("set llm cfg params failed");
    return ZT_MODEL_SET_LLM_CFG_PARAMS_FAILED;
  }
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

}  // extern "C"
