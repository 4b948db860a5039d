/*
 * Turns tokenizer calls into JSON requests to a helper over HTTP and converts the replies into
 * numbers or text. init has to run first, because it makes the client that post needs. The request
 * methods differ in the command and fields they send; all go through post, and those that expect
 * lists pass the reply to to_numbers. Failures reach the caller as exceptions, as nothing here
 * catches them.
 */
#include "utils/LLMPyClientTokenizer.hpp"

#include <arpa/inet.h>

#include <cmath>
#include <iostream>
#include <stdexcept>

#include <httplib.h>

#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::utils {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("LLMApp");

// Host and port apply together when the address has no colon: a bare host name is then ignored,
// not combined with the default port.
constexpr const char* kDefaultHost = "127.0.0.1";
constexpr int kDefaultPort = 8080;

// A reply element as a number: integers wrap like the library's own
// conversion; a fraction is truncated toward zero and must fit the target,
// since converting an out-of-range double is undefined.
template <typename T>
T to_number(const nlohmann::json& value) {
  // For uint8_t, 255.7 becomes 255 and 256.0 throws, while the integer 300 takes the other path
  // and wraps to 44.
  if (value.is_number_float()) {
    const double d = value.get<double>();
    const double t = std::trunc(d);
    // NaN needs its own test, since it compares false with both bounds and would slip through to
    // the cast.
    if (!std::isfinite(d) || t < static_cast<double>(std::numeric_limits<T>::min()) ||
        t > static_cast<double>(std::numeric_limits<T>::max())) {
      throw std::out_of_range("tokenizer reply value out of range: " + value.dump());
    }
    return static_cast<T>(t);
  }
  return value.get<T>();
}

template <typename T>
std::vector<T> to_numbers(const nlohmann::json& reply, const char* key) {
  // Throws when the key is missing. The reference points into the reply, which must outlive this
  // call; the result is a separate vector.
  const nlohmann::json& list = reply.at(key);
  if (!list.is_array()) {
    // The library's own words for a key of the wrong kind.
    return list.get<std::vector<T>>();
  }
  std::vector<T> out;
  out.reserve(list.size());
  for (const auto& element : list) out.push_back(to_number<T>(element));
  return out;
}

}  // namespace

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

LLMPyClientTokenizer::LLMPyClientTokenizer(std::string address, std::string model_name,
                                           std::string tokenizer_path, std::chrono::milliseconds timeout)
    : model_name_(std::move(model_name)),
      tokenizer_path_(std::move(tokenizer_path)),
      address_(std::move(address)),
      timeout_(timeout) {}

// Defined here because the header only forward-declares httplib::Client, and unique_ptr needs the
// complete type to delete it.
LLMPyClientTokenizer::~LLMPyClientTokenizer() = default;

void LLMPyClientTokenizer::init() {
  std::string host = kDefaultHost;
  int port = kDefaultPort;
  const auto colon = address_.find(':');
  if (colon == std::string::npos) {
    L->warn("invalid token ip address");
  } else {
    host = address_.substr(0, colon);
    port = std::stoi(address_.substr(colon + 1));
  }
  // Only a warning: the client is still made for that host.
  if (!is_loopback_host(host)) {
    L->warn("tokenizer service", host, "is not on this host: prompts travel unencrypted");
  }
  auto client = std::make_unique<httplib::Client>(host, port);
  // The client takes whole seconds and the remaining microseconds separately: 1500 ms becomes 1 s
  // and 500000 us.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout_);
  const auto usecs = std::chrono::duration_cast<std::chrono::microseconds>(timeout_ - secs);
  client->set_read_timeout(static_cast<time_t>(secs.count()), static_cast<time_t>(usecs.count()));
  client->set_write_timeout(static_cast<time_t>(secs.count()), static_cast<time_t>(usecs.count()));
  // Members change only after the steps that can throw, so a failed repeat of init leaves the
  // earlier client, host and port in place.
  client_ = std::move(client);
  host_ = std::move(host);
  port_ = port;
}

// Returns the parsed body of a 200 reply. A transport failure leaves result empty, so it is tested
// before the status. Malformed JSON throws the library's parse error, and dump throws for text
// that is not valid UTF-8.
nlohmann::json LLMPyClientTokenizer::post(const nlohmann::json& request) {
  if (!client_) throw std::runtime_error("HTTP client not initialized. Call init() first.");
  const std::string body = request.dump();
  auto result = client_->Post("/", body, "application/json");
  if (result && result->status == 200) return nlohmann::json::parse(result->body, nullptr, true, false);
  std::cerr << "Error: Unable to connect to Python server or invalid response!" << std::endl;
  throw std::runtime_error("Failed to connect to Python server or invalid response");
}

std::vector<int32_t> LLMPyClientTokenizer::encode(const std::string& prompt, bool without_chat_template) {
  nlohmann::json request;
  request["type"] = model_name_;
  request["command"] = without_chat_template ? "encode_without_chat_template" : "encode";
  request["text"] = prompt;
  request["path_to_llm_tokenizer"] = tokenizer_path_;
  return to_numbers<int32_t>(post(request), "tokens");
}

std::string LLMPyClientTokenizer::decode(const std::vector<int32_t>& tokens) {
  nlohmann::json request;
  request["type"] = model_name_;
  request["command"] = "decode";
  // Made an array up front so that an empty token list is sent as [] and not as null.
  request["tokens"] = nlohmann::json::array();
  for (int32_t token : tokens) request["tokens"].push_back(token);
  request["path_to_llm_tokenizer"] = tokenizer_path_;
  return post(request).at("decoded_text").get<std::string>();
}

// Sends only the path, not the image data, so the path must mean something to the helper.
std::vector<uint8_t> LLMPyClientTokenizer::get_pixels(const std::string& image_path) {
  nlohmann::json request;
  request["type"] = model_name_;
  request["command"] = "get_pixels";
  request["image_path"] = image_path;
  return to_numbers<uint8_t>(post(request), "pixels");
}

std::vector<std::vector<uint8_t>> LLMPyClientTokenizer::process_audio(const std::string& audio_path) {
  nlohmann::json request;
  request["type"] = model_name_;
  request["command"] = "process_audio";
  request["audio_path"] = audio_path;
  // Kept in a variable because two lists are read from one reply. If either key is missing, at
  // throws and no half result is returned.
  const nlohmann::json reply = post(request);
  std::vector<std::vector<uint8_t>> out;
  out.push_back(to_numbers<uint8_t>(reply, "audio_embd"));
  out.push_back(to_numbers<uint8_t>(reply, "audio_embd_scales"));
  return out;
}

}  // namespace tvx::wox::modelrun::utils
