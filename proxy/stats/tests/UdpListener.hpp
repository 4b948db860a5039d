#pragma once
// A real statsd server stand-in: a UDP socket bound to 127.0.0.1 on a free port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace zel::testing {

class UdpListener {
 public:
  UdpListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Generous: the machine is shared; a missing datagram fails the test, not a slow one.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~UdpListener() { ::close(fd_); }
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  uint16_t port() const { return port_; }

  // The next datagram, or none when none came within the time-out.
  std::optional<std::string> receive() { return read(0); }
  // A datagram already queued, without waiting (loopback delivery is done when sendto returns).
  std::optional<std::string> poll() { return read(MSG_DONTWAIT); }

 private:
  std::optional<std::string> read(int flags) {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), flags);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace zel::testing
