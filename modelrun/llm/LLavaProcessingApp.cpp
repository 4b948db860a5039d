/*
 * Supplies the image embedding table and its scales for the vision-language model, as pointer and
 * size pairs. The constructor either decodes an image into pixels for a later vision run or maps
 * ready-made lookup files, depending on which paths are configured. run_vision_model takes the
 * first route further: it sends the pixels through the vision model, copies the outputs into
 * vectors owned here and then unloads the model. Its model must therefore be loaded beforehand,
 * and the pointers stay tied to the mapped files or vectors this object holds.
 */
#include "llm/LLavaProcessingApp.hpp"

#include "concurrent/Monitor.hpp"
#include "logger/Logger.hpp"
#include "utils/FsUtils.hpp"
#include "utils/InputSource.hpp"

namespace tvx::wox::modelrun::mode {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("LLavaProcessingApp");
const std::string kVisionModelKey = "llava_vit_model";

// Serves the handle map as well as the blob-name maps. An absent map and a map without the vision
// key both come back as nullopt, so callers need only one check.
template <typename Named>
auto find_vision(const std::optional<Named>& named) -> std::optional<typename Named::mapped_type> {
  if (!named) return std::nullopt;
  auto found = named->find(kVisionModelKey);
  if (found == named->end()) return std::nullopt;
  return found->second;
}
}  // namespace

LLavaProcessingApp::LLavaProcessingApp(std::string name, config::ModelrunParameters* parameters, zt_session* session,
                                       std::shared_ptr<EpHandleMap> ep_handles, zt_shm_descriptor* shm_descriptor,
                                       std::shared_ptr<utils::ITokenizer> tokenizer)
    : BaseApp(std::move(name), parameters),
      tokenizer_(std::move(tokenizer)),
      ep_handles_(ep_handles),
      session_(session),
      buffers_(parameters, shm_descriptor) {
  L->trace("LLavaProcessingApp::LLavaProcessingApp");
  borrow_from(session, std::move(ep_handles), shm_descriptor);
  if (parameters != nullptr) models_ = parameters->mode.infer.llm.models;
  // The path members are overwritten on every pass, so they end with the last entry's values,
  // while pixels and mappings stay from the entry that produced them. With a first entry having
  // image and model and a second having neither, the pixels are the first's and the lookup paths
  // the second's. An entry with just one of the two paths loads nothing.
  for (const auto& [key, model] : models_) {
    llava_image_path_ = model.llava_image_path;
    cnn_model_path_ = model.path;
    img_lookup_path_ = model.embedding_lookup;
    img_lookup_scale_path_ = model.embedding_lookup_scale;
    if (!llava_image_path_.empty() && !cnn_model_path_.empty()) {
      L->info("llava image and cnn model are present");
      // Without a tokenizer there is nothing to decode the image with, so the entry is skipped and
      // has_image_ is not set by it.
      if (!tokenizer_) {
        L->error("tokenizer is null");
        continue;
      }
      image_pixels_ = tokenizer_->get_pixels(llava_image_path_);
      has_image_ = true;
    } else if (llava_image_path_.empty() && cnn_model_path_.empty()) {
      L->debug("both llava and cnn are empty");
      img_lookup_file_ = img_lookup_path_;
      img_lookup_scale_file_ = img_lookup_scale_path_;
      img_lookup_map_ = map_lookup(img_lookup_path_, "img_lookup_file is empty", image_embedding_size_);
      img_lookup_scale_map_ =
          map_lookup(img_lookup_scale_path_, "img_lookup_scale_file is empty", image_embedding_scale_size_);
      // These pointers look into the mappings, so the shared mapping members must live as long as
      // the pointers are used. A failed mapping leaves a null pointer and a size of 0.
      image_embeddings_ = img_lookup_map_ ? img_lookup_map_->data() : nullptr;
      image_embedding_scales_ = img_lookup_scale_map_ ? img_lookup_scale_map_->data() : nullptr;
    }
  }
  model_attributes_ = std::make_shared<ModelAttributesMap>("map_model_attributes_map");
  concurrent::Monitor::get_instance()->observe(model_attributes_);
}

LLavaProcessingApp::~LLavaProcessingApp() { L->trace("LLavaProcessingApp::~LLavaProcessingApp"); }

// size is zeroed before anything can fail, so a null return always goes with a size of 0.
std::shared_ptr<wox::utils::MemoryMappedFile> LLavaProcessingApp::map_lookup(const std::string& text,
                                                                        const char* empty_message, uint64_t& size) {
  size = 0;
  if (text.empty()) {
    L->error(empty_message);
    return nullptr;
  }
  auto mapped = wox::utils::MemoryMappedFile::map_at(std::filesystem::path(text), -1, wox::utils::MemoryMappedFile::READ,
                                                wox::utils::MemoryMappedFile::SHARED, 0, 0);
  if (!mapped) {
    L->error("lookup file could not be mapped:", text);
    return nullptr;
  }
  size = static_cast<uint64_t>(mapped->size());
  return mapped;
}

// The load status is kept in infer_status_ too, which a later vision run overwrites.
int32_t LLavaProcessingApp::load_model() {
  L->debug("loading model for llava");
  infer_status_ = static_cast<int32_t>(load_models());
  return infer_status_;
}

// Takes a private copy because the output buffers are freed at the end of the vision run while the
// embeddings are needed afterwards. The copy has the size of the whole output buffer; a negative
// read result is returned as false.
bool LLavaProcessingApp::copy_output(int32_t index, std::vector<uint8_t>& copy, const char* shm_message,
                                     const char* tcp_message) {
  const auto form = buffers_.form();
  L->debug(form == LlmBufferSet::Form::shm || form == LlmBufferSet::Form::sfd ? shm_message : tcp_message);
  copy.assign(buffers_.output_size(index), 0);
  return buffers_.read_output(index, copy.data(), copy.size()) >= 0;
}

// Meant to run once per loaded model: a second call for the same index finds no handle and returns
// ZT_INVALID_HOST_PTR unless one has been put back. Once model and endpoint are found, success and
// failure alike go through the cleanup at the end.
int32_t LLavaProcessingApp::run_vision_model(int32_t model_index, config::ModelParameters model_parameters) {
  L->trace("LLavaProcessingApp::run_vision_model");
  const auto key = static_cast<uint64_t>(model_index);
  const auto handles = get_llm_model_handles();
  vision_model_ = handles ? find_vision(handles->at(key)).value_or(nullptr) : nullptr;
  const auto endpoint = get_ep_handle() ? get_ep_handle()->at(key) : std::nullopt;
  vision_endpoint_ = endpoint.value_or(nullptr);
  if (vision_model_ == nullptr || vision_endpoint_ == nullptr) {
    L->error("no vision model or endpoint group for model index", model_index);
    infer_status_ = ZT_INVALID_HOST_PTR;
    return infer_status_;
  }
  // Missing blob names are not an error; they become empty lists.
  const auto input_names = get_shared_member_a() ? find_vision(get_shared_member_a()->at(key)) : std::nullopt;
  const auto output_names = get_shared_member_b() ? find_vision(get_shared_member_b()->at(key)) : std::nullopt;
  const std::vector<std::string> in_names = input_names.value_or(std::vector<std::string>{});
  const std::vector<std::string> out_names = output_names.value_or(std::vector<std::string>{});

  auto source = input_source::InputSourceFactory::create(model_parameters.input_stream, in_names, out_names, false);
  auto fs_utils = std::make_shared<utils::FsUtils>(vision_model_, get_config()->connection);
  model_attributes_->insert(key, std::make_shared<utils::ModelAttributes>(vision_endpoint_, vision_model_, in_names,
                                                                          out_names, source, model_parameters,
                                                                          fs_utils));

  // Starts as null so the cleanup can tell whether the device call handed out a request, as
  // several branches below never reach that call.
  zt_infer_request* request = nullptr;
  if (!buffers_.init(vision_model_, 0, 0)) {
    infer_status_ = ZT_INVALID_HOST_PTR;
  } else {
    // Runs before the pixels are written, so in input 0 the image pixels have the last word over
    // anything loaded here.
    fs_utils->load_int8pp_raw_image(in_names, buffers_.input_buffers());
    L->info("in_blob_names: ", in_names.size(), " image_pixels size: ", image_pixels_.size());
    // Pixels larger than input 0 are refused, never copied past it.
    if (!buffers_.write_input(0, image_pixels_.data(), image_pixels_.size())) {
      L->error("image pixels", image_pixels_.size(), "bytes do not fit vision input 0 of", buffers_.input_size(0),
               "bytes");
      infer_status_ = ZT_INFER_INVALID_INPUT;
    } else {
      infer_status_ = zt_infer_sync(session_, vision_endpoint_, vision_model_, buffers_.inputs(), buffers_.outputs(),
                                    -1, 1, &request);
      if (infer_status_ != ZT_SUCCESS) {
        L->error("Couldnt run vit infer: ", infer_status_);
      } else {
        const int32_t outputs = vision_model_->num_outputs;
        L->info("number of outputs for vit model: ", outputs);
        // Output 0 holds the embeddings and output 1 their scales. Pointer and size are switched
        // over only after a successful copy, so a failed one leaves the earlier values in place.
        // The pointer is taken after the copy because filling the vector may move its storage.
        if (outputs > 0 &&
            copy_output(0, embedding_copy_, "img_embedding_lookup for SHM", "img_embedding_lookup for TCP")) {
          image_embeddings_ = embedding_copy_.data();
          image_embedding_size_ = embedding_copy_.size();
        }
        if (outputs > 1 && copy_output(1, scale_copy_, "img_embedding_scale_lookup for SHM",
                                       "img_embedding_scale_lookup for TCP")) {
          image_embedding_scales_ = scale_copy_.data();
          image_embedding_scale_size_ = scale_copy_.size();
        }
        // Further outputs are only logged; their contents are not used.
        for (int32_t i = 2; i < outputs; ++i) L->error("control shouldn't reach here !!!");
      }
    }
  }
  // The request and the buffers are released while the model is still loaded, and the model goes
  // last.
  if (request != nullptr) zt_infer_free(request);
  buffers_.free();
  zt_model_unload(vision_model_);
  // The unloaded handle must not be found again.
  handles->update(key, [](std::map<std::string, zt_model*>& named) { named.erase(kVisionModelKey); });
  vision_model_ = nullptr;
  return infer_status_;
}

}  // namespace tvx::wox::modelrun::mode
