/*
 * Formats gauges as statsd text and sends each one as a UDP datagram. The constructor prepares the
 * socket and the server address and sets ready_ only when both succeeded; until then both send
 * overloads return before formatting anything. Otherwise they turn the value into text, let
 * make_line assemble the line and hand it to send_line.
 */
#include "stats/StatsdClient.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tvx::wox::common::stats {

int StatsdClient::resolve_with_getaddrinfo(const std::string& host, in_addr& address) {
  addrinfo hints{};
  // Asking for IPv4 only is what makes the cast of ai_addr to sockaddr_in below valid. The first
  // address of the list is taken.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (rc != 0) return rc;
  if (result == nullptr) return EAI_NONAME;
  address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
  ::freeaddrinfo(result);
  return 0;
}

StatsdClient::StatsdClient(const std::string& host, uint16_t port, const std::string& prefix,
                           int gauge_precision, Resolver resolver)
    : host_(host), port_(port), prefix_(prefix), precision_(gauge_precision) {
  // make_line adds its own dot, so one trailing dot is dropped: "app." and "app" both give
  // "app.name".
  if (!prefix_.empty() && prefix_.back() == '.') prefix_.pop_back();

  fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd_) {
    // Saved at once, since the formatting calls could change errno.
    const int e = errno;
    error_ = fmt::format("socket creation failed: errno={}, err={}", e, std::strerror(e));
    return;
  }
  server_.sin_family = AF_INET;
  server_.sin_port = htons(port_);
  if (::inet_aton(host_.c_str(), &server_.sin_addr) == 0) {
    const int rc = resolver ? resolver(host_, server_.sin_addr) : EAI_FAIL;
    if (rc != 0) {
      error_ = fmt::format("getaddrinfo failed: err={}, msg={}", rc, ::gai_strerror(rc));
      return;
    }
  }
  ready_ = true;
}

// With prefix "app", name "x_count", value "3", type "g" and tags {"host", "h1"} the result is
// "app.x_count:3|g|#host,h1".
std::string StatsdClient::make_line(const std::string& name, const std::string& value, const std::string& type,
                                    const std::vector<std::string>& tags) const {
  std::string line = prefix_;
  if (!prefix_.empty() && !name.empty()) line += '.';
  line += name;
  line += ':';
  line += value;
  line += '|';
  line += type;
  if (!tags.empty()) {
    line += "|#";
    for (size_t i = 0; i < tags.size(); ++i) {
      if (i) line += ',';
      line += tags[i];
    }
  }
  return line;
}

void StatsdClient::send(const std::string& name, uint64_t value, const std::string& type,
                        const std::vector<std::string>& tags) {
  if (!ready_) return;
  send_line(make_line(name, std::to_string(value), type, tags));
}

void StatsdClient::send(const std::string& name, float value, const std::string& type,
                        const std::vector<std::string>& tags) {
  if (!ready_) return;
  send_line(make_line(name, fmt::format("{:.{}f}", value, precision_), type, tags));
}

void StatsdClient::send_line(const std::string& line) {
  const ssize_t sent = ::sendto(fd_.get(), line.data(), line.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&server_), sizeof(server_));
  // A failure is only recorded; ready_ stays true, so the next gauge is tried again.
  if (sent < 0) {
    const int e = errno;
    error_ = fmt::format("sendto server failed: host={}:{}, err={}", host_, port_, e);
  }
}

}  // namespace tvx::wox::common::stats
