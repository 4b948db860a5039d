#pragma once
// Bounds on what one client, and all clients together, can make the daemon
// hold: connections, payload bytes in assembly, unread answers, idle partial
// frames, shared-memory registrations and log lines. Decoded from keys
// directly under the proxy section; past a bound only the offending
// connection is refused or ended.
#include <cstdint>

#include <yaml-cpp/yaml.h>

namespace tvx::wox::conf_mgmnt::proxy {

struct ClientLimits {
  static constexpr uint64_t kMiB = uint64_t{1} << 20;
  static constexpr uint64_t kGiB = uint64_t{1} << 30;

  // "max_connections": connections served at once; later ones are closed.
  uint32_t max_connections = 1024;
  // "max_connections_per_peer": connections of one peer served at once. A
  // peer is a Unix-socket user, or a TCP source address; every address of
  // this host (all of 127.0.0.0/8 among them) is one peer, the local host,
  // since any local user may connect from any of them.
  // Root and the daemon's own user are not counted against it.
  uint32_t max_connections_per_peer = 256;
  // "privileged_connection_reserve": of max_connections, the places that only
  // root and the daemon's own user on the Unix socket may take; when unset,
  // at most a quarter of max_connections.
  uint32_t privileged_connection_reserve = 32;
  // "payload_budget_per_connection": bytes of one frame's payload; a larger
  // announced payload ends the connection. Also what one client's model
  // bytes (while they are read, and the sections of its loaded models) and
  // unsent outputs may hold.
  uint64_t payload_budget_per_connection = 2 * kGiB;
  // "payload_budget_total": host bytes held for all peers together: payloads
  // in assembly (the connection whose bytes would pass it is ended), queued
  // requests, by-path model copies, the sections loaded models keep and
  // unsent outputs.
  uint64_t payload_budget_total = 10 * kGiB;
  // "payload_budget_per_peer": what one peer (see max_connections_per_peer)
  // may hold of the total; when unset, a fifth of it, and at most a quarter.
  // Peers other than root and the daemon's own user on the Unix socket hold
  // together at most the total less one share, so that what they hold never
  // refuses those two. That pool fits three shares at least, so what one
  // local user holds (as its uid and as the local host) never refuses
  // another peer its share; at the default it fits four, so neither do two
  // users together. No finite total holds against any number of colluding
  // users: each brings a share of its own.
  uint64_t payload_budget_per_peer = 2 * kGiB;
  // "answer_queue_bytes_per_connection": unsent answer bytes after which the
  // daemon stops reading that client's requests until half of them left.
  uint64_t answer_queue_bytes_per_connection = 64 * kMiB;
  // "partial_frame_timeout_ms": a frame that makes no progress for this long
  // ends its connection; 0 waits for ever.
  uint32_t partial_frame_timeout_ms = 30000;
  // "shm_buffers_per_client", "shm_buffers_total", "shm_bytes_per_client":
  // shared-memory registrations; past them a registration answers 250.
  uint32_t shm_buffers_per_client = 128;
  uint32_t shm_buffers_total = 4096;
  uint64_t shm_bytes_per_client = 8 * kGiB;
  // "log_lines_per_connection_per_second": lines about one connection; the
  // rest are counted and the count is logged.
  uint32_t log_lines_per_connection_per_second = 10;
};

}  // namespace tvx::wox::conf_mgmnt::proxy

namespace YAML {

template <>
struct convert<tvx::wox::conf_mgmnt::proxy::ClientLimits> {
  // Absent keys keep their defaults; a zero count or budget fails (only the
  // time-out may be 0).
  static bool decode(const Node& node, tvx::wox::conf_mgmnt::proxy::ClientLimits& rhs);
};

}  // namespace YAML
