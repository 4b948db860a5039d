// Descriptor-passing requests: what reaches the proxy, and what is refused
// before anything is written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "SessionFixture.hpp"
#include "payload/ZelSfdPayload.hpp"

namespace zel::client_test {
namespace {

using tvx::wox::client_lib::transporter::IZelPayload;
using tvx::wox::client_lib::transporter::ZelSfdPayload;

// A memfd holding the given text at the given offset.
class MemFd {
 public:
  // Writing past the end of the empty file leaves a hole of zeros before the text: "bravo-data" at
  // 4096 gives a file of 4106 bytes. A wrong offset therefore reads zeros or comes up short
  // instead of finding the text.
  MemFd(const std::string& text, off_t offset) : fd_(::memfd_create("zel-test", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::pwrite(fd_, text.data(), text.size(), offset), static_cast<ssize_t>(text.size()));
    number_ = std::to_string(fd_);
  }
  ~MemFd() { ::close(fd_); }
  int fd() const { return fd_; }
  // The NUL-terminated decimal text a descriptor piece points to.
  const char* text() const { return number_.c_str(); }

 private:
  int fd_;
  // Owns the characters text() points to, so the MemFd has to outlive every request built from
  // that pointer.
  std::string number_;
};

// Uses pread because a descriptor passed over a socket shares its file position with the sender's;
// reading at an explicit offset neither depends on that position nor moves it.
std::string read_at(int fd, uint64_t offset, uint64_t size) {
  std::string out(size, '\0');
  EXPECT_EQ(::pread(fd, out.data(), size, static_cast<off_t>(offset)), static_cast<ssize_t>(size));
  return out;
}

// A descriptor payload over the given texts, offsets and sizes.
std::shared_ptr<IZelPayload> sfd_payload(const std::vector<const char*>& texts, std::vector<uint64_t> offsets,
                                         std::vector<uint64_t> sizes) {
  // Stores the addresses of the decimal texts, not the descriptor numbers and not copies, so the
  // texts must stay alive until the request is done. The three lists may differ in length, which
  // one of the refused cases relies on.
  auto addresses = std::make_shared<std::vector<int64_t>>();
  for (const char* text : texts) addresses->push_back(reinterpret_cast<intptr_t>(text));
  return std::make_shared<ZelSfdPayload>(addresses, std::make_shared<std::vector<uint64_t>>(std::move(offsets)),
                                         std::make_shared<std::vector<uint64_t>>(std::move(sizes)));
}

TEST(DescriptorTest, PassesThreeMemfdsEachWithItsMessage) {
  zel::testing::TempDir dir;
  auto proxy = make_proxy(FakeProxy::Transport::Unix, dir);
  ClientSession client(*proxy);
  ASSERT_TRUE(client.ok());
  // Makes sure the proxy has its end of the connection before connection(0) is used further down.
  ASSERT_TRUE(proxy->wait_for_connections(1, kFrameWait));

  MemFd a("alpha", 0), b("bravo-data", 4096), c("charlie", 100);
  const int a_flags = ::fcntl(a.fd(), F_GETFL);
  // The payload size of 16 is that of one descriptor's message, not of the sum: three descriptors
  // make 3 x 16 = 48 bytes on the stream while the header still says 16.
  auto request = make_request(PROXY_REQ_INFER_SFD, 16, sfd_payload({a.text(), b.text(), c.text()}, {0, 4096, 100},
                                                                    {5, 10, 7}),
                              3);
  ASSERT_EQ(client.session()->send_request_async(request), ZT_SUCCESS);

  auto frame = proxy->next_frame(kFrameWait);
  ASSERT_TRUE(frame);
  EXPECT_EQ(wire(frame->header.req_type), PROXY_REQ_INFER_SFD);
  EXPECT_EQ(wire(frame->header.payload_size), 16u);
  EXPECT_EQ(wire(frame->header.fd_count), 3);
  // Stops the test here if the count is wrong, because the loop below indexes the received
  // descriptors.
  ASSERT_EQ(frame->fds.size(), 3u);
  // One descriptor per 16-byte message.
  EXPECT_EQ(frame->fd_read_sizes, (std::vector<size_t>{16, 16, 16}));
  const std::vector<std::string> expected{"alpha", "bravo-data", "charlie"};
  for (size_t i = 0; i < 3; ++i) {
    // Reads through the received descriptor at the place its own message names: for index 1 that
    // is 10 bytes at 4096, giving "bravo-data". Descriptors paired with the wrong message would
    // yield another text or a short read.
    EXPECT_EQ(read_at(frame->fds[i], frame->fd_offset(i), frame->fd_size(i)), expected[i]);
  }
  EXPECT_EQ(frame->fd_offset(1), 4096u);
  EXPECT_EQ(frame->fd_size(2), 7u);

  proxy->connection(0)->respond(frame->header, 0);
  EXPECT_EQ(client.session()->wait_for_response(request, kWaitMs), ZT_SUCCESS);
  // The caller's descriptors stay open and keep their mode.
  EXPECT_EQ(::fcntl(a.fd(), F_GETFL), a_flags);
  // Reads through the sender's own descriptor once the request is finished, which would fail if
  // sending had closed it.
  EXPECT_EQ(read_at(b.fd(), 4096, 10), "bravo-data");
}

TEST(DescriptorTest, RefusesFramesTheStreamCannotCarryBeforeWritingAnything) {
  MemFd memfd("data", 0);
  // Eleven pointers to the same text: it is their number that matters, so one open file is enough.
  std::vector<const char*> eleven(11, memfd.text());
  char garbage[] = "not-a-number";
  std::vector<char> body(8, 'b');
  char* body_ptr = body.data();
  unsigned int body_size = 8;

  struct Case {
    const char* name;
    FakeProxy::Transport transport;
    // A factory instead of a finished request, so that each request is made just before it is
    // sent. The lambdas capture the locals above by reference, which therefore have to outlive the
    // loop.
    std::function<std::shared_ptr<Request>()> make;
    zt_status_code expected;
  };
  const std::vector<Case> cases{
      {"descriptors over TCP", FakeProxy::Transport::Tcp,
       [&] { return make_request(PROXY_REQ_INFER_SFD, 16, sfd_payload({memfd.text()}, {0}, {4}), 1); },
       ZT_INVALID_OPERATION},
      {"more descriptors than fit", FakeProxy::Transport::Unix,
       [&] {
         // Descriptors, offsets, sizes and fd_count all agree on eleven, so that the count alone
         // can be the ground for refusing.
         return make_request(PROXY_REQ_INFER_SFD, 16,
                             sfd_payload(eleven, std::vector<uint64_t>(11, 0), std::vector<uint64_t>(11, 4)), 11);
       },
       ZT_INVALID_VALUE},
      {"fd_count unlike the pieces", FakeProxy::Transport::Unix,
       [&] { return make_request(PROXY_REQ_INFER_SFD, 16, sfd_payload({memfd.text()}, {0}, {4}), 2); },
       ZT_INVALID_VALUE},
      {"descriptor text that is no number", FakeProxy::Transport::Unix,
       [&] { return make_request(PROXY_REQ_INFER_SFD, 16, sfd_payload({garbage}, {0}, {4}), 1); },
       ZT_INVALID_VALUE},
      {"offsets shorter than the descriptors", FakeProxy::Transport::Unix,
       [&] { return make_request(PROXY_REQ_INFER_SFD, 16, sfd_payload({memfd.text()}, {}, {4}), 1); },
       ZT_INVALID_VALUE},
      {"payload_size unlike the pieces", FakeProxy::Transport::Unix,
       [&] {
         // The single piece holds 8 bytes while the header announces 9; sent like that, the proxy
         // would take the first byte of the next frame as payload.
         return make_request(PROXY_REQ_UTILS_ECHO, 9,
                             std::make_shared<tvx::wox::client_lib::transporter::ZelRawPayload>(&body_ptr,
                                                                                               &body_size, 1));
       },
       ZT_INVALID_VALUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own proxy and session, so the byte counter starts at zero and the next
    // frame cannot stem from an earlier case.
    zel::testing::TempDir dir;
    auto proxy = make_proxy(c.transport, dir);
    ClientSession client(*proxy);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(proxy->wait_for_connections(1, kFrameWait));

    auto refused = c.make();
    // Sending reports success even for a frame that will be refused; the refusal arrives as the
    // status of the request, so a caller has to wait to learn of it.
    ASSERT_EQ(client.session()->send_request_async(refused), ZT_SUCCESS);
    EXPECT_EQ(client.session()->wait_for_response(refused, kWaitMs), c.expected);

    // The next request is the next frame the proxy sees: nothing of the
    // refused one reached the stream.
    auto next = make_request(PROXY_REQ_UTILS_ECHO);
    ASSERT_EQ(client.session()->send_request_async(next), ZT_SUCCESS);
    auto frame = proxy->next_frame(kFrameWait);
    ASSERT_TRUE(frame);
    EXPECT_EQ(wire(frame->header.req_id), next->get_id());
    // The follow-up request has no payload, so any byte counted here would come from the refused
    // one.
    EXPECT_EQ(proxy->payload_bytes_received(), 0u);
    proxy->connection(0)->respond(frame->header, 0);
    EXPECT_EQ(client.session()->wait_for_response(next, kWaitMs), ZT_SUCCESS);
  }
}

}  // namespace
}  // namespace zel::client_test
