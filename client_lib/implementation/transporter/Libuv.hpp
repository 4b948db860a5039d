/*
 * Declares the implementation of ILibuv that reaches the real library; its methods hand their
 * arguments to the libuv functions of the same names, except send_now, which writes to a
 * descriptor itself.
 */
#pragma once
// The real libuv calls.
#include "transporter/ILibuv.hpp"

namespace tvx::wox::client_lib::transporter {

class Libuv : public ILibuv {
 public:
  int uv_pipe_init(uv_loop_t* loop, uv_pipe_t* handle, int ipc) override;
  uv_buf_t uv_buf_init(char* base, unsigned int len) override;
  int uv_pipe_open(uv_pipe_t* handle, uv_file fd) override;
  int uv_pipe_bind(uv_pipe_t* handle, const char* name) override;
  void uv_pipe_connect(uv_connect_t* req, uv_pipe_t* handle, const char* name, uv_connect_cb cb) override;
  int uv_async_init(uv_loop_t* loop, uv_async_t* async, uv_async_cb cb) override;
  int uv_async_send(uv_async_t* async) override;
  int uv_write(uv_write_t* req, uv_stream_t* handle, const uv_buf_t bufs[], unsigned int nbufs,
               uv_write_cb cb) override;
  int uv_write2(uv_write_t* req, uv_stream_t* handle, const uv_buf_t bufs[], unsigned int nbufs,
                uv_stream_t* send_handle, uv_write_cb cb) override;
  // libuv does not know of these bytes: sent while a uv_write is still queued on the same socket,
  // they would overtake it.
  long send_now(int fd, const uv_buf_t bufs[], unsigned int nbufs) override;
};

}  // namespace tvx::wox::client_lib::transporter
