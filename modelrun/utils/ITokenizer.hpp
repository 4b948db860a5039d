#pragma once
// What the LLM modes ask of the tokenizer helper service: tokens from text
// and back, pixels of an image, embeddings and scales of an audio file.
#include <cstdint>
#include <string>
#include <vector>

namespace tvx::wox::modelrun::utils {

class ITokenizer {
 public:
  virtual void init() = 0;
  virtual std::vector<int32_t> encode(const std::string& prompt, bool without_chat_template) = 0;
  virtual std::string decode(const std::vector<int32_t>& tokens) = 0;
  virtual std::vector<uint8_t> get_pixels(const std::string& image_path) = 0;
  // Always two lists: the embeddings, then their scales.
  virtual std::vector<std::vector<uint8_t>> process_audio(const std::string& audio_path) = 0;
  virtual void reserved() = 0;

 protected:
  // Holders own the implementation, never the interface.
  ~ITokenizer() = default;
};

}  // namespace tvx::wox::modelrun::utils
