#pragma once
// Client of the tokenizer helper service: one JSON POST to "/" per call.
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/ITokenizer.hpp"

namespace httplib {
class Client;
}

namespace tvx::wox::modelrun::utils {

class LLMPyClientTokenizer final : public ITokenizer {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{100'000};

  // `timeout` is the read and the write time-out; only tests shorten it.
  LLMPyClientTokenizer(std::string address, std::string model_name, std::string tokenizer_path,
                       std::chrono::milliseconds timeout = kDefaultTimeout);
  ~LLMPyClientTokenizer();
  LLMPyClientTokenizer(const LLMPyClientTokenizer&) = delete;
  LLMPyClientTokenizer& operator=(const LLMPyClientTokenizer&) = delete;

  // Parses "host:port" and makes the HTTP client; a port part that is no
  // number throws std::invalid_argument / std::out_of_range ("stoi").
  void init() override;
  std::vector<int32_t> encode(const std::string& prompt, bool without_chat_template) override;
  std::string decode(const std::vector<int32_t>& tokens) override;
  std::vector<uint8_t> get_pixels(const std::string& image_path) override;
  std::vector<std::vector<uint8_t>> process_audio(const std::string& audio_path) override;
  void reserved() override {}

  // Where init pointed the client (for the log and the tests).
  const std::string& host() const { return host_; }
  int port() const { return port_; }

 private:
  nlohmann::json post(const nlohmann::json& request);

  std::string model_name_;
  std::string tokenizer_path_;
  std::string address_;
  std::unique_ptr<httplib::Client> client_;
  std::chrono::milliseconds timeout_;
  std::string host_;
  int port_ = 0;
};

// True for "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(const std::string& host);

}  // namespace tvx::wox::modelrun::utils
