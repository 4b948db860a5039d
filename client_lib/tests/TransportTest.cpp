// Sessions against the scripted fake proxy over both transports: framing on
// the wire, routing of responses, and what happens to requests that cannot
// be answered.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "SessionFixture.hpp"
#include "payload/ZelVectorPayload.hpp"
#include "transporter/Libuv.hpp"

namespace zel::client_test {
namespace {

using tvx::wox::client_lib::transporter::Libuv;
using tvx::wox::client_lib::transporter::ZelVectorPayload;

// Records every write, made by the sender or by the loop, and can refuse them.
class RecordingLibuv : public Libuv {
 public:
  // Called in place of libuv's own write. The write is recorded before the refusal check, so a
  // refused attempt still counts. On refusal the base is not reached, so cb does not run and the
  // error code is the only sign of failure the caller gets.
  int uv_write(uv_write_t* req, uv_stream_t* handle, const uv_buf_t bufs[], unsigned int nbufs,
               uv_write_cb cb) override {
    record(bufs, nbufs);
    if (refuse) return UV_EPIPE;
    return Libuv::uv_write(req, handle, bufs, nbufs, cb);
  }
  // The direct path takes a bare descriptor and reports failure as a negative errno value, hence
  // -EPIPE here. It records first, like uv_write, so a test sees both paths in one list.
  long send_now(int fd, const uv_buf_t bufs[], unsigned int nbufs) override {
    record(bufs, nbufs);
    if (refuse) return -EPIPE;
    return Libuv::send_now(fd, bufs, nbufs);
  }
  // Keeps only the lengths: the buffers belong to the caller and may be gone when the test looks.
  // The lock is needed because the sender and the loop may write from different threads.
  void record(const uv_buf_t bufs[], unsigned int nbufs) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<size_t> lengths;
    for (unsigned int i = 0; i < nbufs; ++i) lengths.push_back(bufs[i].len);
    writes.push_back(lengths);
  }
  // Returns a copy made under the lock, so the caller can inspect it while further writes are
  // being recorded.
  std::vector<std::vector<size_t>> recorded() {
    std::lock_guard<std::mutex> lock(mutex);
    return writes;
  }

  // Atomic because the test thread sets it while a write on another thread may be reading it.
  std::atomic<bool> refuse{false};
  std::mutex mutex;
  std::vector<std::vector<size_t>> writes;
};

// The iterators do not convert to char, so the braces pick the range constructor. No terminating
// zero is copied: "third" gives 5 bytes.
std::vector<char> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

class TransportTest : public FakeProxySessionTest {
 protected:
  // Sends a request without payload and expects it as the next frame.
  void expect_round_trip_in_step() {
    // Every earlier frame must have been taken from the proxy before this runs, since next_frame
    // hands out whatever is next and the id check below would then fail. A fatal assertion in here
    // leaves only this helper; the calling test goes on.
    auto request = make_request(PROXY_REQ_UTILS_ECHO);
    ASSERT_EQ(client->session()->send_request_async(request), ZT_SUCCESS);
    auto frame = proxy->next_frame(kFrameWait);
    ASSERT_TRUE(frame);
    EXPECT_EQ(wire(frame->header.req_id), request->get_id());
    EXPECT_TRUE(frame->payload.empty());
    const std::string answer = "still in step";
    // No buffer was registered, so the answer has to come back as a ZelVectorPayload, which the
    // cast below checks.
    conn->respond(frame->header, 0, answer.data(), answer.size());
    ASSERT_EQ(client->session()->wait_for_response(request, kWaitMs), ZT_SUCCESS);
    auto payload = std::dynamic_pointer_cast<ZelVectorPayload>(request->get_resp_payload());
    ASSERT_TRUE(payload);
    EXPECT_EQ(std::string(payload->get_vector()->begin(), payload->get_vector()->end()), answer);
  }
};

TEST_P(TransportTest, RoundTripsIntoRegisteredAndFreshBuffers) {
  // Frame fields on the wire.
  std::vector<std::vector<char>> input{bytes_of("ping-payload")};
  // Holds pointers into the vectors of input, so input must neither be resized nor destroyed until
  // the request is done.
  RawBuffers in(input);
  auto request = make_request(PROXY_REQ_UTILS_ECHO, input[0].size(), in.payload());
  std::vector<std::vector<char>> output{std::vector<char>(5), std::vector<char>(7)};
  RawBuffers out(output);
  // Has to happen before the send: once the request is out, the answer may be read at any moment
  // and needs its destination.
  request->set_resp_payload(out.payload());
  ASSERT_EQ(client->session()->send_request_async(request), ZT_SUCCESS);

  auto frame = proxy->next_frame(kFrameWait);
  ASSERT_TRUE(frame);
  EXPECT_EQ(wire(frame->header.vermagic), vermagic);
  EXPECT_EQ(wire(frame->header.req_ret_type), 2);
  EXPECT_EQ(wire(frame->header.echo_tag), 0xff);
  EXPECT_EQ(wire(frame->header.fd_count), 0);
  EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.end()), "ping-payload");

  // A 12-byte answer fills the caller's 5- and 7-byte buffers in order.
  const std::string answer = "helloresults";
  auto resp = FakeProxy::response_for(frame->header, 0, answer.size());
  resp.status_word = 0;
  conn->send_response(resp, answer.data(), answer.size());
  ASSERT_EQ(client->session()->wait_for_response(request, kWaitMs), ZT_SUCCESS);
  EXPECT_EQ(std::string(output[0].begin(), output[0].end()), "hello");
  EXPECT_EQ(std::string(output[1].begin(), output[1].end()), "results");
  auto header = request->get_resp_header();
  ASSERT_TRUE(header);
  EXPECT_EQ(wire(header->resp_id), request->get_id());
  EXPECT_EQ(wire(header->echo_tag), 0xff);

  // Without registered buffers the payload arrives in a fresh vector; a
  // response without payload completes right after its header.
  expect_round_trip_in_step();
  auto empty = make_request(PROXY_REQ_UTILS_ECHO);
  ASSERT_EQ(client->session()->send_request_async(empty), ZT_SUCCESS);
  frame = proxy->next_frame(kFrameWait);
  ASSERT_TRUE(frame);
  conn->respond(frame->header, ZT_PARTIAL_SUCCESS);
  // The status the proxy put in the header comes back as the result of the wait, so a value other
  // than ZT_SUCCESS is not turned into a transport error.
  EXPECT_EQ(client->session()->wait_for_response(empty, kWaitMs), ZT_PARTIAL_SUCCESS);
  EXPECT_FALSE(empty->get_resp_payload());
}

TEST_P(TransportTest, WritesMultiPiecePayloadInOneGatheredWrite) {
  auto spy = std::make_shared<RecordingLibuv>();
  // Swapped in after the connection is up, so only writes made from here on are recorded. The test
  // keeps its own pointer to read them later.
  client->transceiver()->set_uvlib(spy);
  std::vector<std::vector<char>> input{bytes_of("first-"), bytes_of("second-"), bytes_of("third")};
  RawBuffers in(input);
  // The announced size must equal the sum of the pieces: 6 + 7 + 5 = 18. The proxy relies on it to
  // know where the frame ends.
  auto request = make_request(PROXY_REQ_UTILS_ECHO, 18, in.payload());
  ASSERT_EQ(client->session()->send_request_async(request), ZT_SUCCESS);

  auto frame = proxy->next_frame(kFrameWait);
  ASSERT_TRUE(frame);
  EXPECT_EQ(wire(frame->header.payload_size), 18u);
  EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.end()), "first-second-third");
  // The frame has already arrived and each write is recorded before it is made, so the list is
  // complete here without further waiting.
  const auto writes = spy->recorded();
  ASSERT_EQ(writes.size(), 1u);
  // The first entry is the 64-byte request header, followed by the three pieces. A second entry in
  // writes would mean that header and payload went out separately.
  EXPECT_EQ(writes[0], (std::vector<size_t>{64, 6, 7, 5}));
  conn->respond(frame->header, 0);
  EXPECT_EQ(client->session()->wait_for_response(request, kWaitMs), ZT_SUCCESS);
}

TEST_P(TransportTest, MatchesOutOfOrderResponsesById) {
  std::vector<std::shared_ptr<Request>> requests;
  std::vector<std::vector<std::vector<char>>> outputs(3, std::vector<std::vector<char>>{std::vector<char>(4)});
  // Each payload is built on the arrays inside its RawBuffers, so these are held until all answers
  // have been read.
  std::vector<std::unique_ptr<RawBuffers>> buffers;
  for (auto& output : outputs) {
    buffers.push_back(std::make_unique<RawBuffers>(output));
    requests.push_back(make_request(PROXY_REQ_UTILS_ECHO));
    requests.back()->set_resp_payload(buffers.back()->payload());
    ASSERT_EQ(client->session()->send_request_async(requests.back()), ZT_SUCCESS);
  }
  std::vector<FakeFrame> frames;
  for (int i = 0; i < 3; ++i) {
    auto frame = proxy->next_frame(kFrameWait);
    ASSERT_TRUE(frame);
    // One thread sent the requests one after another, so frames[i] is taken to belong to
    // requests[i]; the answers below depend on that.
    frames.push_back(std::move(*frame));
  }
  // Answer in the order 2, 0, 1, each with its own text.
  for (int i : {2, 0, 1}) {
    const std::string text = "rsp" + std::to_string(i);
    conn->respond(frames[i].header, 0, text.data(), text.size());
  }
  for (int i = 0; i < 3; ++i) {
    // Waits in the order 0, 1, 2 although the answers went out as 2, 0, 1. Request 2 may therefore
    // be complete long before anyone waits for it, and its result must still be there.
    ASSERT_EQ(client->session()->wait_for_response(requests[i], kWaitMs), ZT_SUCCESS);
    EXPECT_EQ(std::string(outputs[i][0].begin(), outputs[i][0].end()), "rsp" + std::to_string(i));
  }
  // A completed request must also leave the table of pending ones, or it would grow with each
  // call.
  EXPECT_EQ(client->session()->pending_request_count(), 0u);
}

TEST_P(TransportTest, ReassemblesFramesSplitAcrossReads) {
  std::vector<std::vector<char>> output{std::vector<char>(60), std::vector<char>(40)};
  RawBuffers out(output);
  auto request = make_request(PROXY_REQ_UTILS_ECHO);
  request->set_resp_payload(out.payload());
  ASSERT_EQ(client->session()->send_request_async(request), ZT_SUCCESS);
  auto frame = proxy->next_frame(kFrameWait);
  ASSERT_TRUE(frame);

  // 72 bytes of response header followed by 100 bytes of payload, numbered 1 to 100 so that a lost
  // or misplaced byte shows up.
  std::vector<uint8_t> bytes(72 + 100);
  auto resp = FakeProxy::response_for(frame->header, 0, 100);
  std::memcpy(bytes.data(), &resp, 72);
  std::iota(bytes.begin() + 72, bytes.end(), uint8_t{1});
  // The header in pieces of 10 bytes, the payload in 13-byte pieces that
  // straddle the boundary of the two registered buffers.
  size_t at = 0;
  while (at < bytes.size()) {
    // Seven steps of 10 reach byte 70. The eighth still counts as header and carries its last 2
    // bytes together with the first 8 of the payload, so one read can hold the end of one and the
    // start of the other. From byte 80 on the steps are 13 long, and the last one is the single
    // byte at 171.
    const size_t step = std::min<size_t>(at < 72 ? 10 : 13, bytes.size() - at);
    ASSERT_TRUE(conn->send_raw(bytes.data() + at, step));
    at += step;
    // Gives the client time to read each piece by itself; sent back to back, the kernel could
    // merge them into one read.
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(client->session()->wait_for_response(request, kWaitMs), ZT_SUCCESS);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(static_cast<uint8_t>(output[0][i]), i + 1);
  // The first buffer took the values 1 to 60, so the second starts at 61.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(static_cast<uint8_t>(output[1][i]), i + 61);
  expect_round_trip_in_step();
}

TEST_P(TransportTest, DiscardsOversizeResponsePayloadAndStaysInStep) {
  struct Case {
    const char* name;
    uint64_t registered;  // bytes of registered buffers; 0 for none
    uint64_t capacity;    // receive limit when none are registered
    uint64_t sent;
  };
  const Case cases[] = {
      {"larger than the registered buffers", 8, 0, 100},
      {"larger than the request's receive limit", 0, 16, 1000},
      {"larger than the default limit", 0, Request::kDefaultRespCapacity, Request::kDefaultRespCapacity + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled with a known character so that any byte written by the client would show. Without
    // registered buffers this is one empty piece that is not handed to the request.
    std::vector<std::vector<char>> output{std::vector<char>(c.registered, 'x')};
    RawBuffers out(output);
    auto request = make_request(PROXY_REQ_UTILS_ECHO);
    if (c.registered > 0) {
      request->set_resp_payload(out.payload());
    } else {
      request->set_resp_capacity(c.capacity);
    }
    ASSERT_EQ(client->session()->send_request_async(request), ZT_SUCCESS);
    auto frame = proxy->next_frame(kFrameWait);
    ASSERT_TRUE(frame);
    std::vector<uint8_t> payload(c.sent, 0x5a);
    // Writes from its own thread because a large payload may not fit the socket buffers: the write
    // could then block until the client has read on. The lambda refers to frame and payload, so it
    // must be joined before they go out of scope. Only non-fatal checks stand before the join, as
    // returning with a running thread would end the process.
    std::thread writer([&] { conn->respond(frame->header, 0, payload.data(), payload.size()); });
    // The connection is intact: the request fails as an oversize response.
    EXPECT_EQ(client->session()->wait_for_response(request, kWaitMs), ZT_CLIENT_RECEIVED_UNKNOWN_RESPONSE);
    writer.join();
    // Nothing of a payload that does not fit lands in the caller's buffers.
    EXPECT_EQ(std::string(output[0].begin(), output[0].end()), std::string(c.registered, 'x'));
    // If too few or too many bytes had been discarded, the client would take the wrong bytes for
    // the next response header and this would fail.
    expect_round_trip_in_step();
  }

}

TEST_P(TransportTest, FailsAtOnceOnAHugeAnnouncedPayload) {
  auto request = make_request(PROXY_REQ_UTILS_ECHO);
  ASSERT_EQ(client->session()->send_request_async(request), ZT_SUCCESS);
  auto frame = proxy->next_frame(kFrameWait);
  ASSERT_TRUE(frame);
  // Only the header of a 1 TiB payload is ever sent: the request fails
  // without waiting for the bytes and without allocating for them.
  conn->send_response(FakeProxy::response_for(frame->header, 0, uint64_t{1} << 40));
  // The code tells this apart from a wait that ran out, which gives ZT_REQUEST_TIMEDOUT. No round
  // trip follows, since the announced bytes never come and the stream has no next frame to find.
  EXPECT_EQ(client->session()->wait_for_response(request, kWaitMs), ZT_CLIENT_RECEIVED_UNKNOWN_RESPONSE);
}

TEST_P(TransportTest, SkipsResponsesNobodyWaitsFor) {
  // A request whose waiter gave up is forgotten; its late answer is read
  // past like one that never had a request.
  auto abandoned = make_request(PROXY_REQ_UTILS_ECHO);
  ASSERT_EQ(client->session()->send_request_async(abandoned), ZT_SUCCESS);
  // The proxy has not answered yet, so a wait of 0 ms times out at once.
  EXPECT_EQ(client->session()->wait_for_response(abandoned, 0), ZT_REQUEST_TIMEDOUT);
  auto frame = proxy->next_frame(kFrameWait);
  ASSERT_TRUE(frame);
  std::vector<uint8_t> payload(3000, 1);
  ASSERT_TRUE(conn->respond(frame->header, 0, payload.data(), payload.size()));
  proxy_req unknown{};
  // An id that is not expected to match any request handed out by the client.
  unknown.req_id = 0xfeedbeefULL;
  unknown.req_type = PROXY_REQ_UTILS_ECHO;
  ASSERT_TRUE(conn->respond(unknown, 0, payload.data(), payload.size()));
  expect_round_trip_in_step();
  // Checked after the round trip on purpose: responses are read in stream order, so both earlier
  // ones have been dealt with by now.
  EXPECT_FALSE(abandoned->is_complete());
}

TEST_P(TransportTest, FailsARequestWhoseWriteIsRefused) {
  auto spy = std::make_shared<RecordingLibuv>();
  spy->refuse = true;
  client->transceiver()->set_uvlib(spy);
  auto request = make_request(PROXY_REQ_UTILS_ECHO);
  // Handing over the request succeeds even though its write is refused; the failure is reported by
  // the wait instead.
  ASSERT_EQ(client->session()->send_request_async(request), ZT_SUCCESS);
  EXPECT_EQ(client->session()->wait_for_response(request, kWaitMs), ZT_CONNECTION_ERROR);
  // Refused attempts are recorded too, so exactly one entry means the write was not tried again.
  EXPECT_EQ(spy->recorded().size(), 1u);
  // Nothing went out, so the connection is still good.
  client->transceiver()->set_uvlib(std::make_shared<Libuv>());
  expect_round_trip_in_step();
}

TEST_P(TransportTest, FailsPendingRequestsWhenTheSessionCloses) {
  auto request = make_request(PROXY_REQ_UTILS_ECHO);
  ASSERT_EQ(client->session()->send_request_async(request), ZT_SUCCESS);
  // Makes sure the request is on the wire and unanswered before the session is closed.
  ASSERT_TRUE(proxy->next_frame(kFrameWait));
  auto session = client->session();
  // The disconnect may come before or after this thread starts to wait; either way the wait must
  // end with a connection error. TearDown disconnects the same session again, so a second call has
  // to be harmless.
  auto waiter = std::async(std::launch::async, [&] { return session->wait_for_response(request, kWaitMs); });
  session->disconnect();
  EXPECT_EQ(waiter.get(), ZT_CONNECTION_ERROR);
  EXPECT_FALSE(Client::get_instance()->get_session_obj(client->handle()));
  // A request handed to a closed session fails at once.
  auto late = make_request(PROXY_REQ_UTILS_ECHO);
  EXPECT_EQ(session->send_request_async(late), ZT_CONNECTION_ERROR);
  EXPECT_EQ(session->wait_for_response(late, kWaitMs), ZT_CONNECTION_ERROR);
  EXPECT_TRUE(conn->wait_closed_by_peer(kFrameWait));
}

TEST_P(TransportTest, FailsPendingRequestsWhenTheProxyGoesAway) {
  auto first = make_request(PROXY_REQ_UTILS_ECHO);
  auto second = make_request(PROXY_REQ_UTILS_ECHO);
  ASSERT_EQ(client->session()->send_request_async(first), ZT_SUCCESS);
  ASSERT_EQ(client->session()->send_request_async(second), ZT_SUCCESS);
  ASSERT_TRUE(proxy->next_frame(kFrameWait));
  ASSERT_TRUE(proxy->next_frame(kFrameWait));
  auto session = client->session();
  auto waiter = std::async(std::launch::async, [&] { return session->wait_for_response(first, kWaitMs); });
  proxy->close_connections();
  EXPECT_EQ(waiter.get(), ZT_CONNECTION_ERROR);
  // Nobody was waiting for this one when the connection fell, so its failure has to be kept until
  // it is asked for.
  EXPECT_EQ(session->wait_for_response(second, kWaitMs), ZT_CONNECTION_ERROR);
  EXPECT_TRUE(session->is_disconnected());
  // Polled, because the waiters may wake before the handle has been removed from the client.
  EXPECT_TRUE(eventually([&] { return !Client::get_instance()->get_session_obj(client->handle()); }));
}

// Read once per connection, so each case connects anew.
TEST_P(TransportTest, DumpsFramesOnlyWhenClientTraceIsSet) {
  struct Case {
    const char* value;  // null: unset
    bool dumped;
  };
  // SetUp already opened the first connection. The loop therefore waits for 2, 3 and 4 and takes
  // the one at index connections - 1.
  size_t connections = 1;
  // The unset case stands between two set ones, so a setting carried over from the connection
  // before it would show.
  for (const Case c : {Case{"", true}, Case{nullptr, false}, Case{"1", true}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("CLIENT_TRACE", c.value, 1);
    } else {
      ::unsetenv("CLIENT_TRACE");
    }
    client.reset();
    client = std::make_unique<ClientSession>(*proxy);
    ::unsetenv("CLIENT_TRACE");
    ASSERT_TRUE(client->ok());
    ASSERT_TRUE(proxy->wait_for_connections(++connections, kFrameWait));
    conn = proxy->connection(connections - 1);
    ::testing::internal::CaptureStderr();
    expect_round_trip_in_step();
    // Ends the capture. It is reached even if the round trip fails, because a fatal assertion
    // there returns only from the helper.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("client on req=") != std::string::npos, c.dumped) << log;
    EXPECT_EQ(log.find(" client on response: ") != std::string::npos, c.dumped) << log;
    if (c.dumped) {
      EXPECT_NE(log.find(" client_id=" + std::to_string(client->session()->get_session_id())), std::string::npos);
    }
  }
}

// Each test runs once per transport, with the parameter read by SetUp. The lambda supplies the
// last part of the test name, as in
// BothTransports/TransportTest.MatchesOutOfOrderResponsesById/Tcp.
INSTANTIATE_TEST_SUITE_P(BothTransports, TransportTest,
                         ::testing::Values(FakeProxy::Transport::Unix, FakeProxy::Transport::Tcp),
                         [](const auto& info) { return std::string(transport_name(info.param)); });

}  // namespace
}  // namespace zel::client_test
