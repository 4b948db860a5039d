#pragma once
// A small statsd sender: one gauge line per UDP datagram, tags after "|#".
// Failures are silent by design: the client keeps the last error text and a
// client that could not set up its socket or address sends nothing.
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "utils/UniqueFd.hpp"

namespace tvx::wox::common::stats {

class StatsdClient {
 public:
  // Fills the IPv4 address of a host name; answers 0 or a getaddrinfo error code.
  using Resolver = std::function<int(const std::string& host, in_addr& address)>;
  static int resolve_with_getaddrinfo(const std::string& host, in_addr& address);

  // A dotted IPv4 host is used as it is; any other host goes through the resolver.
  StatsdClient(const std::string& host, uint16_t port, const std::string& prefix, int gauge_precision,
               Resolver resolver = resolve_with_getaddrinfo);

  StatsdClient(const StatsdClient&) = delete;
  StatsdClient& operator=(const StatsdClient&) = delete;

  void send(const std::string& name, uint64_t value, const std::string& type,
            const std::vector<std::string>& tags);
  void send(const std::string& name, float value, const std::string& type,
            const std::vector<std::string>& tags);

  // The line that send would put in one datagram.
  std::string make_line(const std::string& name, const std::string& value, const std::string& type,
                        const std::vector<std::string>& tags) const;

  // Empty while nothing failed.
  const std::string& error_message() const { return error_; }
  bool ready() const { return ready_; }

 private:
  void send_line(const std::string& line);

  std::string host_;
  uint16_t port_;
  std::string prefix_;
  int precision_;
  sockaddr_in server_{};
  utils::UniqueFd fd_;
  bool ready_ = false;
  std::string error_;
};

}  // namespace tvx::wox::common::stats
