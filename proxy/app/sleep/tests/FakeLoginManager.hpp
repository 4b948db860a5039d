#pragma once
// A stand-in for the login manager on a private bus: owns
// "org.freedesktop.login1", hands out delay locks from Inhibit (the read end
// of a pipe stays here, so a lock reads as released once the client closes
// its end) and emits PrepareForSleep. Also a plain bus client for the tests'
// own signals and queries.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dbus/dbus.h>

namespace zel::testing {

// One private connection registered on the bus; its calls block on the caller's thread.
class BusClient {
 public:
  explicit BusClient(const std::string& socket_path);
  virtual ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  std::string unique_name() const;
  // PrepareForSleep with a boolean, broadcast or sent to one connection.
  void emit_prepare_for_sleep(bool suspending, const std::string& destination = "",
                              const std::string& path = "/org/freedesktop/login1");
  // PrepareForSleep with a string where the boolean belongs.
  void emit_prepare_for_sleep_text(const std::string& text);
  bool name_has_owner(const std::string& name);
  // A round trip to the bus: everything sent before has been routed.
  void sync();

 protected:
  DBusConnection* connection_ = nullptr;
  std::mutex send_mutex_;
};

class FakeLoginManager : public BusClient {
 public:
  struct InhibitCall {
    std::string sender, what, who, why, mode;
  };

  explicit FakeLoginManager(const std::string& socket_path, bool refuse_inhibit = false);
  ~FakeLoginManager() override;

  // Locks handed out so far, and those whose client end is still open.
  size_t locks_handed_out();
  size_t locks_held();
  std::vector<InhibitCall> inhibit_calls();

 private:
  static DBusHandlerResult on_message(DBusConnection* connection, DBusMessage* message, void* self);
  DBusHandlerResult handle_inhibit(DBusMessage* message);

  const bool refuse_inhibit_;
  std::mutex mutex_;
  std::vector<int> lock_ends_;
  std::vector<InhibitCall> calls_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zel::testing
