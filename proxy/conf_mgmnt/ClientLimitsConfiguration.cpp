/*
 * Turns the client limit keys into a checked ClientLimits. Values are read into a local record
 * whose defaults stand in for absent keys, and rhs is assigned only after the last check, so a
 * refused section leaves the caller's record as it was. The plain counts and budgets come first
 * because the per-peer share and the privileged reserve are derived from them or compared with
 * them.
 */
#include "conf_mgmnt/ClientLimitsConfiguration.hpp"

#include <algorithm>

#include "conf_mgmnt/TransporterConfiguration.hpp"
#include "conf_mgmnt/YamlRead.hpp"

namespace YAML {

using namespace tvx::wox::conf_mgmnt::proxy;

namespace {

// Starts from the value already in out, so an absent key passes with its default; out changes only
// when the result is not zero.
template <typename T>
bool read_positive(const Node& node, const char* key, T& out) {
  T value = out;
  yaml::read_if_present(node, key, value);
  if (value == 0) {
    transporter_config_logger->error(key, "must be above 0");
    return false;
  }
  out = value;
  return true;
}

}  // namespace

bool convert<ClientLimits>::decode(const Node& node, ClientLimits& rhs) {
  ClientLimits decoded;
  // The chain stops at the first zero, so one decode reports one bad key even if several are
  // wrong.
  const bool ok = read_positive(node, "max_connections", decoded.max_connections) &&
                  read_positive(node, "max_connections_per_peer", decoded.max_connections_per_peer) &&
                  read_positive(node, "payload_budget_per_connection", decoded.payload_budget_per_connection) &&
                  read_positive(node, "payload_budget_total", decoded.payload_budget_total) &&
                  read_positive(node, "answer_queue_bytes_per_connection",
                                decoded.answer_queue_bytes_per_connection) &&
                  read_positive(node, "shm_buffers_per_client", decoded.shm_buffers_per_client) &&
                  read_positive(node, "shm_buffers_total", decoded.shm_buffers_total) &&
                  read_positive(node, "shm_bytes_per_client", decoded.shm_bytes_per_client) &&
                  read_positive(node, "log_lines_per_connection_per_second",
                                decoded.log_lines_per_connection_per_second);
  if (!ok) return false;
  if (yaml::has(node, "payload_budget_per_peer")) {
    if (!read_positive(node, "payload_budget_per_peer", decoded.payload_budget_per_peer)) return false;
  } else {
    // The default total of 10 GiB gives 2 GiB here. A fifth can never exceed the quarter tested
    // below, so only a share set by its key can fail that test.
    decoded.payload_budget_per_peer = decoded.payload_budget_total / 5;
  }
  // The peers' pool is the total less one share; one local user is two peers
  // (its uid and the local host), so the pool must fit three shares for the
  // third to be left to any other peer.
  if (decoded.payload_budget_per_peer > decoded.payload_budget_total / 4) {
    // With a total of 10 GiB the bound is 2.5 GiB: a share of 2 GiB passes, one of 3 GiB ends
    // here.
    transporter_config_logger->error("payload_budget_per_peer", decoded.payload_budget_per_peer,
                                     "must be at most a quarter of payload_budget_total",
                                     decoded.payload_budget_total);
    return false;
  }
  // Read without read_positive because 0 is a valid setting for this key.
  yaml::read_if_present(node, "partial_frame_timeout_ms", decoded.partial_frame_timeout_ms);
  if (yaml::has(node, "privileged_connection_reserve")) {
    yaml::read_if_present(node, "privileged_connection_reserve", decoded.privileged_connection_reserve);
  } else {
    // Unset: a quarter of a small limit at most, so that others still connect.
    decoded.privileged_connection_reserve =
        std::min(decoded.privileged_connection_reserve, decoded.max_connections / 4);
  }
  // A derived reserve always passes, since max_connections is at least 1 by now: 1024 gives
  // min(32, 256) = 32, 40 gives 10, and 1 gives 0.
  if (decoded.privileged_connection_reserve >= decoded.max_connections) {
    transporter_config_logger->error("privileged_connection_reserve", decoded.privileged_connection_reserve,
                                     "must be below max_connections", decoded.max_connections);
    return false;
  }
  rhs = decoded;
  return true;
}

}  // namespace YAML
