/*
 * Passes the libuv calls on unchanged to the global functions and adds one direct socket write
 * that bypasses libuv's queue. The class holds no state, so handles, requests and buffers stay
 * under libuv's own lifetime and thread rules.
 */
#include "transporter/Libuv.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <cstddef>

// The buffers are handed to sendmsg as they are.
static_assert(sizeof(uv_buf_t) == sizeof(iovec) && offsetof(uv_buf_t, base) == offsetof(iovec, iov_base) &&
              offsetof(uv_buf_t, len) == offsetof(iovec, iov_len));

namespace tvx::wox::client_lib::transporter {

// The leading :: matters in all these forwarders: without it the name finds the member itself,
// which would call itself without end.
int Libuv::uv_pipe_init(uv_loop_t* loop, uv_pipe_t* handle, int ipc) { return ::uv_pipe_init(loop, handle, ipc); }
uv_buf_t Libuv::uv_buf_init(char* base, unsigned int len) { return ::uv_buf_init(base, len); }
int Libuv::uv_pipe_open(uv_pipe_t* handle, uv_file fd) { return ::uv_pipe_open(handle, fd); }
int Libuv::uv_pipe_bind(uv_pipe_t* handle, const char* name) { return ::uv_pipe_bind(handle, name); }
void Libuv::uv_pipe_connect(uv_connect_t* req, uv_pipe_t* handle, const char* name, uv_connect_cb cb) {
  ::uv_pipe_connect(req, handle, name, cb);
}
int Libuv::uv_async_init(uv_loop_t* loop, uv_async_t* async, uv_async_cb cb) {
  return ::uv_async_init(loop, async, cb);
}
int Libuv::uv_async_send(uv_async_t* async) { return ::uv_async_send(async); }
int Libuv::uv_write(uv_write_t* req, uv_stream_t* handle, const uv_buf_t bufs[], unsigned int nbufs,
                    uv_write_cb cb) {
  return ::uv_write(req, handle, bufs, nbufs, cb);
}
int Libuv::uv_write2(uv_write_t* req, uv_stream_t* handle, const uv_buf_t bufs[], unsigned int nbufs,
                     uv_stream_t* send_handle, uv_write_cb cb) {
  return ::uv_write2(req, handle, bufs, nbufs, send_handle, cb);
}
long Libuv::send_now(int fd, const uv_buf_t bufs[], unsigned int nbufs) {
  msghdr message{};
  message.msg_iov = reinterpret_cast<iovec*>(const_cast<uv_buf_t*>(bufs));
  // sendmsg refuses more than IOV_MAX buffers, so a longer list is cut: with a limit of 1024, 1500
  // buffers offer only the first 1024, and the byte count returned shows how far it got.
  message.msg_iovlen = nbufs < IOV_MAX ? nbufs : IOV_MAX;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return n;
    // An interrupted call took no bytes and is simply repeated; EWOULDBLOCK is folded into -EAGAIN
    // so one value means a full socket.
    if (errno != EINTR) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  }
}

}  // namespace tvx::wox::client_lib::transporter
