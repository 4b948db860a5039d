#pragma once
// A stand-in for the login manager on a private bus: owns
// "org.freedesktop.login1", hands out delay locks from Inhibit (the read end
// of a pipe stays here, so a lock reads as released once the client closes
// its end) and emits PrepareForSleep. Also a plain bus client for the tests'
// own signals and queries.
//
// libdbus does not cope with one thread sending on a connection while
// another reads and dispatches it (a flush can wait for ever, a sent message
// can sit unwritten), so each connection here has exactly one thread using it.
#include <dbus/dbus.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zel::testing {

// One private connection registered on the bus, used only by the thread that
// calls it (the test's own thread); its calls block that thread.
class BusClient {
 public:
  explicit BusClient(const std::string& socket_path);
  ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  std::string unique_name() const;
  // PrepareForSleep with a boolean, broadcast or sent to one connection.
  void emit_prepare_for_sleep(bool suspending, const std::string& destination = "",
                              const std::string& path = "/org/freedesktop/login1");
  // PrepareForSleep with a string where the boolean belongs.
  void emit_prepare_for_sleep_text(const std::string& text);
  bool name_has_owner(const std::string& name);
  // Match rules the bus holds for that connection (from its statistics).
  uint32_t match_rules(const std::string& connection);
  // A round trip to the bus: everything sent before has been routed.
  void sync();

 private:
  DBusConnection* connection_ = nullptr;
};

// Its connection belongs to its own dispatch thread: the calls below hand
// their work to that thread and wait until it is done.
class FakeLoginManager {
 public:
  struct InhibitCall {
    std::string sender, what, who, why, mode;
  };

  explicit FakeLoginManager(const std::string& socket_path, bool refuse_inhibit = false);
  ~FakeLoginManager();
  FakeLoginManager(const FakeLoginManager&) = delete;
  FakeLoginManager& operator=(const FakeLoginManager&) = delete;

  // As BusClient's, sent from the name's owner.
  void emit_prepare_for_sleep(bool suspending, const std::string& destination = "",
                              const std::string& path = "/org/freedesktop/login1");
  void emit_prepare_for_sleep_text(const std::string& text);
  void sync();

  // Locks handed out so far, and those whose client end is still open.
  size_t locks_handed_out();
  size_t locks_held();
  std::vector<InhibitCall> inhibit_calls();

 private:
  static DBusHandlerResult on_message(DBusConnection* connection, DBusMessage* message, void* self);
  DBusHandlerResult handle_inhibit(DBusMessage* message);
  // Runs job on the dispatch thread and waits for it; its exceptions reach the caller.
  void on_dispatch_thread(std::function<void(DBusConnection*)> job);
  void dispatch_loop();

  const bool refuse_inhibit_;
  DBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::vector<int> lock_ends_;
  std::vector<InhibitCall> calls_;
  std::deque<std::shared_ptr<std::packaged_task<void(DBusConnection*)>>> jobs_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zel::testing
