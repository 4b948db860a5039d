/*
 * Runs an HTTP server on a thread of its own and answers tokenizer commands posted to "/". The
 * handler records the body and copies the switches under the mutex, waits if told to, then sends
 * either the fixed reply or the one answer() computes. Tests change the switches and read the
 * recorded bodies from other threads, which is why that state is reached under the same mutex. The
 * constructor returns once the server is running, and the destructor stops it and joins the
 * thread.
 */
#include "TokenizerStandIn.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace zel::testing {

namespace {

std::vector<int> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<int> out;
  for (auto it = std::istreambuf_iterator<char>(in); it != std::istreambuf_iterator<char>(); ++it) {
    // Without the unsigned cast a byte such as 0xFF could come out as -1 instead of 255.
    out.push_back(static_cast<unsigned char>(*it));
  }
  return out;
}

// The deterministic answer to one request, or nothing for an unknown command.
std::optional<nlohmann::json> answer(const nlohmann::json& request) {
  // at() and get() throw on a missing or mistyped field; the request handler turns that into
  // status 400 with the message as its body.
  const std::string command = request.at("command").get<std::string>();
  nlohmann::json reply;
  if (command == "encode" || command == "encode_without_chat_template") {
    reply["tokens"] = nlohmann::json::array();
    // Iterates over bytes, not characters: a two-byte UTF-8 letter gives two tokens.
    for (unsigned char c : request.at("text").get<std::string>()) reply["tokens"].push_back(c);
  } else if (command == "decode") {
    std::string text;
    for (const auto& t : request.at("tokens")) text.push_back(static_cast<char>(t.get<int>()));
    reply["decoded_text"] = text;
  } else if (command == "get_pixels") {
    reply["pixels"] = file_bytes(request.at("image_path").get<std::string>());
  } else if (command == "process_audio") {
    std::vector<int> bytes = file_bytes(request.at("audio_path").get<std::string>());
    reply["audio_embd"] = bytes;
    // Bytes 1, 2, 3 give the scales 3, 2, 1.
    reply["audio_embd_scales"] = std::vector<int>(bytes.rbegin(), bytes.rend());
  } else {
    return std::nullopt;
  }
  return reply;
}

}  // namespace

TokenizerStandIn::TokenizerStandIn(int port) : server_(std::make_unique<httplib::Server>()) {
  server_->Post("/", [this](const httplib::Request& req, httplib::Response& res) {
    int status = 0;
    std::optional<std::string> reply;
    std::chrono::milliseconds delay{0};
    {
      // The lock covers just the copying, so a long delay does not block the setters or other
      // requests.
      std::lock_guard<std::mutex> lock(mutex_);
      bodies_.push_back(req.body);
      status = status_;
      reply = reply_;
      delay = delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    // A fixed reply skips parsing, so it is sent even for a body that is not JSON.
    if (!reply) {
      try {
        auto computed = answer(nlohmann::json::parse(req.body));
        if (!computed) {
          res.status = 400;
          return;
        }
        // dump() throws on text that is not valid UTF-8, which decoding arbitrary bytes can
        // produce, so it stays inside the try.
        reply = computed->dump();
      } catch (const std::exception& e) {
        res.status = 400;
        res.set_content(e.what(), "text/plain");
        return;
      }
    }
    res.status = status;
    res.set_content(*reply, "application/json");
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    // Both branches leave -1 on failure, which the check below turns into an exception before a
    // thread exists.
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0)
    throw std::runtime_error("tokenizer stand-in: cannot bind 127.0.0.1" +
                             (port == 0 ? std::string() : ":" + std::to_string(port)));
  // The port is bound before the thread starts, so address() is already final when the constructor
  // returns.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server that is already running.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TokenizerStandIn::~TokenizerStandIn() {
  // Stopping makes the listen call return; joining before the members go keeps the thread from
  // using a destroyed server.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TokenizerStandIn::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> TokenizerStandIn::bodies() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bodies_;
}

std::string TokenizerStandIn::last_body() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bodies_.empty() ? std::string() : bodies_.back();
}

void TokenizerStandIn::set_status(int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

void TokenizerStandIn::set_reply(std::optional<std::string> body) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty optional brings the computed answers back.
  reply_ = std::move(body);
}

void TokenizerStandIn::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  delay_ = delay;
}

}  // namespace zel::testing
