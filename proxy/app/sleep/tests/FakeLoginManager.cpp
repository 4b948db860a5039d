/*
 * Plays the login manager on a test bus and gives tests a second, plain connection to it. Both
 * classes open their connection through the same helper and send PrepareForSleep through the same
 * functions, but BusClient does so on the caller's thread while FakeLoginManager queues the work
 * for its dispatch thread. That thread alternates between handling incoming messages and emptying
 * the job queue. One mutex guards the jobs, the recorded Inhibit calls and the pipe ends, so tests
 * can count locks while the thread runs.
 */
#include "FakeLoginManager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

namespace zel::testing {

namespace {

constexpr const char* kName = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";
// Only a guard against a stuck dispatch thread, never a pace.
constexpr std::chrono::seconds kJobGuard{60};

// Copies the message before dbus_error_free releases the memory it points to, so the text can
// still go into an exception.
std::string error_text(DBusError& error) {
  std::string text = error.message != nullptr ? error.message : "unknown";
  dbus_error_free(&error);
  return text;
}

// A private connection has to be closed explicitly before its last reference is dropped; libdbus
// does not do that on unref.
void close_connection(DBusConnection* connection) {
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
}

// Returns a connection the caller owns and must pass to close_connection. It is private, so two
// clients in one process get separate connections and unique names instead of sharing one. A
// failed registration closes it before throwing.
DBusConnection* open_registered(const std::string& socket_path) {
  dbus_threads_init_default();
  DBusError error;
  dbus_error_init(&error);
  const std::string address = "unix:path=" + socket_path;
  DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
  if (connection == nullptr) throw std::runtime_error("connect: " + error_text(error));
  // Keeps libdbus from ending the test process when the bus goes away.
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  if (!dbus_bus_register(connection, &error)) {
    close_connection(connection);
    throw std::runtime_error("register: " + error_text(error));
  }
  return connection;
}

// Sends and waits until the message has left for the bus.
void send_signal(DBusConnection* connection, DBusMessage* signal) {
  // The send only queues the message and takes its own reference, so ours is dropped before the
  // result is checked and nothing leaks on the throw.
  const bool sent = dbus_connection_send(connection, signal, nullptr);
  dbus_message_unref(signal);
  if (!sent) throw std::runtime_error("cannot send PrepareForSleep");
  dbus_connection_flush(connection);
}

void send_prepare_for_sleep(DBusConnection* connection, bool suspending, const std::string& destination,
                            const std::string& path) {
  DBusMessage* signal = dbus_message_new_signal(path.c_str(), kInterface, "PrepareForSleep");
  // libdbus reads a boolean argument through a dbus_bool_t pointer, which is wider than a C++
  // bool, so the value is converted first.
  dbus_bool_t value = suspending ? TRUE : FALSE;
  dbus_message_append_args(signal, DBUS_TYPE_BOOLEAN, &value, DBUS_TYPE_INVALID);
  // Without a destination the signal is a broadcast and reaches only connections with a matching
  // rule; with one, the bus routes it to that connection.
  if (!destination.empty()) dbus_message_set_destination(signal, destination.c_str());
  send_signal(connection, signal);
}

// Path, interface and member are the genuine ones, so the argument type alone sets this signal
// apart from a real one.
void send_prepare_for_sleep_text(DBusConnection* connection, const std::string& text) {
  DBusMessage* signal = dbus_message_new_signal(kPath, kInterface, "PrepareForSleep");
  const char* value = text.c_str();
  dbus_message_append_args(signal, DBUS_TYPE_STRING, &value, DBUS_TYPE_INVALID);
  send_signal(connection, signal);
}

// Blocks until the bus answers GetId. The bus handles one connection's messages in order, so the
// answer shows that it has processed what this connection sent earlier. The id itself is unused.
void round_trip(DBusConnection* connection) {
  DBusError error;
  dbus_error_init(&error);
  char* id = dbus_bus_get_id(connection, &error);
  if (id == nullptr) throw std::runtime_error("GetId: " + error_text(error));
  dbus_free(id);
}

}  // namespace

BusClient::BusClient(const std::string& socket_path) : connection_(open_registered(socket_path)) {}

BusClient::~BusClient() { close_connection(connection_); }

std::string BusClient::unique_name() const { return dbus_bus_get_unique_name(connection_); }

void BusClient::emit_prepare_for_sleep(bool suspending, const std::string& destination, const std::string& path) {
  send_prepare_for_sleep(connection_, suspending, destination, path);
}

void BusClient::emit_prepare_for_sleep_text(const std::string& text) { send_prepare_for_sleep_text(connection_, text); }

bool BusClient::name_has_owner(const std::string& name) {
  DBusError error;
  dbus_error_init(&error);
  const bool has = dbus_bus_name_has_owner(connection_, name.c_str(), &error);
  // A failed query also returns false, so the error has to be checked to tell it from a name
  // without an owner.
  if (dbus_error_is_set(&error)) throw std::runtime_error("NameHasOwner: " + error_text(error));
  return has;
}

// Asks the bus daemon for the connection's statistics and picks out one entry. The reply is an
// array of dictionary entries, each a string key with a variant value, so the loop descends from
// array to entry to variant. A reply without a uint32 MatchRules entry throws instead of counting
// as 0, which a test would read as "not subscribed yet".
uint32_t BusClient::match_rules(const std::string& connection) {
  DBusMessage* call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                   "org.freedesktop.DBus.Debug.Stats", "GetConnectionStats");
  const char* name = connection.c_str();
  dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, call, -1, &error);
  dbus_message_unref(call);
  if (reply == nullptr) throw std::runtime_error("GetConnectionStats: " + error_text(error));
  std::optional<uint32_t> rules;
  DBusMessageIter args, entries;
  if (dbus_message_iter_init(reply, &args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
    for (dbus_message_iter_recurse(&args, &entries); dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&entries)) {
      DBusMessageIter entry, value;
      dbus_message_iter_recurse(&entries, &entry);
      const char* key = nullptr;
      dbus_message_iter_get_basic(&entry, &key);
      if (std::string(key) != "MatchRules" || !dbus_message_iter_next(&entry)) continue;
      dbus_message_iter_recurse(&entry, &value);
      if (dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_UINT32) continue;
      uint32_t count = 0;
      dbus_message_iter_get_basic(&value, &count);
      rules = count;
    }
  }
  dbus_message_unref(reply);
  if (!rules) throw std::runtime_error("GetConnectionStats gave no MatchRules for " + connection);
  return *rules;
}

void BusClient::sync() { round_trip(connection_); }

FakeLoginManager::FakeLoginManager(const std::string& socket_path, bool refuse_inhibit)
    : refuse_inhibit_(refuse_inhibit), connection_(open_registered(socket_path)) {
  // Set up on this thread before the dispatch thread exists.
  try {
    DBusError error;
    dbus_error_init(&error);
    // Without queueing, a name that is already taken fails at once instead of leaving this
    // connection waiting behind the owner.
    if (dbus_bus_request_name(connection_, kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      dbus_error_free(&error);
      throw std::runtime_error("cannot own the login manager's name");
    }
    static const DBusObjectPathVTable vtable{nullptr, &FakeLoginManager::on_message, nullptr, nullptr, nullptr,
                                             nullptr};
    if (!dbus_connection_register_object_path(connection_, kPath, &vtable, this))
      throw std::runtime_error("cannot register the login manager's object");
  } catch (...) {
    // The destructor does not run when a constructor throws, so the connection is closed here.
    close_connection(connection_);
    throw;
  }
  thread_ = std::thread([this] { dispatch_loop(); });
}

// The thread is joined before the connection is closed because it uses the connection until its
// loop ends. The read ends are closed last, when nothing can add to them.
FakeLoginManager::~FakeLoginManager() {
  stop_.store(true);
  thread_.join();
  close_connection(connection_);
  for (int fd : lock_ends_) ::close(fd);
}

void FakeLoginManager::dispatch_loop() {
  while (!stop_.load()) {
    // Queueing a job does not wake this wait, so the 20 ms limit bounds how long an idle loop
    // takes to notice a new job or the stop flag.
    dbus_connection_read_write_dispatch(connection_, 20);
    while (true) {
      std::shared_ptr<std::packaged_task<void(DBusConnection*)>> job;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (jobs_.empty()) break;
        // The job is taken out under the lock but run after its release, so a job that blocks on
        // the bus does not hold up threads that queue work or read the counters.
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      (*job)(connection_);
    }
  }
}

void FakeLoginManager::on_dispatch_thread(std::function<void(DBusConnection*)> job) {
  auto task = std::make_shared<std::packaged_task<void(DBusConnection*)>>(std::move(job));
  auto done = task->get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(task));
  }
  // A job that misses the guard stays queued and may still run after this throw, which is why the
  // callers' lambdas capture their arguments by value.
  if (done.wait_for(kJobGuard) != std::future_status::ready)
    throw std::runtime_error("the login manager's dispatch thread did not run the call");
  // Rethrows on the calling thread whatever the job threw; the packaged task kept it from ending
  // the dispatch thread.
  done.get();
}

void FakeLoginManager::emit_prepare_for_sleep(bool suspending, const std::string& destination,
                                              const std::string& path) {
  on_dispatch_thread([=](DBusConnection* connection) {
    send_prepare_for_sleep(connection, suspending, destination, path);
  });
}

void FakeLoginManager::emit_prepare_for_sleep_text(const std::string& text) {
  on_dispatch_thread([=](DBusConnection* connection) { send_prepare_for_sleep_text(connection, text); });
}

void FakeLoginManager::sync() {
  // Jobs run in queue order, so signals emitted earlier have been sent before this round trip
  // starts.
  on_dispatch_thread([](DBusConnection* connection) { round_trip(connection); });
}

// libdbus calls this with the object given at registration as self. Anything but Inhibit is left
// unhandled, so libdbus goes on to its default treatment.
DBusHandlerResult FakeLoginManager::on_message(DBusConnection*, DBusMessage* message, void* self) {
  if (!dbus_message_is_method_call(message, kInterface, "Inhibit")) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  return static_cast<FakeLoginManager*>(self)->handle_inhibit(message);
}

// Runs on the dispatch thread, which alone sends on the connection.
DBusHandlerResult FakeLoginManager::handle_inhibit(DBusMessage* message) {
  DBusError error;
  dbus_error_init(&error);
  const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  InhibitCall call;
  if (dbus_message_get_args(message, &error, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING, &why,
                            DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID))
    call = {dbus_message_get_sender(message), what, who, why, mode};
  else
    dbus_error_free(&error);

  DBusMessage* reply = nullptr;
  // Arguments that do not parse leave the call's fields empty, so such a call is refused like one
  // under refuse_inhibit_. Refused calls are recorded too, so a test can see an attempt while
  // locks_handed_out stays 0.
  if (refuse_inhibit_ || call.what.empty()) {
    reply = dbus_message_new_error(message, DBUS_ERROR_ACCESS_DENIED, "inhibitor locks are refused");
  } else {
    // The client gets the write end and the read end stays here. Our own write end must be closed
    // after the append, or the pipe would never hang up and the lock would count as held for ever.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return DBUS_HANDLER_RESULT_NEED_MEMORY;
    reply = dbus_message_new_method_return(message);
    dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &ends[1], DBUS_TYPE_INVALID);  // sends a copy
    ::close(ends[1]);
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the reply is sent, so a client that has its lock is already counted.
    lock_ends_.push_back(ends[0]);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  dbus_connection_send(connection_, reply, nullptr);
  dbus_message_unref(reply);
  return DBUS_HANDLER_RESULT_HANDLED;
}

// Read ends stay in the list after a release, so this count never falls: after one suspend and
// resume it is 2 while locks_held is 1.
size_t FakeLoginManager::locks_handed_out() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lock_ends_.size();
}

// Polls each read end without waiting. No data is written here, so an open lock normally gives 0
// from poll, and a closed one gives POLLHUP, which is reported without being requested.
size_t FakeLoginManager::locks_held() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t held = 0;
  for (int fd : lock_ends_) {
    pollfd p{fd, POLLIN, 0};
    // The read end reports a hang-up once every copy of the client end is closed.
    if (::poll(&p, 1, 0) == 0 || (p.revents & POLLHUP) == 0) ++held;
  }
  return held;
}

std::vector<FakeLoginManager::InhibitCall> FakeLoginManager::inhibit_calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

}  // namespace zel::testing
