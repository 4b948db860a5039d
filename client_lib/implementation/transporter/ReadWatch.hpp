#pragma once
// The loop thread's interest in incoming bytes: an epoll set of its own, apart
// from libuv's, in which every connection's socket is registered one-shot.
// A connection's interest is armed only while no thread holds its read role
// and answers are awaited, so the loop thread never wakes for bytes that a
// waiting caller reads itself, and never reads while a caller does. Quiet, it
// still fires once on a hang-up, so an idle connection's end is noticed.
// Beside it, one timer for the requests callers keep back to send together:
// it wakes the loop thread only when none of them was sent in time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tvx::wox::client_lib::transporter {

class UVTransceiver;

class ReadWatch {
 public:
  // Created on first use and never destroyed: the loop thread may still poll
  // it while the process ends.
  static ReadWatch& instance();

  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  // The descriptor the loop thread polls; readable while a connection is ready.
  int fd() const { return epoll_fd_; }

  // Registers the socket, armed or not; the key names it from then on. 0 when
  // it could not be registered.
  uint64_t add(int socket, std::weak_ptr<UVTransceiver> owner, bool armed);
  // The loop thread is to read the socket once it is readable (once: the
  // interest disarms itself when it fires).
  bool arm(int socket, uint64_t key);
  // Until armed again, the loop thread looks at the socket only once it is
  // hung up.
  bool quiet(int socket, uint64_t key);
  void remove(int socket, uint64_t key);

  // Loop thread: hands every connection that is ready to its transceiver.
  void dispatch();
  // Loop thread, after each wait: lets every connection pass on a caller's
  // hold that has run out, and writes the requests kept back that are due.
  void expire_soft_holds();

  // A connection keeps requests back until `due` (and output_sent() once
  // they are out): the loop thread wakes by then to write them, unless
  // someone did. The timer is set once per batch kept back, and fires only
  // when nobody wrote one in time.
  void output_due(std::chrono::steady_clock::time_point due);
  void output_sent();
  // The descriptor the loop thread polls for that; timer_fired() once it
  // is readable.
  int timer_fd() const { return timer_fd_; }
  void timer_fired();

 private:
  ReadWatch();
  bool control(int op, int socket, uint64_t key, bool armed);

  // Sets the timer to `at` (steady-clock nanoseconds); due_mutex_ held.
  void arm_timer_locked(int64_t at);

  int epoll_fd_;
  int timer_fd_;
  std::mutex due_mutex_;
  int batches_kept_ = 0;  // connections with requests kept back
  int64_t timer_at_ = 0;  // when the timer fires; 0 when it is not set
  std::mutex mutex_;
  uint64_t next_key_ = 1;
  std::unordered_map<uint64_t, std::weak_ptr<UVTransceiver>> owners_;
};

}  // namespace tvx::wox::client_lib::transporter
