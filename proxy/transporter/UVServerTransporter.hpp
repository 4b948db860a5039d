#pragma once
// The libuv server transport: one listening interface per configured record,
// the loop on the thread that calls run, and for every accepted connection a
// client from the client manager paired with a transreceiver.
//
// Every connection that libuv announces is taken off its listener, even when
// it cannot be served (no handle, a connection limit reached, no client):
// it is then closed, and the listener keeps accepting. A listener takes at
// most kAcceptsPerPass connections per pass of the loop, so that a flood of
// connections cannot keep the loop from the clients it already serves.
// Connections are limited in all, per peer (a Unix-socket user, a TCP
// address; every address of this host is one peer, the local host), and
// some places are kept for root and the daemon's own user. The host bytes
// that clients make the daemon hold are bounded the same way: per peer, for
// the peers other than root and the daemon's user together, and in all.
//
// Connections are spread over as many loops as the process has cores, at
// most kMaxLoops: the loop that accepts serves some itself, and each other
// loop has a thread of its own. An accepted connection goes to the loop that
// serves the fewest, where it stays. Accepting, the limits and their
// book-keeping stay on the accepting loop.
#include <uv.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "client_manager/IConnectedClient.hpp"
#include "conf_mgmnt/TransporterConfiguration.hpp"
#include "logger/Logger.hpp"
#include "transporter/FrameAssembler.hpp"
#include "transporter/IServerTransporter.hpp"
#include "transporter/ConnectionLoop.hpp"
#include "transporter/Interface.hpp"
#include "transporter/LogRateLimit.hpp"
#include "transporter/PayloadBudget.hpp"
#include "transporter/StreamHandle.hpp"
#include "transporter/UVConnectionInfo.hpp"

namespace tvx::wox::proxy::transporter {

class UVTransReceiver;

class UVServerTransporter : public IServerTransporter, public std::enable_shared_from_this<UVServerTransporter> {
 public:
  // `loop` defaults to the process's default loop; the configuration's
  // limits bound every connection.
  UVServerTransporter(std::string name, std::shared_ptr<conf_mgmnt::proxy::Transporter> configuration,
                      uv_loop_t* loop = nullptr);
  ~UVServerTransporter() override;
  UVServerTransporter(const UVServerTransporter&) = delete;
  UVServerTransporter& operator=(const UVServerTransporter&) = delete;

  int32_t on_connect(std::shared_ptr<UVConnectionInfo> info) override;
  int32_t disconnect_client(uint64_t client_id) override;
  std::string get_name() override { return name_; }
  int32_t init() override;
  int32_t run() override;
  void exit() override;

  const std::vector<std::shared_ptr<Interface>>& interfaces() const { return interfaces_; }
  static constexpr uint32_t kAcceptsPerPass = 32;
  static constexpr size_t kMaxLoops = 4;
  // The loops that serve connections: one per core the process may run on,
  // at most kMaxLoops, the accepting loop among them.
  static size_t loop_count();

  // Connections being served now; loop thread only.
  size_t open_connections();
  const std::shared_ptr<PayloadBudget>& payload_budget() const { return budget_; }
  // Whether `address` (IPv4, network order) is one of this host's own.
  static bool is_own_address(uint32_t address);

 protected:
  // Initialises the handle of an incoming connection (a seam for tests).
  virtual int init_stream(uv_loop_t* loop, StreamHandle& handle);

 private:
  // Takes the pending connection off `server` and closes it.
  void discard_pending(const std::shared_ptr<UVConnectionInfo>& info, StreamHandle::Kind kind);
  // Who a connection counts against: the peer (uid or address), and whether
  // it is root or the daemon's user on the Unix socket.
  struct PeerKey {
    std::string peer;
    bool privileged = false;
  };
  static PeerKey peer_key_of(StreamHandle& handle);
  // The budgets a connection of `key` charges: its peer's share, the one of
  // the unprivileged peers, the total; the accepting loop only.
  PayloadBudgets budgets_for(const PeerKey& key);
  // Why the connection of `key` is not served now; empty when it is.
  std::string refusal_for(const PeerKey& key);
  // After the loop's poll: the next pass may accept again, starting with the
  // connections held back in this one.
  static void on_loop_pass(uv_check_t* handle);
  void resume_held_back();
  std::shared_ptr<StreamHandle>& spare(StreamHandle::Kind kind);
  static void on_exit_requested(uv_async_t* handle);
  void close_everything();

  // Where a connection stands, written by the loop that serves it and read
  // by the accepting loop for the limits.
  struct ConnectionSlot {
    enum class State { kHandedOver, kServed, kEnded };
    std::mutex mutex;
    State state = State::kHandedOver;
    std::weak_ptr<UVTransReceiver> transreceiver;
    bool open();
    void served(const std::shared_ptr<UVTransReceiver>& connection);
    void ended();
  };
  // The loop (0: the accepting one) that serves the fewest connections now.
  size_t least_busy_loop();
  // Pairs the client with a transreceiver on `handle`'s loop and starts
  // reading; null (the connection ended) when it cannot be served.
  std::shared_ptr<UVTransReceiver> serve(const std::shared_ptr<StreamHandle>& handle,
                                         const std::shared_ptr<client_manager::IConnectedClient>& client,
                                         const PayloadBudgets& budgets);
  // Moves the accepted connection to connection loop `index` (1 on).
  int32_t hand_over(size_t index, std::shared_ptr<StreamHandle> handle,
                    std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<ConnectionSlot> slot,
                    PayloadBudgets budgets);

  uv_loop_t* loop_;
  std::shared_ptr<conf_mgmnt::proxy::Transporter> configuration_;
  std::vector<std::shared_ptr<Interface>> interfaces_;
  std::string name_;
  const conf_mgmnt::proxy::ClientLimits limits_;
  std::shared_ptr<PayloadBudget> budget_;
  // What the peers other than root and the daemon's user hold together: the
  // total less one share, which stays for those two.
  std::shared_ptr<PayloadBudget> unprivileged_budget_;
  // Each peer's share, made with its first connection. Held by its
  // connections and by every charge taken from it (queued requests, model
  // copies, kept sections, outputs), so a peer that comes back while it
  // still holds bytes finds its own share again; the map itself holds none.
  std::map<std::string, std::weak_ptr<PayloadBudget>> peer_budgets_;
  std::shared_ptr<logger::LoggerFacade> logger_;
  LogRateLimit refusal_log_limit_;
  // Initialised at start-up, for a connection whose own handle cannot be.
  std::shared_ptr<StreamHandle> spare_pipe_;
  std::shared_ptr<StreamHandle> spare_tcp_;

  bool init_done_ = false;
  bool init_failed_ = false;
  // Connections still open, for exit and the limits; loop thread only.
  struct Connection {
    std::shared_ptr<ConnectionSlot> slot;
    PeerKey key;
    size_t loop = 0;
  };
  std::vector<Connection> connections_;
  // The loops with threads of their own, connection loops 1 on; started by
  // run, ended with the accepting loop.
  std::vector<std::unique_ptr<ConnectionLoop>> loops_;
  // Accepts in this pass of the loop, and the listeners that have a
  // connection waiting that this pass did not take.
  uint32_t accepts_this_pass_ = 0;
  std::vector<std::shared_ptr<UVConnectionInfo>> held_back_;
  uv_check_t pass_check_{};
  bool pass_check_open_ = false;

  // Carries exit into the loop from any thread.
  std::mutex exit_mutex_;
  uv_async_t exit_wakeup_{};
  bool exit_wakeup_open_ = false;
  bool exit_requested_ = false;
};

}  // namespace tvx::wox::proxy::transporter
