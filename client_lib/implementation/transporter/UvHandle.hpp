#pragma once
// Owner of one libuv handle. The handle lives on the heap: uv_close is
// asynchronous, so its memory is freed by the close callback, which may come
// after the owner is gone. A handle that was never registered with a loop is
// freed at once.
#include <uv.h>

#include "transporter/TransporterLock.hpp"

namespace tvx::wox::client_lib::transporter {

template <typename T>
class UvHandle {
 public:
  UvHandle() : handle_(new T{}) {}
  ~UvHandle() { close(); }
  UvHandle(const UvHandle&) = delete;
  UvHandle& operator=(const UvHandle&) = delete;

  T* get() const { return handle_; }
  uv_handle_t* base() const { return reinterpret_cast<uv_handle_t*>(handle_); }
  uv_stream_t* stream() const { return reinterpret_cast<uv_stream_t*>(handle_); }

  // Call after the handle's init succeeded.
  void set_initialised() { initialised_ = true; }
  bool initialised() const { return handle_ != nullptr && initialised_; }
  bool closed() const { return handle_ == nullptr; }

  // Detaches the handle from its owner and closes it. False when there was
  // nothing left to close.
  bool close() {
    if (handle_ == nullptr) return false;
    if (!initialised_) {
      delete handle_;
      handle_ = nullptr;
      return false;
    }
    LoopLock lock;
    T* handle = handle_;
    handle_ = nullptr;
    auto* base = reinterpret_cast<uv_handle_t*>(handle);
    base->data = nullptr;
    if (!uv_is_closing(base)) uv_close(base, [](uv_handle_t* h) { delete reinterpret_cast<T*>(h); });
    return true;
  }

 private:
  T* handle_;
  bool initialised_ = false;
};

}  // namespace tvx::wox::client_lib::transporter
