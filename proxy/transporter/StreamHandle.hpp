#pragma once
// The libuv handle of one accepted connection: a pipe (Unix-domain, IPC mode
// so that it can carry descriptors) or a TCP handle, zero-filled, always held
// by a shared reference. libuv closes handles asynchronously, so memory that
// libuv still uses is released only from the close callback
// (close_and_release).
#include <uv.h>

#include <cstring>
#include <memory>

namespace tvx::wox::proxy::transporter {

struct StreamHandle {
  enum class Kind { kPipe, kTcp };

  explicit StreamHandle(Kind k) : kind(k) { std::memset(&storage, 0, sizeof(storage)); }
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;

  uv_stream_t* stream() { return reinterpret_cast<uv_stream_t*>(&storage); }
  uv_handle_t* handle() { return reinterpret_cast<uv_handle_t*>(&storage); }
  uv_pipe_t* pipe() { return &storage.pipe; }
  uv_tcp_t* tcp() { return &storage.tcp; }
  bool is_pipe() const { return kind == Kind::kPipe; }

  const Kind kind;
  union {
    uv_pipe_t pipe;
    uv_tcp_t tcp;
  } storage;
};

// Closes an initialised handle that nobody else refers to; the close
// callback drops the last reference.
inline void close_and_release(std::shared_ptr<StreamHandle> handle) {
  uv_handle_t* h = handle->handle();
  if (uv_is_closing(h)) return;
  h->data = new std::shared_ptr<StreamHandle>(std::move(handle));
  uv_close(h, [](uv_handle_t* closed) {
    delete static_cast<std::shared_ptr<StreamHandle>*>(closed->data);
  });
}

}  // namespace tvx::wox::proxy::transporter
