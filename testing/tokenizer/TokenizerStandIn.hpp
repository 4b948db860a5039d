#pragma once
// A tokenizer helper service for tests: cpp-httplib on 127.0.0.1 with a port
// the system chooses. Answers are deterministic: a token is a byte value of
// the text, decoding gives the bytes back, pixels and audio embeddings are
// the named file's bytes (the scales are those bytes reversed). Switches make
// it fail in the ways the client must survive.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace zel::testing {

class TokenizerStandIn {
 public:
  // On `port` of 127.0.0.1, or one the system chooses when it is 0.
  explicit TokenizerStandIn(int port = 0);
  ~TokenizerStandIn();
  TokenizerStandIn(const TokenizerStandIn&) = delete;
  TokenizerStandIn& operator=(const TokenizerStandIn&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>", the form of the tokenizer_ip setting.
  std::string address() const;

  // Request bodies in arrival order.
  std::vector<std::string> bodies() const;
  std::string last_body() const;

  // Failure switches; each stays until changed.
  void set_status(int status);                        // answer with this status
  void set_reply(std::optional<std::string> body);    // this body instead of the computed one
  void set_delay(std::chrono::milliseconds delay);    // wait before answering

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> bodies_;
  int status_ = 200;
  std::optional<std::string> reply_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace zel::testing
