/*
 * Accepts connections on the configured interfaces and spreads them over several libuv loops. init
 * sets up the listeners and the wake-up; run starts the other loops and blocks in the accepting
 * one; exit only wakes that loop, which then closes everything itself. A new connection is
 * accepted, checked against its peer's limits and given a client, then served here or moved to a
 * less busy loop. connections_ and peer_budgets_ have no lock and belong to the accepting loop's
 * thread, while a ConnectionSlot is shared with the other loops and has its own mutex.
 */
#include "transporter/UVServerTransporter.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client_manager/IConnectedClient.hpp"
#include "client_manager/IConnectedClientManager.hpp"
#include "common/zt_status_code.h"
#include "transporter/StreamHandle.hpp"
#include "transporter/UVConnectionInfo.hpp"
#include "transporter/UVIPV4Interface.hpp"
#include "transporter/UVTransReceiver.hpp"
#include "transporter/UVUnixInterface.hpp"
#include "utils/UniqueFd.hpp"

namespace tvx::wox::proxy::transporter {

namespace {

using Holder = std::shared_ptr<UVServerTransporter>;

// The final 1 puts the pipe into IPC mode, which passing descriptors over it requires.
int init_handle(uv_loop_t* loop, StreamHandle& handle) {
  return handle.kind == StreamHandle::Kind::kTcp ? uv_tcp_init(loop, handle.tcp()) : uv_pipe_init(loop, handle.pipe(), 1);
}

conf_mgmnt::proxy::ClientLimits limits_of(const std::shared_ptr<conf_mgmnt::proxy::Transporter>& configuration) {
  return configuration ? configuration->limits : conf_mgmnt::proxy::ClientLimits{};
}

}  // namespace

// Members are initialised in the order of their declaration: configuration_ has to come before
// limits_, and limits_ before the budgets and the log limit. The budget for unprivileged peers is
// the total less one share: with a total of 1000 and 200 per peer they get 800 together. The min
// keeps the subtraction from going below 0 when a share exceeds the total.
UVServerTransporter::UVServerTransporter(std::string name,
                                         std::shared_ptr<conf_mgmnt::proxy::Transporter> configuration,
                                         uv_loop_t* loop)
    : loop_(loop != nullptr ? loop : uv_default_loop()),
      configuration_(std::move(configuration)),
      name_(std::move(name)),
      limits_(limits_of(configuration_)),
      budget_(std::make_shared<PayloadBudget>(limits_.payload_budget_total)),
      unprivileged_budget_(std::make_shared<PayloadBudget>(
          limits_.payload_budget_total - std::min(limits_.payload_budget_per_peer, limits_.payload_budget_total),
          "all peers but root and the daemon's user")),
      logger_(logger::LoggerFactory::make("UVTransporter")),
      refusal_log_limit_(limits_.log_lines_per_connection_per_second) {}

// After a completed run loops_ is already empty. Otherwise the threads must be joined before the
// members they use go away.
UVServerTransporter::~UVServerTransporter() {
  for (auto& l : loops_) {
    l->request_exit();
    l->join();
  }
}

// Counts the cores this process may run on, which can be fewer than the machine has, and falls
// back to the hardware count. The result includes the accepting loop, so 4 means three further
// threads.
size_t UVServerTransporter::loop_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  long cores = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
  if (cores <= 0) cores = static_cast<long>(std::thread::hardware_concurrency());
  return std::clamp<size_t>(static_cast<size_t>(std::max<long>(cores, 1)), 1, kMaxLoops);
}

// Runs once; a repeated call returns the first outcome.
int32_t UVServerTransporter::init() {
  if (init_done_) return init_failed_ ? ZT_CONNECTION_ERROR : ZT_SUCCESS;
  init_done_ = true;
  // The transporter must already be owned by a shared_ptr. Each interface keeps this reference
  // while interfaces_ keeps the interface, a cycle that is broken only when the interface's exit
  // drops its side.
  auto self = shared_from_this();

  if (configuration_) {
    for (const auto& record : configuration_->interfaces) {
      if (!record) continue;
      if (record->kind == conf_mgmnt::proxy::INTERFACE_UNIX) {
        if (auto unix_record = std::dynamic_pointer_cast<conf_mgmnt::proxy::UnixInterface>(record))
          interfaces_.push_back(std::make_shared<UVUnixInterface>(loop_, unix_record, self));
      } else if (record->kind == conf_mgmnt::proxy::INTERFACE_IPV4) {
        if (auto ip_record = std::dynamic_pointer_cast<conf_mgmnt::proxy::IPV4Interface>(record))
          interfaces_.push_back(std::make_shared<UVIPV4Interface>(loop_, ip_record, self));
      }
    }
  }
  // One spare of each kind is initialised ahead, for discard_pending to use when no new handle can
  // be set up.
  for (auto kind : {StreamHandle::Kind::kPipe, StreamHandle::Kind::kTcp}) {
    auto handle = std::make_shared<StreamHandle>(kind);
    if (init_handle(loop_, *handle) == 0) spare(kind) = std::move(handle);
  }
  if (interfaces_.empty()) {
    logger_->error(name_ + ":", "fatal: no listening interface is configured");
    init_failed_ = true;
  }
  for (const auto& iface : interfaces_) {
    if (iface->init() != ZT_SUCCESS) {
      init_failed_ = true;
      break;
    }
  }

  if (!init_failed_) {
    if (uv_check_init(loop_, &pass_check_) == 0) {
      // Keeps the transporter alive while libuv may call back with this handle; the close callback
      // deletes it. The exit wake-up below does the same.
      pass_check_.data = new Holder(self);
      pass_check_open_ = true;
      uv_check_start(&pass_check_, &UVServerTransporter::on_loop_pass);
      // It must not keep the loop alive by itself.
      uv_unref(reinterpret_cast<uv_handle_t*>(&pass_check_));
    }
    // Held until exit_wakeup_open_ is set: an exit from another thread either finds the wake-up
    // open or leaves exit_requested_ for the check below. The block ends before close_everything,
    // which locks the same mutex.
    std::lock_guard<std::mutex> lock(exit_mutex_);
    const int rc = uv_async_init(loop_, &exit_wakeup_, &UVServerTransporter::on_exit_requested);
    if (rc < 0) {
      logger_->error(name_ + ":", "fatal: cannot set up the loop's wake-up:", uv_strerror(rc));
      init_failed_ = true;
    } else {
      exit_wakeup_.data = new Holder(self);
      exit_wakeup_open_ = true;
      // An exit asked for before the wake-up existed.
      if (exit_requested_) uv_async_send(&exit_wakeup_);
    }
  }
  // Whatever was bound is closed again; run only finishes the closes.
  if (init_failed_) close_everything();
  return init_failed_ ? ZT_CONNECTION_ERROR : ZT_SUCCESS;
}

// Blocks until everything has been closed. It calls init if that was not done, and returns an
// error without serving when init or one listen failed.
int32_t UVServerTransporter::run() {
  if (!init_done_) init();
  bool failed = init_failed_;
  if (!failed) {
    for (const auto& iface : interfaces_) {
      if (iface->listen() < 0) {
        failed = true;
        break;
      }
    }
  }
  if (failed) {
    logger_->error(name_ + ":", "fatal: the listening interfaces could not be set up, no client can connect");
    close_everything();
    // One pass runs the close callbacks of what was opened.
    uv_run(loop_, UV_RUN_NOWAIT);
    return ZT_CONNECTION_ERROR;
  }
  for (const auto& iface : interfaces_) logger_->info(name_ + ":", "listening on", iface->describe());
  // Without its own threads the accepting loop serves every connection.
  for (size_t i = 1; i < loop_count(); ++i) {
    // Index 0 stands for the accepting loop, so loops_[0] is loop 1. A loop that does not start is
    // left out, and the connections are shared among those that did.
    auto l = std::make_unique<ConnectionLoop>("uv_loop_" + std::to_string(i));
    if (l->start()) loops_.push_back(std::move(l));
  }
  // Returns once no active handle keeps the loop alive, which is what close_everything brings
  // about.
  const int rc = uv_run(loop_, UV_RUN_DEFAULT);
  logger_->debug(name_ + ":", "uv_run exited with ret:", rc);
  // Each loop has been asked to end with the accepting one.
  for (auto& l : loops_) l->join();
  loops_.clear();
  return ZT_SUCCESS;
}

// Closes nothing itself, since libuv handles may be touched only on their loop's thread;
// uv_async_send is the call allowed from others. The mutex keeps the wake-up from being closed
// between the test and the send.
void UVServerTransporter::exit() {
  logger_->trace(name_ + ":", "exit requested");
  std::lock_guard<std::mutex> lock(exit_mutex_);
  exit_requested_ = true;
  if (exit_wakeup_open_) uv_async_send(&exit_wakeup_);
}

void UVServerTransporter::on_exit_requested(uv_async_t* handle) {
  auto* holder = static_cast<Holder*>(handle->data);
  if (holder == nullptr) return;
  auto self = *holder;
  self->close_everything();
}

// Must run on the accepting loop's thread. It may run twice, as after a failed init followed by
// run: closed interfaces ignore a second exit, the spares have been moved out and the two flags
// are cleared.
void UVServerTransporter::close_everything() {
  for (const auto& iface : interfaces_) iface->exit();
  for (auto kind : {StreamHandle::Kind::kPipe, StreamHandle::Kind::kTcp})
    if (auto handle = std::move(spare(kind))) close_and_release(std::move(handle));
  held_back_.clear();
  if (pass_check_open_) {
    pass_check_open_ = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&pass_check_), [](uv_handle_t* closed) {
      auto* holder = static_cast<Holder*>(closed->data);
      closed->data = nullptr;
      delete holder;
    });
  }
  // Moved into a local list, so the walk below does not depend on what happens to connections_
  // meanwhile.
  auto connections = std::move(connections_);
  connections_.clear();
  // The other loops end theirs on their own threads.
  for (auto& l : loops_) l->request_exit();
  for (const auto& c : connections) {
    if (c.loop != 0) continue;
    std::shared_ptr<UVTransReceiver> connection;
    {
      // The slot's lock covers only the lookup and is released before on_disconnect, so that call
      // may use the slot without a deadlock.
      std::lock_guard<std::mutex> lock(c.slot->mutex);
      connection = c.slot->transreceiver.lock();
    }
    if (connection) connection->on_disconnect();
  }
  std::lock_guard<std::mutex> lock(exit_mutex_);
  if (exit_wakeup_open_) {
    exit_wakeup_open_ = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&exit_wakeup_), [](uv_handle_t* closed) {
      auto* holder = static_cast<Holder*>(closed->data);
      closed->data = nullptr;
      delete holder;
    });
  }
}

// Leaves connections_ alone: open_connections drops the entry once its slot no longer counts as
// open.
int32_t UVServerTransporter::disconnect_client(uint64_t client_id) {
  logger_->debug(name_ + ":", "disconnecing client:", client_id);
  client_manager::get_client_manager()->remove_client(client_id);
  return 0;
}

std::shared_ptr<StreamHandle>& UVServerTransporter::spare(StreamHandle::Kind kind) {
  return kind == StreamHandle::Kind::kTcp ? spare_tcp_ : spare_pipe_;
}

int UVServerTransporter::init_stream(uv_loop_t* loop, StreamHandle& handle) { return init_handle(loop, handle); }

// A connection on its way to another loop counts as open although it has no transreceiver yet.
// Once served, it counts until its transreceiver is gone or shut down. Without the first rule a
// burst of connections could pass the limits while being moved.
bool UVServerTransporter::ConnectionSlot::open() {
  std::lock_guard<std::mutex> lock(mutex);
  if (state == State::kHandedOver) return true;
  if (state == State::kEnded) return false;
  auto connection = transreceiver.lock();
  return connection && !connection->is_shut_down();
}

void UVServerTransporter::ConnectionSlot::served(const std::shared_ptr<UVTransReceiver>& connection) {
  std::lock_guard<std::mutex> lock(mutex);
  state = State::kServed;
  transreceiver = connection;
}

void UVServerTransporter::ConnectionSlot::ended() {
  std::lock_guard<std::mutex> lock(mutex);
  state = State::kEnded;
  transreceiver.reset();
}

// Removes ended connections as it counts, so the limits and the loop choice see only the open
// ones.
size_t UVServerTransporter::open_connections() {
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [](const Connection& c) { return !c.slot->open(); }),
                     connections_.end());
  return connections_.size();
}

// Equal counts go to the lowest index: with 2, 1 and 1 connections on loops 0, 1 and 2 the answer
// is 1, and with no connections it is 0.
size_t UVServerTransporter::least_busy_loop() {
  open_connections();
  std::vector<size_t> served(loops_.size() + 1, 0);
  for (const auto& c : connections_)
    if (c.loop < served.size()) ++served[c.loop];
  return static_cast<size_t>(std::min_element(served.begin(), served.end()) - served.begin());
}

// Names the peer that limits and budgets are counted against. Unix peers are told apart by user
// id, and only they can become privileged; TCP peers are told apart by address without the port,
// so all connections from one address count together. Peers that cannot be identified share one
// key per kind.
UVServerTransporter::PeerKey UVServerTransporter::peer_key_of(StreamHandle& handle) {
  PeerKey key;
  if (handle.is_pipe()) {
    uv_os_fd_t fd = -1;
    ucred cred{};
    socklen_t len = sizeof(cred);
    // SO_PEERCRED gives the credentials the kernel recorded for the peer, not something the peer
    // sends.
    if (uv_fileno(handle.handle(), &fd) == 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      key.peer = "uid " + std::to_string(cred.uid);
      key.privileged = cred.uid == 0 || cred.uid == ::geteuid();
    } else {
      key.peer = "unknown unix peer";
    }
    return key;
  }
  sockaddr_storage address{};
  int len = sizeof(address);
  char text[64] = "?";
  if (uv_tcp_getpeername(handle.tcp(), reinterpret_cast<sockaddr*>(&address), &len) == 0 &&
      address.ss_family == AF_INET) {
    uv_ip4_name(reinterpret_cast<const sockaddr_in*>(&address), text, sizeof(text));
  }
  // Any local user may bind any of this host's addresses as its source:
  // they are all one peer, or one user's TCP connections would take the
  // places (and the bytes) of as many peers as the host has addresses.
  const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
  if (address.ss_family == AF_INET && is_own_address(in->sin_addr.s_addr)) {
    key.peer = "local host";
    return key;
  }
  key.peer = std::string("address ") + text;
  return key;
}

bool UVServerTransporter::is_own_address(uint32_t address) {
  if ((ntohl(address) >> 24) == 127) return true;
  // Looked up at every connection: addresses come and go while the daemon runs.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool own = false;
  for (const ifaddrs* a = list; a != nullptr && !own; a = a->ifa_next)
    own = a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET &&
          reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == address;
  ::freeifaddrs(list);
  return own;
}

PayloadBudgets UVServerTransporter::budgets_for(const PeerKey& key) {
  // Root and the daemon's user are bounded by the total only: what the
  // others hold leaves them at least one share.
  if (key.privileged) return PayloadBudgets(budget_);
  // The map holds weak references only, so a share ends with its last holder. Dead entries are
  // cleared at each call, which keeps the map from growing with every peer ever seen.
  for (auto it = peer_budgets_.begin(); it != peer_budgets_.end();)
    it = it->second.expired() ? peer_budgets_.erase(it) : std::next(it);
  auto share = peer_budgets_[key.peer].lock();
  if (!share) {
    share = std::make_shared<PayloadBudget>(limits_.payload_budget_per_peer, key.peer);
    peer_budgets_[key.peer] = share;
  }
  // From narrow to wide: the peer's own share, the budget of all unprivileged peers, and the
  // total.
  return PayloadBudgets({share, unprivileged_budget_, budget_});
}

// An empty string means the connection may stay. The new connection is not in connections_ yet, so
// the comparisons use >=. The overall limit comes first and binds root too.
std::string UVServerTransporter::refusal_for(const PeerKey& key) {
  const size_t open = open_connections();
  if (open >= limits_.max_connections)
    return "connection limit of " + std::to_string(limits_.max_connections) + " reached";
  if (key.privileged) return {};
  // With a maximum of 100 and a reserve of 10, an unprivileged peer gets in while 89 are open (99
  // is below 100) and is refused at 90.
  if (open + limits_.privileged_connection_reserve >= limits_.max_connections)
    return "the last " + std::to_string(limits_.privileged_connection_reserve) +
           " connections are kept for root and the daemon's user";
  size_t same = 0;
  for (const auto& c : connections_) same += c.key.peer == key.peer ? 1 : 0;
  if (same >= limits_.max_connections_per_peer)
    return "per-peer connection limit of " + std::to_string(limits_.max_connections_per_peer) + " reached for " +
           key.peer;
  return {};
}

void UVServerTransporter::on_loop_pass(uv_check_t* handle) {
  auto* holder = static_cast<Holder*>(handle->data);
  if (holder == nullptr) return;
  auto self = *holder;
  self->resume_held_back();
}

// Resets the accept count, then works on a moved-out list: on_connect puts a connection back into
// held_back_ when this pass has used up its accepts too.
void UVServerTransporter::resume_held_back() {
  accepts_this_pass_ = 0;
  auto held = std::move(held_back_);
  held_back_.clear();
  // Taking the waiting connection also makes libuv watch the listener again.
  for (const auto& info : held)
    if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(info->server))) on_connect(info);
}

void UVServerTransporter::discard_pending(const std::shared_ptr<UVConnectionInfo>& info, StreamHandle::Kind kind) {
  // libuv holds the connection until it is accepted, and accepts nothing
  // more meanwhile: take it with the spare handle, then make a new spare.
  auto handle = std::move(spare(kind));
  if (!handle) {
    logger_->error(name_ + ":", "no handle for a connection that cannot be served");
    return;
  }
  if (uv_accept(info->server, handle->stream()) < 0) info->listen_again = true;
  close_and_release(std::move(handle));
  auto next = std::make_shared<StreamHandle>(kind);
  if (init_handle(loop_, *next) == 0) spare(kind) = std::move(next);
}

int32_t UVServerTransporter::on_connect(std::shared_ptr<UVConnectionInfo> info) {
  logger_->trace(name_ + "-UVServerTransporter::on_connect");
  // A negative status means there is no connection to accept.
  if (info->status < 0) return info->status;
  if (accepts_this_pass_ >= kAcceptsPerPass) {
    // Left pending: libuv stops watching this listener until it is taken,
    // and the loop serves the others first.
    for (const auto& held : held_back_)
      if (held->server == info->server) return ZT_SUCCESS;
    held_back_.push_back(info);
    return ZT_SUCCESS;
  }
  ++accepts_this_pass_;

  const bool tcp = info->kind == UVConnectionInfo::kTcp;
  const auto kind = tcp ? StreamHandle::Kind::kTcp : StreamHandle::Kind::kPipe;
  auto handle = std::make_shared<StreamHandle>(kind);
  logger_->trace("refcount=", handle.use_count());

  auto report = [&](const char* what, int rc) {
    logger_->error(what, rc, "uv_strerror=", uv_strerror(rc));
  };
  int rc = init_stream(info->server->loop, *handle);
  if (rc < 0) {
    report(tcp ? "on_connect: uv_tcp_init failed, closing the connection. ret_status="
               : "on_connect: uv_pipe_init failed, closing the connection. ret_status=",
           rc);
    // There is no handle to accept with, and an untaken connection would keep libuv from accepting
    // further ones on this listener.
    discard_pending(info, kind);
    return rc;
  }
  rc = uv_accept(info->server, handle->stream());
  if (rc < 0) {
    report("on_connect: uv_accept failed. ret_status=", rc);
    info->listen_again = true;
    close_and_release(std::move(handle));
    return rc;
  }
  // Checked only after the accept, because the peer can be looked up only on a connected
  // descriptor.
  PeerKey key = peer_key_of(*handle);
  if (const std::string refusal = refusal_for(key); !refusal.empty()) {
    uint64_t held_back = 0;
    // Limits the log lines, not the refusals: the connection is closed either way. held_back
    // brings the number of lines left out since the last one.
    if (refusal_log_limit_.admit(held_back))
      logger_->error(name_ + ":", refusal + ": closing the connection of", UVTransReceiver::describe_peer(*handle),
                     held_back > 0 ? "(" + std::to_string(held_back) + " similar lines suppressed)" : std::string());
    close_and_release(std::move(handle));
    return ZT_CONNECTION_ERROR;
  }
  if (tcp) {
    rc = uv_tcp_nodelay(handle->tcp(), 1);
    if (rc < 0) report("on_connect: uv_tcp_nodelay ret_status=", rc);
  }

  auto client = client_manager::get_client_manager()->create_client();
  if (!client || !*client) {
    logger_->error(name_ + ":", "failed to create");
    close_and_release(std::move(handle));
    return ZT_CONNECTION_ERROR;
  }
  const uint64_t client_id = (*client)->get_id();
  logger_->debug(name_ + ":", "successfuly created a  client handle, client_id=", client_id,
                 tcp ? "(tcp)" : "(unix)");

  auto slot = std::make_shared<ConnectionSlot>();
  const size_t loop = least_busy_loop();
  // Has to come before the push below, which moves the key away.
  auto budgets = budgets_for(key);
  // Counted from now on, also while it is on its way to its loop.
  connections_.push_back({slot, std::move(key), loop});
  if (loop != 0) return hand_over(loop, std::move(handle), *client, std::move(slot), std::move(budgets));
  auto transreceiver = serve(handle, *client, budgets);
  if (!transreceiver) {
    // A slot not marked as ended could go on counting against the limits.
    slot->ended();
    return ZT_CONNECTION_ERROR;
  }
  slot->served(transreceiver);
  return info->status;
}

// Runs on the thread of the loop that owns the handle, which may not be the accepting one, so it
// must stay away from connections_, peer_budgets_ and other unlocked state. On failure it has
// already disconnected the transreceiver and returns nullptr.
std::shared_ptr<UVTransReceiver> UVServerTransporter::serve(
    const std::shared_ptr<StreamHandle>& handle, const std::shared_ptr<client_manager::IConnectedClient>& client,
    const PayloadBudgets& budgets) {
  const uint64_t client_id = client->get_id();
  UVTransReceiver::Bounds bounds;
  bounds.max_payload_size = limits_.payload_budget_per_connection;
  bounds.budgets = budgets;
  bounds.answer_queue_bytes = limits_.answer_queue_bytes_per_connection;
  bounds.partial_frame_timeout_ms = limits_.partial_frame_timeout_ms;
  bounds.log_lines_per_second = limits_.log_lines_per_connection_per_second;
  auto transreceiver =
      std::make_shared<UVTransReceiver>("UVTransReceiver", handle, shared_from_this(), client, std::move(bounds));

  // The client gets its transreceiver and is started before reading begins, so the first request
  // finds it ready.
  client->set_transreceiver(transreceiver);
  client->init();
  client->run();

  if (transreceiver->init() < 0 || transreceiver->start_reading() < 0) {
    // Without its wake-up or its reads the connection cannot serve anything.
    logger_->error(name_ + ":", "client_id=", client_id, "connection cannot be served, closing it");
    transreceiver->on_disconnect();
    return nullptr;
  }
  return transreceiver;
}

// Called on the accepting loop; work.run below executes on the chosen one. Success means only that
// the work was posted, and a later failure shows in the log and in the slot.
int32_t UVServerTransporter::hand_over(size_t index, std::shared_ptr<StreamHandle> handle,
                                       std::shared_ptr<client_manager::IConnectedClient> client,
                                       std::shared_ptr<ConnectionSlot> slot, PayloadBudgets budgets) {
  const uint64_t client_id = client->get_id();
  const auto kind = handle->kind;
  // A handle belongs to the loop that made it: the descriptor moves, as a
  // copy, and this loop closes its own handle.
  uv_os_fd_t fd = -1;
  // The 3 keeps the copy off the standard descriptors 0 to 2. The UniqueFd closes it on every path
  // where no handle takes it over.
  auto copy = std::make_shared<UniqueFd>(uv_fileno(handle->handle(), &fd) == 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1);
  const int copy_error = errno;
  close_and_release(std::move(handle));
  // For failures before serve has been reached: it ends both the client and the slot, so the place
  // is free again.
  auto give_up = [client, slot] {
    client->on_disconnect();
    slot->ended();
  };
  if (!copy->valid()) {
    logger_->error(name_ + ":", "client_id=", client_id, "connection cannot be moved to its loop:",
                   std::strerror(copy_error));
    give_up();
    return ZT_CONNECTION_ERROR;
  }
  auto self = shared_from_this();
  ConnectionLoop::Work work;
  // The captured references keep the transporter, the client, the slot and the descriptor alive
  // until the work has run or been dropped.
  work.run = [self, kind, copy, client, slot, give_up, budgets = std::move(budgets)](ConnectionLoop& loop) {
    auto moved = std::make_shared<StreamHandle>(kind);
    int rc = self->init_stream(loop.loop(), *moved);
    if (rc == 0) {
      rc = kind == StreamHandle::Kind::kTcp ? uv_tcp_open(moved->tcp(), copy->get())
                                            : uv_pipe_open(moved->pipe(), copy->get());
      // From here on the handle owns the descriptor and closes it.
      if (rc == 0)
        copy->release();
      else
        close_and_release(moved);
    }
    if (rc != 0) {
      self->logger_->error(self->name_ + ":", "client_id=", client->get_id(),
                           "connection cannot be taken up by its loop:", uv_strerror(rc));
      give_up();
      return;
    }
    auto transreceiver = self->serve(moved, client, budgets);
    // Only the slot is left to end, since serve has disconnected the connection itself; give_up
    // would disconnect the client again.
    if (!transreceiver) {
      slot->ended();
      return;
    }
    slot->served(transreceiver);
    loop.adopt(transreceiver);
  };
  // Work that is dropped without running must still release its client and its place.
  work.drop = give_up;
  if (!loops_[index - 1]->post(std::move(work))) {
    give_up();
    return ZT_CONNECTION_ERROR;
  }
  return ZT_SUCCESS;
}

}  // namespace tvx::wox::proxy::transporter
