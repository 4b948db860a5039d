#pragma once
// The framing engine of one accepted connection: reads request frames on the
// loop thread and hands them to its client, and writes the client's answers.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/proxy_proto.hpp"
#include "transporter/PayloadBudget.hpp"

namespace tvx::wox::proxy::transporter {

// SO_PEERCRED of a Unix-domain peer, taken when the connection is accepted.
struct PeerCredentials {
  PeerCredentials(pid_t pid_ = 0, uid_t uid_ = 0, gid_t gid_ = 0, std::vector<gid_t> groups_ = {})
      : pid(pid_), uid(uid_), gid(gid_), groups(std::move(groups_)) {}

  pid_t pid;
  uid_t uid;
  gid_t gid;
  // The supplementary groups the peer held when it connected (SO_PEERGROUPS),
  // not those the group database lists for its user: a process that dropped
  // groups must not regain them through the daemon.
  std::vector<gid_t> groups;
};

class ITransReceiver {
 public:
  virtual ~ITransReceiver() = default;

  // Second delivery entry: logs the request and passes it to the client's
  // logging-only on_request. Nothing in the daemon calls it.
  virtual int32_t on_receive(std::shared_ptr<proxy_req> header, std::shared_ptr<std::vector<uint8_t>> payload,
                             std::shared_ptr<void> extra) = 0;
  // Queues one response for the loop thread; callable from any thread.
  // A non-empty payload must hold at least header->payload_size bytes.
  virtual int32_t send(std::shared_ptr<proxy_resp> header, std::shared_ptr<std::vector<uint8_t>> payload) = 0;
  // Reports the end of the connection to the client (loop thread).
  virtual int32_t on_disconnect() = 0;
  virtual std::string get_name() = 0;
  // Sets up the wake-up that carries responses into the loop.
  virtual int32_t init() = 0;
  virtual int32_t start_reading() = 0;
  // Stops reading and closes the connection; later calls do nothing (loop thread).
  virtual int32_t shutdown() = 0;
  // The peer's credentials on a Unix-domain connection, empty on TCP.
  virtual std::optional<PeerCredentials> get_peer_credentials() = 0;
  // The budgets that this connection's host bytes count against besides its
  // own: its peer's share and those all peers share; none when unbounded.
  virtual PayloadBudgets payload_budgets() { return {}; }
};

}  // namespace tvx::wox::proxy::transporter
