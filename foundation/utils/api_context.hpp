#pragma once
// Per-operation context: option flags for a device call and the events it records.
#include <cstdint>
#include <functional>
#include <vector>

namespace tvx::wox::api_context {

enum ContextFlags : uint32_t {
  CONTEXT_FLAG_NONE = 0,
  CONTEXT_FLAG_LOG_RAW_VALUE = 1,  // log the raw register value
  CONTEXT_FLAG_BAR_ONLY = 2,       // move buffers through the BAR window, no DMA
};

// Only the number of recorded events carries information.
struct Event {};

class Context {
 public:
  explicit Context(ContextFlags flags) : flags_(static_cast<uint64_t>(flags)) {}

  // True when every bit of `flag` is set; 0 is always true.
  bool has_flag(ContextFlags flag) const {
    const auto bits = static_cast<uint64_t>(flag);
    return (flags_ & bits) == bits;
  }
  // Calls `fn` with this context when has_flag(flag); an empty `fn` then
  // throws std::bad_function_call.
  void on_flag_set(ContextFlags flag, const std::function<void(Context&)>& fn) {
    if (has_flag(flag)) fn(*this);
  }
  void record_event(Event event) { events_.push_back(event); }
  std::vector<Event> get_events() const { return events_; }

 private:
  std::vector<Event> events_;
  uint64_t flags_;
};

}  // namespace tvx::wox::api_context
