#include "transporter/ReadWatch.hpp"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include "transporter/UVTransceiver.hpp"

namespace tvx::wox::client_lib::transporter {

ReadWatch& ReadWatch::instance() {
  static ReadWatch* shared = new ReadWatch;
  return *shared;
}

ReadWatch::ReadWatch()
    : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)), timer_fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  if (timer_fd_ < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
}

bool ReadWatch::control(int op, int socket, uint64_t key, bool armed) {
  epoll_event event{};
  // Quiet, it still reports a hang-up once (EPOLLRDHUP for a TCP peer that
  // closed); the handler finds the role taken and leaves it to the reader,
  // or reads the end itself.
  event.events = EPOLLONESHOT | EPOLLRDHUP | (armed ? EPOLLIN : 0u);
  event.data.u64 = key;
  return ::epoll_ctl(epoll_fd_, op, socket, &event) == 0;
}

uint64_t ReadWatch::add(int socket, std::weak_ptr<UVTransceiver> owner, bool armed) {
  uint64_t key;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    key = next_key_++;
    owners_.emplace(key, std::move(owner));
  }
  if (control(EPOLL_CTL_ADD, socket, key, armed)) return key;
  std::lock_guard<std::mutex> guard(mutex_);
  owners_.erase(key);
  return 0;
}

bool ReadWatch::arm(int socket, uint64_t key) { return key != 0 && control(EPOLL_CTL_MOD, socket, key, true); }

bool ReadWatch::quiet(int socket, uint64_t key) { return key != 0 && control(EPOLL_CTL_MOD, socket, key, false); }

void ReadWatch::remove(int socket, uint64_t key) {
  if (key == 0) return;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, socket, nullptr);
  std::lock_guard<std::mutex> guard(mutex_);
  owners_.erase(key);
}

void ReadWatch::dispatch() {
  epoll_event events[16];
  const int ready = ::epoll_wait(epoll_fd_, events, 16, 0);
  if (ready <= 0) return;
  std::vector<std::shared_ptr<UVTransceiver>> owners;
  owners.reserve(static_cast<size_t>(ready));
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (int i = 0; i < ready; ++i) {
      auto found = owners_.find(events[i].data.u64);
      if (found == owners_.end()) continue;
      if (auto owner = found->second.lock()) owners.push_back(std::move(owner));
    }
  }
  for (const auto& owner : owners) owner->read_ready();
}

void ReadWatch::expire_soft_holds() {
  std::vector<std::shared_ptr<UVTransceiver>> owners;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    owners.reserve(owners_.size());
    for (const auto& [key, weak] : owners_)
      if (auto owner = weak.lock()) owners.push_back(std::move(owner));
  }
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const auto& owner : owners) {
    owner->expire_soft_hold(now);
    if (auto due = owner->flush_due_cork(now)) next = next ? std::min(*next, *due) : *due;
  }
  if (!next) return;
  // Kept back and not due yet: the timer is to fire for them.
  const int64_t at = next->time_since_epoch().count();
  std::lock_guard<std::mutex> guard(due_mutex_);
  if (timer_at_ == 0 || at < timer_at_) arm_timer_locked(at);
}

void ReadWatch::arm_timer_locked(int64_t at) {
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(at / 1000000000);
  spec.it_value.tv_nsec = static_cast<long>(at % 1000000000);
  // Never 0 (that would stop the timer): a time past fires at once.
  if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  if (::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr) == 0) timer_at_ = at;
}

void ReadWatch::output_due(std::chrono::steady_clock::time_point due) {
  const int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
  std::lock_guard<std::mutex> guard(due_mutex_);
  // The only batch kept back: whatever the timer was set for is out
  // already, and it moves on to this one instead of firing for nothing.
  if (++batches_kept_ == 1 || timer_at_ == 0 || at < timer_at_) arm_timer_locked(at);
}

void ReadWatch::output_sent() {
  std::lock_guard<std::mutex> guard(due_mutex_);
  if (batches_kept_ > 0) --batches_kept_;
}

void ReadWatch::timer_fired() {
  uint64_t expirations = 0;
  if (::read(timer_fd_, &expirations, sizeof expirations) < 0) expirations = 0;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  std::lock_guard<std::mutex> guard(due_mutex_);
  // Unless a sender set it again meanwhile.
  if (timer_at_ <= now) timer_at_ = 0;
}

}  // namespace tvx::wox::client_lib::transporter
