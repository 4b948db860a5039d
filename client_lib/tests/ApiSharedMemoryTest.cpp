// Registration of a shared-memory file with the proxy, on a real memfd passed
// over the Unix socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ApiFixture.hpp"
#include "client/Client.hpp"

namespace zel::api_test {
namespace {

// Registers ranges of a memfd through the exported functions and compares three views of each
// registration: the returned descriptor, the request header and the request payload. Memfd owns
// the file and closes it at the end of a test, while ApiProxy records the frames and supplies the
// buffer id that a later unregistration has to send back. The answer for a registration must be
// scripted before the call that needs it. Other tests cover refusals, a lost connection, TCP
// sessions and sizes beyond 31 bits.
class Memfd {
 public:
  // Gives the file 8192 bytes, room for two ranges of 4096. If sizing fails, the descriptor is
  // closed and set to -1, so that the destructor skips it and tests can check fd() alone.
  Memfd() : fd_(::memfd_create("zel-api-test", MFD_CLOEXEC)) {
    if (fd_ >= 0 && ::ftruncate(fd_, 8192) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Memfd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // Identifies the file itself: a descriptor received over a socket may have another number, but
  // it refers to the same inode. Returns 0 if fstat fails.
  ino_t inode() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? st.st_ino : 0;
  }

 private:
  int fd_;
};

// Scripts a successful registration. The buffer id travels in the header of the answer, so the
// payload stays empty.
void answer_buffer_id(ApiProxy& proxy, uint32_t buf_id) {
  proxy.answer_with(PROXY_REQ_CLIENT_REGSHM, ZT_SUCCESS, {},
                    [buf_id](proxy_resp& response) { response.args.shm.buf_id = buf_id; });
}

TEST(ApiSharedMemoryTest, RegistersAMemfdAndUnregistersIt) {
  Memfd memfd;
  ASSERT_GE(memfd.fd(), 0);
  ApiProxy proxy;
  answer_buffer_id(proxy, 77);
  proxy.answer_status(PROXY_REQ_CLIENT_UNREGSHM, ZT_SUCCESS);
  ApiSession session(proxy);
  ASSERT_EQ(session.status(), ZT_SUCCESS);

  zt_shm_descriptor* shm = nullptr;
  ASSERT_EQ(zt_shmfd_register(session.get(), memfd.fd(), 4096, 0, 5, &shm), ZT_SUCCESS);
  ASSERT_NE(shm, nullptr);
  EXPECT_EQ(shm->buf_id, 77u);
  EXPECT_EQ(shm->session, session.get());
  EXPECT_EQ(shm->fd, memfd.fd());
  EXPECT_EQ(shm->size, 4096);
  EXPECT_EQ(shm->offset, 0);
  EXPECT_EQ(shm->flags, 5u);

  auto frames = proxy.frames(PROXY_REQ_CLIENT_REGSHM);
  ASSERT_EQ(frames.size(), 1u);
  const SeenFrame& reg = frames[0];
  EXPECT_EQ(field(reg.header.payload_size), 16u);
  EXPECT_EQ(field(reg.header.fd_count), 1);
  // The ep_id field carries the size of the region in this request, and the buffer id in the
  // unregistration below.
  EXPECT_EQ(field(reg.header.ep_id), 4096u);
  EXPECT_EQ(field(reg.header.args.shm.offset), 0u);
  ASSERT_EQ(reg.payload.size(), 16u);
  // The payload repeats the region as two 64-bit words, offset first and size second, which makes
  // the 16 bytes checked above.
  uint64_t message[2];
  std::memcpy(message, reg.payload.data(), sizeof message);
  EXPECT_EQ(message[0], 0u);
  EXPECT_EQ(message[1], 4096u);
  ASSERT_EQ(reg.fd_inodes.size(), 1u);
  // Equal inodes prove that the proxy received this very file and not merely some descriptor.
  EXPECT_EQ(reg.fd_inodes[0], memfd.inode());

  EXPECT_EQ(zt_shmfd_unregister(shm), ZT_SUCCESS);
  auto unregs = proxy.frames(PROXY_REQ_CLIENT_UNREGSHM);
  ASSERT_EQ(unregs.size(), 1u);
  EXPECT_EQ(field(unregs[0].header.ep_id), 77u);
  EXPECT_EQ(field(unregs[0].header.payload_size), 0u);
  EXPECT_EQ(field(unregs[0].header.fd_count), 0);
  // The descriptor stays the caller's.
  EXPECT_EQ(::fcntl(memfd.fd(), F_GETFD), FD_CLOEXEC);
}

TEST(ApiSharedMemoryTest, RefusalsAreReturnedAndDescriptorsFreedAllTheSame) {
  Memfd memfd;
  ASSERT_GE(memfd.fd(), 0);
  ApiProxy proxy;
  answer_buffer_id(proxy, 3);
  proxy.answer_status(PROXY_REQ_CLIENT_UNREGSHM, ZT_INFER_INVALID_SHM_BUFFERS);
  ApiSession session(proxy);
  ASSERT_EQ(session.status(), ZT_SUCCESS);

  zt_shm_descriptor* shm = nullptr;
  // Size 4096 at offset 4096 covers the second half of the file.
  ASSERT_EQ(zt_shmfd_register(session.get(), memfd.fd(), 4096, 4096, 0, &shm), ZT_SUCCESS);
  EXPECT_EQ(field(proxy.frames(PROXY_REQ_CLIENT_REGSHM)[0].header.args.shm.offset), 4096u);
  // The proxy's refusal is handed on to the caller, but the descriptor is gone all the same and
  // must not be used again.
  EXPECT_EQ(zt_shmfd_unregister(shm), ZT_INFER_INVALID_SHM_BUFFERS);

  // A refused registration hands out nothing.
  proxy.answer_status(PROXY_REQ_CLIENT_REGSHM, ZT_SHMBUF_NOT_PERMITTED);
  // The variable still holds the descriptor released above, so it is cleared to give the null
  // check below a meaning.
  shm = nullptr;
  EXPECT_EQ(zt_shmfd_register(session.get(), memfd.fd(), 4096, 0, 0, &shm), ZT_SHMBUF_NOT_PERMITTED);
  EXPECT_EQ(shm, nullptr);

  // After the connection ended the descriptor is still released.
  answer_buffer_id(proxy, 4);
  ASSERT_EQ(zt_shmfd_register(session.get(), memfd.fd(), 4096, 0, 0, &shm), ZT_SUCCESS);
  // Kept separately, because the lookup and the last check still need the handle after its
  // connection has ended.
  zt_session* handle = session.get();
  proxy.fake().close_connections();
  ASSERT_TRUE(eventually([&] { return !tvx::wox::client_lib::Client::get_instance()->get_session_obj(handle); }));
  // With no connection left there is nobody to tell, so the call reports success without sending a
  // request, as the unchanged count below confirms.
  EXPECT_EQ(zt_shmfd_unregister(shm), ZT_SUCCESS);
  EXPECT_EQ(proxy.count(PROXY_REQ_CLIENT_UNREGSHM), 1u) << "only the unregistration before the loss";

  EXPECT_EQ(zt_shmfd_unregister(nullptr), ZT_INVALID_HOST_PTR);
  EXPECT_EQ(zt_shmfd_register(nullptr, memfd.fd(), 1, 0, 0, &shm), ZT_INVALID_HOST_PTR);
  // The session has ended by now, yet the null output pointer decides the code: arguments are
  // checked before the handle.
  EXPECT_EQ(zt_shmfd_register(handle, memfd.fd(), 1, 0, 0, nullptr), ZT_INVALID_HOST_PTR);
}

TEST(ApiSharedMemoryTest, TcpSessionsCannotPassDescriptors) {
  Memfd memfd;
  ApiProxy proxy(FakeProxy::Transport::Tcp);
  ApiSession session(proxy, FakeProxy::Transport::Tcp);
  ASSERT_EQ(session.status(), ZT_SUCCESS);
  zt_shm_descriptor* shm = nullptr;
  // Descriptors can be passed over Unix sockets only, so the library refuses by itself and sends
  // nothing.
  EXPECT_EQ(zt_shmfd_register(session.get(), memfd.fd(), 4096, 0, 0, &shm), ZT_INVALID_OPERATION);
  EXPECT_EQ(shm, nullptr);
  // The version check is the only request the proxy saw.
  EXPECT_EQ(proxy.count(PROXY_REQ_CLIENT_REGSHM), 0u);
  // The refusal leaves the session usable. This validation is the second one counted below; the
  // first belongs to the creation.
  EXPECT_EQ(zt_validate_session(session.get()), ZT_SUCCESS);
  EXPECT_EQ(proxy.count(PROXY_REQ_CLIENT_VERSION_VALIDATE), 2u);
}

// Sizes and offsets at and above 2 GiB keep their value: in the descriptor
// and on the wire alike.
TEST(ApiSharedMemoryTest, RegionsOfTwoGibibytesAndMoreKeepTheirSizes) {
  Memfd memfd;
  ASSERT_GE(memfd.fd(), 0);
  ApiProxy proxy;
  answer_buffer_id(proxy, 9);
  proxy.answer_status(PROXY_REQ_CLIENT_UNREGSHM, ZT_SUCCESS);
  ApiSession session(proxy);
  ASSERT_EQ(session.status(), ZT_SUCCESS);
  // 0x80000000 is 2147483648, one more than a signed 32-bit integer holds, and would turn negative
  // if it passed through one. The last case has both values near the 32-bit limit. The regions
  // reach far beyond the 8192 bytes of the file, as only the numbers matter here.
  const struct {
    uint32_t size;
    uint32_t offset;
  } cases[] = {{0x80000000u, 0}, {4096, 0x80000000u}, {0xfffff000u, 0xfffff000u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The proxy serves all the cases and keeps earlier frames, so each pass expects one more than
    // before and reads the last.
    const size_t before = proxy.count(PROXY_REQ_CLIENT_REGSHM);
    zt_shm_descriptor* shm = nullptr;
    ASSERT_EQ(zt_shmfd_register(session.get(), memfd.fd(), c.size, c.offset, 0, &shm), ZT_SUCCESS);
    EXPECT_EQ(shm->size, static_cast<int64_t>(c.size));
    EXPECT_EQ(shm->offset, static_cast<int64_t>(c.offset));
    auto frames = proxy.frames(PROXY_REQ_CLIENT_REGSHM);
    ASSERT_EQ(frames.size(), before + 1);
    const SeenFrame& reg = frames.back();
    EXPECT_EQ(field(reg.header.ep_id), uint64_t{c.size});
    EXPECT_EQ(field(reg.header.args.shm.offset), c.offset);
    uint64_t message[2];
    ASSERT_EQ(reg.payload.size(), sizeof message);
    std::memcpy(message, reg.payload.data(), sizeof message);
    EXPECT_EQ(message[0], uint64_t{c.offset});
    EXPECT_EQ(message[1], uint64_t{c.size});
    EXPECT_EQ(zt_shmfd_unregister(shm), ZT_SUCCESS);
  }
}

}  // namespace
}  // namespace zel::api_test
