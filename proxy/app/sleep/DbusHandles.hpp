#pragma once
// Owners for the libdbus objects of the sleep monitor, so that every exit
// path of a call releases its messages, errors and the private connection.
#include <memory>
#include <string>

#include <dbus/dbus.h>

namespace tvx::wox::proxy::dbus {

// A DBusError that is freed when it leaves scope.
class ScopedError {
 public:
  ScopedError() { dbus_error_init(&error_); }
  ~ScopedError() { dbus_error_free(&error_); }
  ScopedError(const ScopedError&) = delete;
  ScopedError& operator=(const ScopedError&) = delete;

  DBusError* get() { return &error_; }
  bool is_set() const { return dbus_error_is_set(&error_) != 0; }
  // The library's message, or a fixed text when the call set none.
  std::string message() const {
    return is_set() && error_.message != nullptr ? std::string(error_.message) : std::string("unknown error");
  }

 private:
  DBusError error_;
};

struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

// A private connection must be closed before its last reference goes.
struct PrivateConnectionClose {
  void operator()(DBusConnection* connection) const {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }
};
using PrivateConnectionPtr = std::unique_ptr<DBusConnection, PrivateConnectionClose>;

}  // namespace tvx::wox::proxy::dbus
