#pragma once
// The image side of a vision-language run: the image's pixels from the
// tokenizer service through the vision model (run once, then unloaded) into
// host copies of the image embeddings and their scales, or, when no image
// is named, two mapped lookup files in their place.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "concurrent/Map.hpp"
#include "llm/LlmBufferSet.hpp"
#include "mode/BaseApp.hpp"
#include "utils/ITokenizer.hpp"
#include "utils/MemoryMappedFile.hpp"
#include "utils/RunRecords.hpp"

namespace tvx::wox::modelrun::mode {

using ModelAttributesMap = concurrent::Map<uint64_t, std::shared_ptr<utils::ModelAttributes>>;

class LLavaProcessingApp : public BaseApp {
 public:
  // Fetches the pixels of every entry naming an image and a vision model,
  // and maps the lookup files of an entry naming neither.
  LLavaProcessingApp(std::string name, config::ModelrunParameters* parameters, zt_session* session,
                     std::shared_ptr<EpHandleMap> ep_handles, zt_shm_descriptor* shm_descriptor,
                     std::shared_ptr<utils::ITokenizer> tokenizer);
  ~LLavaProcessingApp() override;

  bool has_image_input() const { return has_image_; }
  // Loads the configured vision models as plain model files.
  int32_t load_model();
  // Runs the vision model of the index once on the pixels and keeps its
  // outputs; the model is unloaded afterwards whatever the status.
  int32_t run_vision_model(int32_t model_index, config::ModelParameters model_parameters);

  const uint8_t* get_image_embeddings() const { return image_embeddings_; }
  const uint8_t* get_image_embedding_scales() const { return image_embedding_scales_; }
  // Bytes behind the two pointers (0 for none).
  uint64_t get_image_embedding_size() const { return image_embedding_size_; }
  uint64_t get_image_embedding_scale_size() const { return image_embedding_scale_size_; }
  const std::vector<uint8_t>& get_image_pixels() const { return image_pixels_; }
  std::shared_ptr<ModelAttributesMap> get_model_attributes() const { return model_attributes_; }
  int32_t get_infer_status() const { return infer_status_; }

 private:
  // Maps `text` whole; null (logged with `empty_message`) for an empty text.
  std::shared_ptr<wox::utils::MemoryMappedFile> map_lookup(const std::string& text, const char* empty_message,
                                                      uint64_t& size);
  // Output `index` of the vision run into `copy`; false when there is none.
  bool copy_output(int32_t index, std::vector<uint8_t>& copy, const char* shm_message, const char* tcp_message);

  bool has_image_ = false;
  int32_t infer_status_ = 0;
  std::string llava_image_path_, cnn_model_path_, img_lookup_path_, img_lookup_scale_path_;
  std::filesystem::path img_lookup_file_, img_lookup_scale_file_;
  std::shared_ptr<wox::utils::MemoryMappedFile> img_lookup_map_, img_lookup_scale_map_;
  const uint8_t* image_embeddings_ = nullptr;
  const uint8_t* image_embedding_scales_ = nullptr;
  uint64_t image_embedding_size_ = 0;
  uint64_t image_embedding_scale_size_ = 0;
  std::vector<uint8_t> embedding_copy_, scale_copy_;
  std::shared_ptr<utils::ITokenizer> tokenizer_;
  std::vector<uint8_t> image_pixels_;
  std::shared_ptr<EpHandleMap> ep_handles_;
  zt_session* session_ = nullptr;
  zt_model* vision_model_ = nullptr;
  zt_endpoint* vision_endpoint_ = nullptr;
  config::ModelMap models_;
  std::shared_ptr<ModelAttributesMap> model_attributes_;
  LlmBufferSet buffers_;
};

}  // namespace tvx::wox::modelrun::mode
