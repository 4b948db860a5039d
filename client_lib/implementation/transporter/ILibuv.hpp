#pragma once
// The libuv calls of the transceiver, behind an interface so that a test can
// make them fail.
#include <uv.h>

namespace tvx::wox::client_lib::transporter {

class ILibuv {
 public:
  virtual ~ILibuv() = default;
  virtual int uv_pipe_init(uv_loop_t* loop, uv_pipe_t* handle, int ipc) = 0;
  virtual uv_buf_t uv_buf_init(char* base, unsigned int len) = 0;
  virtual int uv_pipe_open(uv_pipe_t* handle, uv_file fd) = 0;
  virtual int uv_pipe_bind(uv_pipe_t* handle, const char* name) = 0;
  virtual void uv_pipe_connect(uv_connect_t* req, uv_pipe_t* handle, const char* name, uv_connect_cb cb) = 0;
  virtual int uv_async_init(uv_loop_t* loop, uv_async_t* async, uv_async_cb cb) = 0;
  virtual int uv_async_send(uv_async_t* async) = 0;
  virtual int uv_write(uv_write_t* req, uv_stream_t* handle, const uv_buf_t bufs[], unsigned int nbufs,
                       uv_write_cb cb) = 0;
  virtual int uv_write2(uv_write_t* req, uv_stream_t* handle, const uv_buf_t bufs[], unsigned int nbufs,
                        uv_stream_t* send_handle, uv_write_cb cb) = 0;
  // Writes what the socket takes now without blocking or raising SIGPIPE:
  // the bytes written, or -errno (-EAGAIN when it takes nothing).
  virtual long send_now(int fd, const uv_buf_t bufs[], unsigned int nbufs) = 0;
};

}  // namespace tvx::wox::client_lib::transporter
