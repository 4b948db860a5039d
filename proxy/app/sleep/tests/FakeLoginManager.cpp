#include "FakeLoginManager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace zel::testing {

namespace {

constexpr const char* kName = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";

std::string error_text(DBusError& error) {
  std::string text = error.message != nullptr ? error.message : "unknown";
  dbus_error_free(&error);
  return text;
}

}  // namespace

BusClient::BusClient(const std::string& socket_path) {
  dbus_threads_init_default();
  DBusError error;
  dbus_error_init(&error);
  const std::string address = "unix:path=" + socket_path;
  connection_ = dbus_connection_open_private(address.c_str(), &error);
  if (connection_ == nullptr) throw std::runtime_error("connect: " + error_text(error));
  dbus_connection_set_exit_on_disconnect(connection_, FALSE);
  if (!dbus_bus_register(connection_, &error)) throw std::runtime_error("register: " + error_text(error));
}

BusClient::~BusClient() {
  dbus_connection_close(connection_);
  dbus_connection_unref(connection_);
}

std::string BusClient::unique_name() const { return dbus_bus_get_unique_name(connection_); }

void BusClient::emit_prepare_for_sleep(bool suspending, const std::string& destination, const std::string& path) {
  DBusMessage* signal = dbus_message_new_signal(path.c_str(), kInterface, "PrepareForSleep");
  dbus_bool_t value = suspending ? TRUE : FALSE;
  dbus_message_append_args(signal, DBUS_TYPE_BOOLEAN, &value, DBUS_TYPE_INVALID);
  if (!destination.empty()) dbus_message_set_destination(signal, destination.c_str());
  std::lock_guard<std::mutex> lock(send_mutex_);
  dbus_connection_send(connection_, signal, nullptr);
  dbus_connection_flush(connection_);
  dbus_message_unref(signal);
}

void BusClient::emit_prepare_for_sleep_text(const std::string& text) {
  DBusMessage* signal = dbus_message_new_signal(kPath, kInterface, "PrepareForSleep");
  const char* value = text.c_str();
  dbus_message_append_args(signal, DBUS_TYPE_STRING, &value, DBUS_TYPE_INVALID);
  std::lock_guard<std::mutex> lock(send_mutex_);
  dbus_connection_send(connection_, signal, nullptr);
  dbus_connection_flush(connection_);
  dbus_message_unref(signal);
}

bool BusClient::name_has_owner(const std::string& name) {
  DBusError error;
  dbus_error_init(&error);
  const bool has = dbus_bus_name_has_owner(connection_, name.c_str(), &error);
  if (dbus_error_is_set(&error)) throw std::runtime_error("NameHasOwner: " + error_text(error));
  return has;
}

void BusClient::sync() {
  DBusError error;
  dbus_error_init(&error);
  char* id = dbus_bus_get_id(connection_, &error);
  if (id == nullptr) throw std::runtime_error("GetId: " + error_text(error));
  dbus_free(id);
}

FakeLoginManager::FakeLoginManager(const std::string& socket_path, bool refuse_inhibit)
    : BusClient(socket_path), refuse_inhibit_(refuse_inhibit) {
  DBusError error;
  dbus_error_init(&error);
  if (dbus_bus_request_name(connection_, kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
      DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
    throw std::runtime_error("cannot own the login manager's name");
  static const DBusObjectPathVTable vtable{nullptr, &FakeLoginManager::on_message, nullptr, nullptr, nullptr, nullptr};
  if (!dbus_connection_register_object_path(connection_, kPath, &vtable, this))
    throw std::runtime_error("cannot register the login manager's object");
  thread_ = std::thread([this] {
    while (!stop_.load()) dbus_connection_read_write_dispatch(connection_, 20);
  });
}

FakeLoginManager::~FakeLoginManager() {
  stop_.store(true);
  thread_.join();
  for (int fd : lock_ends_) ::close(fd);
}

DBusHandlerResult FakeLoginManager::on_message(DBusConnection*, DBusMessage* message, void* self) {
  if (!dbus_message_is_method_call(message, kInterface, "Inhibit")) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  return static_cast<FakeLoginManager*>(self)->handle_inhibit(message);
}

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
  if (refuse_inhibit_ || call.what.empty()) {
    reply = dbus_message_new_error(message, DBUS_ERROR_ACCESS_DENIED, "inhibitor locks are refused");
  } else {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return DBUS_HANDLER_RESULT_NEED_MEMORY;
    reply = dbus_message_new_method_return(message);
    dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &ends[1], DBUS_TYPE_INVALID);  // sends a copy
    ::close(ends[1]);
    std::lock_guard<std::mutex> lock(mutex_);
    lock_ends_.push_back(ends[0]);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    dbus_connection_send(connection_, reply, nullptr);
  }
  dbus_message_unref(reply);
  return DBUS_HANDLER_RESULT_HANDLED;
}

size_t FakeLoginManager::locks_handed_out() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lock_ends_.size();
}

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
