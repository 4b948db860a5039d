/*
 * Checks the transreceiver from outside, as the peer on the socket and the client behind it see
 * it. Some tests feed it split, joined, malformed or unacceptable requests; others send answers
 * from the loop thread and from other threads, then check bytes and order at the peer. A test sets
 * up its connection, acts through the raw peer or the client, and runs the loop until the outcome
 * shows. Payloads come from a seeded pattern, so shifted or mixed-up bytes are noticed, and probe
 * pipes reveal descriptors left open.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "TransReceiverHarness.hpp"
#include "transporter/ZelSfdPayload.hpp"

namespace tgtest {
namespace {

using transporter::IZelPayload;

// A pipe whose write end goes to the daemon: once every copy of it is
// closed, the read end sees the end of the stream.
struct ProbePipe {
  ProbePipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~ProbePipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  int write_end() const { return fds[1]; }
  void close_write_end() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  // True when no copy of the write end is left open anywhere.
  bool all_writers_closed() {
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    char c;
    // On the non-blocking read end, 0 means that no writer is left, while an open but silent
    // writer gives -1, so the call can be polled. The test's own write end counts too and must be
    // closed first.
    return ::read(fds[0], &c, 1) == 0;
  }
  int fds[2] = {-1, -1};
};

// payload_size is only what the header announces; a caller may pass other bytes beside it, as the
// test of short payloads does on purpose. Zeroing the rest gives each unset field a known value.
std::shared_ptr<proxy_resp> response(uint64_t id, uint64_t payload_size = 0) {
  auto r = std::make_shared<proxy_resp>();
  std::memset(r.get(), 0, sizeof(proxy_resp));
  r->vermagic = vermagic;
  r->resp_id = id;
  r->resp_type = PROXY_REQ_UTILS_ECHO;
  r->payload_size = payload_size;
  return r;
}

TEST(TransReceiverTest, HeaderWrittenInPiecesIsDeliveredOnceWhole) {
  LoopHarness h;
  auto c = h.connect_unix();
  const proxy_req req = make_request(41, PROXY_REQ_VERSION_GET);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&req);
  // The pieces end after bytes 20, 50 and 63 of a 64-byte header, so the single byte sent last is
  // what completes it.
  const std::pair<size_t, size_t> pieces[] = {{0, 20}, {20, 50}, {50, 63}};
  for (const auto& [from, to] : pieces) {
    ASSERT_TRUE(c.peer.send_all(bytes + from, to - from));
    // This condition never holds, so the loop runs for the full 30 ms and can read each piece
    // before the next one is sent.
    h.run_until([] { return false; }, 30ms);
    EXPECT_TRUE(c.client->delivered.empty()) << "delivered before its 64th byte";
  }
  ASSERT_TRUE(c.peer.send_all(bytes + 63, 1));
  ASSERT_TRUE(h.run_until([&] { return c.client->delivered.size() == 1; }));
  const auto& d = c.client->delivered[0];
  EXPECT_EQ(d.request->req_id, 41u);
  EXPECT_EQ(d.payload->get_payload_type(), transporter::kRawPayloadType);
  EXPECT_FALSE(d.payload->get_payload_bytes()) << "no payload: an empty payload reference";
}

TEST(TransReceiverTest, FramesBackToBackInOneWriteAreSeparated) {
  LoopHarness h;
  auto c = h.connect_tcp();
  const auto payload = pattern(3000);
  std::vector<uint8_t> stream;
  auto append = [&](const proxy_req& r, const std::vector<uint8_t>& p) {
    const auto* b = reinterpret_cast<const uint8_t*>(&r);
    stream.insert(stream.end(), b, b + sizeof(r));
    stream.insert(stream.end(), p.begin(), p.end());
  };
  append(make_request(1, PROXY_REQ_MODEL_LOAD, payload.size()), payload);
  append(make_request(2, PROXY_REQ_LOOPBACK), {});
  append(make_request(3, PROXY_REQ_UTILS_ECHO, 5), {9, 8, 7, 6, 5});
  // One call sends 3 headers of 64 bytes and 3000 + 0 + 5 payload bytes, 3197 in all. A wrong
  // length for one frame would shift the start of the next, so the later frames check the earlier
  // ones.
  ASSERT_TRUE(c.peer.send_all(stream.data(), stream.size()));
  ASSERT_TRUE(h.run_until([&] { return c.client->delivered.size() == 3; }));
  EXPECT_EQ(*c.client->delivered[0].payload->get_payload_bytes(), payload);
  EXPECT_FALSE(c.client->delivered[1].payload->get_payload_bytes());
  EXPECT_EQ(*c.client->delivered[2].payload->get_payload_bytes(), (std::vector<uint8_t>{9, 8, 7, 6, 5}));
  EXPECT_FALSE(c.transreceiver->get_peer_credentials()) << "TCP peers carry no credentials";
}

TEST(TransReceiverTest, PassedDescriptorsArriveAsDuplicatesWithTheirRecords) {
  LoopHarness h;
  auto c = h.connect_unix();
  constexpr int kCount = 3;
  ProbePipe probes[kCount];
  ASSERT_TRUE(c.peer.send_request(make_request(5, PROXY_REQ_CLIENT_REGSHM, 16, kCount)));
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(c.peer.send_record({probes[i].write_end()}, 4096 * i, 100 + i));
  ASSERT_TRUE(h.run_until([&] { return c.client->delivered.size() == 1; }));

  auto payload = c.client->delivered[0].payload;
  ASSERT_EQ(payload->get_payload_type(), transporter::kSfdPayloadType);
  auto records = payload->get_all_fd_attributes();
  ASSERT_EQ(records->size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    const auto& r = *(*records)[i];
    EXPECT_EQ(r.offset, 4096u * i);
    EXPECT_EQ(r.size, 100u + i);
    EXPECT_NE(r.fd, probes[i].write_end()) << "the daemon keeps a duplicate of its own";
    // A duplicate has another number but refers to the same pipe, and each pipe has its own inode,
    // so equal inodes tie a record to its descriptor.
    struct stat mine {}, theirs {};
    ASSERT_EQ(::fstat(probes[i].write_end(), &mine), 0);
    ASSERT_EQ(::fstat(r.fd, &theirs), 0);
    EXPECT_EQ(mine.st_ino, theirs.st_ino) << "record " << i << " names the descriptor it came with";
  }
  // The received descriptors themselves were closed: only the duplicate is left.
  for (int i = 0; i < kCount; ++i) {
    // The test's write end goes first; the pipe must then stay open through the duplicate alone
    // and end once that is closed. The test, holding the records, closes the duplicate itself.
    probes[i].close_write_end();
    EXPECT_FALSE(probes[i].all_writers_closed());
    ::close((*records)[i]->fd);
    EXPECT_TRUE(probes[i].all_writers_closed());
  }
  const auto creds = c.transreceiver->get_peer_credentials();
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->pid, ::getpid());
  EXPECT_EQ(creds->uid, ::getuid());
}

// Each malformed frame ends its own connection, closes the descriptors that
// came for it, and leaves the other connection serving.
TEST(TransReceiverTest, MalformedFrameEndsOnlyItsConnection) {
  // send plays the bad peer. It gets the write end of a probe pipe to pass along, so a descriptor
  // lost with the frame is noticed.
  struct Case {
    const char* name;
    bool tcp;
    std::function<void(RawClient&, int probe_fd)> send;
  };
  const std::vector<Case> cases = {
      {"descriptor records shorter than 16 bytes", false,
       [](RawClient& p, int fd) {
         // Header and record agree on 8 bytes, so the record being too short is the sole fault.
         p.send_request(make_request(1, PROXY_REQ_INFER_SFD, 8, 1));
         p.send_record({fd}, 0, 0, 8);
       }},
      {"payload above the configured maximum", false,
       [](RawClient& p, int) { p.send_request(make_request(1, PROXY_REQ_MODEL_LOAD, 1025)); }},
      {"descriptor passed with a request that announces none", false,
       [](RawClient& p, int fd) {
         p.send_request(make_request(1, PROXY_REQ_MODEL_LOAD, 16));
         p.send_record({fd}, 0, 0);
       }},
      {"two descriptors for a request that announces one", false,
       [](RawClient& p, int fd) {
         p.send_request(make_request(1, PROXY_REQ_INFER_SFD, 16, 1));
         p.send_record({fd, fd}, 0, 0);
       }},
      {"record without its descriptor", false,
       [](RawClient& p, int fd) {
         // The first record is in order, so its descriptor may already have been taken in when the
         // second one spoils the frame, and it must be closed as well.
         p.send_request(make_request(1, PROXY_REQ_INFER_SFD, 16, 2));
         p.send_record({fd}, 0, 0);
         p.send_record({}, 0, 0);
       }},
      {"descriptors announced on TCP", true,
       [](RawClient& p, int) {
         p.send_request(make_request(1, PROXY_REQ_INFER_SFD, 16, 1));
         p.send_record({}, 0, 0);
       }},
      {"closed in the middle of a frame", false,
       [](RawClient& p, int fd) {
         p.send_request(make_request(1, PROXY_REQ_INFER_SFD, 16, 2));
         p.send_record({fd}, 0, 0);
         p.close();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness h;
    // The limit of 1024 makes the 1025-byte request one byte too large, and since that case sends
    // no payload, its header alone must end the connection. The TCP connection keeps the default
    // limit.
    auto bad = c.tcp ? h.connect_tcp(1) : h.connect_unix(1024, 1);
    auto good = h.connect_unix(1024, 2);
    ProbePipe probe;
    c.send(bad.peer, probe.write_end());
    probe.close_write_end();
    ASSERT_TRUE(h.run_until([&] { return bad.client->disconnects > 0; }));
    EXPECT_TRUE(bad.client->delivered.empty());
    if (bad.peer.connected()) {
      EXPECT_TRUE(bad.peer.wait_closed());
    }
    EXPECT_TRUE(h.run_until([&] { return probe.all_writers_closed(); }))
        << "a descriptor of the dropped frame is still open";

    // The good connection shares the loop with the bad one, so this request shows that the loop
    // still serves after the failure.
    ASSERT_TRUE(good.peer.send_request(make_request(9, PROXY_REQ_LOOPBACK)));
    ASSERT_TRUE(h.run_until([&] { return good.client->delivered.size() == 1; }));
    EXPECT_EQ(good.client->disconnects, 0);
  }
}

TEST(TransReceiverTest, ResponsesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  LoopHarness h;
  auto c = h.connect_unix();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 150;

  std::vector<Response> received;
  std::thread reader([&] {
    for (int i = 0; i < kThreads * kPerThread; ++i) {
      auto r = c.peer.read_response(20s);
      if (!r) return;
      received.push_back(std::move(*r));
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The upper 32 bits name the thread and the lower 32 the position in its sequence: thread
        // 2, answer 5 is 0x200000005. The checks below take them apart again to follow each
        // thread's order.
        const uint64_t id = (static_cast<uint64_t>(t) << 32) | static_cast<uint64_t>(i);
        // Sizes stay below 3000. Thread 3 at i = 81 gives 2997 + 3 = 3000, which wraps to 0 and is
        // sent with a null payload.
        const size_t size = (i * 37 + t) % 3000;
        auto payload = std::make_shared<std::vector<uint8_t>>(pattern(size, static_cast<uint8_t>(id)));
        c.client->send_response(response(id, size), size == 0 ? nullptr : payload);
      }
    });
  }
  // The loop has not run yet, so a send that waited for it would keep this join from returning.
  for (auto& s : senders) s.join();
  ASSERT_TRUE(h.run_until([&] { return received.size() == kThreads * kPerThread; }, 30s));
  reader.join();

  std::vector<int> next(kThreads, 0);
  for (const auto& r : received) {
    const int t = static_cast<int>(r.header.resp_id >> 32);
    const int i = static_cast<int>(r.header.resp_id & 0xffffffff);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
    EXPECT_EQ(r.payload, pattern(r.header.payload_size, static_cast<uint8_t>(r.header.resp_id)));
  }
}

// Answers from other threads are written on those threads while nothing
// waits before them. Here the socket fills long before anyone reads, so
// those writes stop part way and the loop finishes them, while it also
// answers requests of its own: every answer still arrives whole, in each
// sender's order.
TEST(TransReceiverTest, AnswersBegunByOtherThreadsIntoAFullSocketAreFinishedWhole) {
  LoopHarness h;
  auto c = h.connect_unix();
  c.client->echo_at_once = true;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 40;
  constexpr int kEchoes = 30;
  // Sizes lie between 1 and 99 * 1024 + 1 bytes: for t = 0 and i = 1, 7919 % 100 is 19, which
  // gives 19457. The checks at the end call this again to know what to expect.
  const auto size_of = [](int t, int i) { return static_cast<size_t>(((i * 7919 + t * 104729) % 100) * 1024 + 1); };

  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const uint64_t id = (static_cast<uint64_t>(t) << 32) | static_cast<uint64_t>(i);
        const size_t size = size_of(t, i);
        c.client->send_response(response(id, size),
                                std::make_shared<std::vector<uint8_t>>(pattern(size, static_cast<uint8_t>(id))));
      }
    });
  }
  // Nobody reads and the loop stands still up to this point, so the senders must get through even
  // when the socket is full.
  for (auto& s : senders) s.join();
  // Answered on the loop thread, behind what the senders left unfinished.
  for (int i = 0; i < kEchoes; ++i) {
    const uint64_t id = (static_cast<uint64_t>(kThreads) << 32) | static_cast<uint64_t>(i);
    const auto p = pattern(static_cast<size_t>(i) * 100, static_cast<uint8_t>(id));
    // The loop is still not running, so 30 headers and 43,500 payload bytes, 45,420 in all, wait
    // in the socket; far more could block this thread before anything reads them.
    ASSERT_TRUE(c.peer.send_request(make_request(id, PROXY_REQ_UTILS_ECHO, p.size()), p));
  }

  constexpr int kAll = kThreads * kPerThread + kEchoes;
  std::vector<Response> received;
  std::thread reader([&] {
    for (int i = 0; i < kAll; ++i) {
      auto r = c.peer.read_response(20s);
      if (!r) return;
      received.push_back(std::move(*r));
    }
  });
  const bool all = h.run_until([&] { return received.size() == static_cast<size_t>(kAll); }, 30s);
  reader.join();
  ASSERT_TRUE(all) << received.size() << " answers";

  std::vector<int> next(kThreads + 1, 0);
  for (const auto& r : received) {
    const int t = static_cast<int>(r.header.resp_id >> 32);
    const int i = static_cast<int>(r.header.resp_id & 0xffffffff);
    ASSERT_LE(t, kThreads);
    EXPECT_EQ(i, next[t]) << "sender " << t << " out of order";
    next[t] = i + 1;
    const size_t size = t == kThreads ? static_cast<size_t>(i) * 100 : size_of(t, i);
    ASSERT_EQ(r.header.payload_size, size) << "answer " << t << "/" << i;
    EXPECT_EQ(r.payload, pattern(size, static_cast<uint8_t>(r.header.resp_id))) << "answer " << t << "/" << i;
  }
}

// An answer that another thread began into a full socket waits for the
// loop; a request read before the loop takes it up is answered behind it,
// and the begun answer goes on where it stopped rather than from its start.
TEST(TransReceiverTest, AnAnswerBegunElsewhereGoesOnWhereItStoppedBehindAReadFirst) {
  LoopHarness h;
  auto c = h.connect_unix();
  c.client->echo_at_once = true;
  // The socket and the loop's wake-up are watched from here on, so the
  // request below is ready before the wake-up is.
  uv_run(h.loop(), UV_RUN_NOWAIT);
  const auto echoed = pattern(100, 7);
  ASSERT_TRUE(c.peer.send_request(make_request(99, PROXY_REQ_UTILS_ECHO, echoed.size()), echoed));
  constexpr int kBegun = 3;
  constexpr size_t kSize = size_t{4} << 20;  // far more than the socket takes
  std::thread sender([&] {
    for (int i = 0; i < kBegun; ++i)
      c.client->send_response(response(static_cast<uint64_t>(i), kSize),
                              std::make_shared<std::vector<uint8_t>>(pattern(kSize, static_cast<uint8_t>(i))));
  });
  // Joined before the loop runs again, so the begun answer has stopped part way and the others
  // wait behind it while the request is already there to be read.
  sender.join();

  const auto received = h.collect(c.peer, kBegun + 1, 30s);
  ASSERT_EQ(received.size(), static_cast<size_t>(kBegun + 1));
  for (int i = 0; i < kBegun; ++i) {
    EXPECT_EQ(received[i].header.resp_id, static_cast<uint64_t>(i)) << "in the order sent";
    EXPECT_EQ(received[i].payload, pattern(kSize, static_cast<uint8_t>(i))) << "answer " << i;
  }
  // The echo comes last although its request was in the socket first, because the other three
  // answers were handed over before the loop read it.
  EXPECT_EQ(received[kBegun].header.resp_id, 99u);
  EXPECT_EQ(received[kBegun].payload, echoed);
}

// Answers made while the frames of one read are handed out go out together;
// far more than the socket takes at once, so the write stops inside them.
TEST(TransReceiverTest, AnswersToABurstMadeAtOnceArriveWholeAndInOrder) {
  LoopHarness h;
  auto c = h.connect_unix();
  c.client->echo_at_once = true;
  constexpr int kRequests = 400;
  std::vector<uint8_t> stream;
  for (int i = 0; i < kRequests; ++i) {
    // This varies the frame lengths: i = 0 has no payload, i = 1 gives 53, and i = 57 gives 3021 -
    // 3000 = 21.
    const size_t size = (i * 53) % 3000;
    const proxy_req req = make_request(static_cast<uint64_t>(i), PROXY_REQ_UTILS_ECHO, size);
    const auto* b = reinterpret_cast<const uint8_t*>(&req);
    stream.insert(stream.end(), b, b + sizeof(req));
    const auto p = pattern(size, static_cast<uint8_t>(i));
    stream.insert(stream.end(), p.begin(), p.end());
  }
  // Writing needs its own thread: if this one sent the whole stream, it could block on a full
  // socket while the loop that empties it stood still.
  std::thread writer([&] { EXPECT_TRUE(c.peer.send_all(stream.data(), stream.size())); });
  std::vector<Response> received;
  std::thread reader([&] {
    for (int i = 0; i < kRequests; ++i) {
      auto r = c.peer.read_response(20s);
      if (!r) return;
      received.push_back(std::move(*r));
    }
  });
  const bool all = h.run_until([&] { return received.size() == static_cast<size_t>(kRequests); }, 30s);
  writer.join();
  reader.join();
  ASSERT_TRUE(all) << received.size() << " answers";
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(received[i].header.resp_id, static_cast<uint64_t>(i)) << "out of order";
    EXPECT_EQ(received[i].payload, pattern((i * 53) % 3000, static_cast<uint8_t>(i))) << "answer " << i;
  }
}

TEST(TransReceiverTest, EmptyOrShortPayloadsNeverPutTheStreamOutOfStep) {
  LoopHarness h;
  auto c = h.connect_unix();
  c.client->send_response(response(1), nullptr);
  c.client->send_response(response(2), std::make_shared<std::vector<uint8_t>>());
  // Announces more than it carries: dropped rather than written.
  c.client->send_response(response(3, 10), std::make_shared<std::vector<uint8_t>>(4, 1));
  // One byte more than announced: only the first 3 may go out, as a fourth would be taken for the
  // start of the next header.
  c.client->send_response(response(4, 3), std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3, 4}));
  const auto got = h.collect(c.peer, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].header.resp_id, 1u);
  EXPECT_EQ(got[1].header.resp_id, 2u);
  EXPECT_EQ(got[2].header.resp_id, 4u);
  EXPECT_EQ(got[2].payload, (std::vector<uint8_t>{1, 2, 3}));
  // Gives the loop time to write anything it still holds, so that the silence checked next means
  // something.
  h.run_until([] { return false; }, 20ms);
  EXPECT_TRUE(c.peer.stays_silent(20ms));
}

TEST(TransReceiverTest, ResponseAfterTheConnectionClosedIsNotWritten) {
  LoopHarness h;
  auto c = h.connect_unix();
  c.peer.close();
  ASSERT_TRUE(h.run_until([&] { return c.client->disconnects == 1; }));
  EXPECT_EQ(c.transreceiver->send(response(1), nullptr), ZT_CONNECTION_ERROR);
  // Closed while the test still holds client and transreceiver, to show that the refused send left
  // nothing on the loop. The destructor's own call then returns at once.
  h.close();
}

// Shared-memory and descriptor inferences that the client's model cannot
// take are answered with an error instead of reaching the client.
TEST(TransReceiverTest, InferenceForAnUnknownModelOrTooFewEntriesIsRefused) {
  LoopHarness h;
  auto c = h.connect_unix();
  // Model 5 takes 2 inputs; model 9, used below, stays unknown.
  c.client->model_inputs[5] = 2;
  auto shm = [](uint64_t id, uint32_t model, std::vector<uint32_t> words) {
    proxy_req r = make_request(id, PROXY_REQ_INFER_SHM, words.size() * 4);
    r.args.model.model_id = model;
    std::vector<uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return std::make_pair(r, bytes);
  };
  // Three words make one entry, starting with the buffer id. Request 1 names model 9, request 2
  // has one entry for two inputs, and request 3 has three entries, so it alone is delivered.
  for (auto [req, bytes] : {shm(1, 9, {1, 0, 4, 2, 0, 4}), shm(2, 5, {1, 0, 4}), shm(3, 5, {1, 0, 4, 2, 0, 4, 3, 0, 8})})
    ASSERT_TRUE(c.peer.send_request(req, bytes));

  ProbePipe probe;
  proxy_req sfd = make_request(4, PROXY_REQ_INFER_SFD, 16, 1);
  sfd.args.model.model_id = 5;
  ASSERT_TRUE(c.peer.send_request(sfd));
  ASSERT_TRUE(c.peer.send_record({probe.write_end()}, 0, 64));
  probe.close_write_end();

  // Three answers are due from four requests: request 3 reaches the client, which records it and,
  // without echo_at_once, sends nothing.
  const auto got = h.collect(c.peer, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].header.resp_id, 1u);
  EXPECT_EQ(got[0].header.status, static_cast<uint32_t>(ZT_INFER_MODEL_NOT_FOUND));
  EXPECT_EQ(got[1].header.resp_id, 2u);
  EXPECT_EQ(got[1].header.status, static_cast<uint32_t>(ZT_INFER_INVALID_INPUT));
  EXPECT_EQ(got[2].header.resp_id, 4u);
  EXPECT_EQ(got[2].header.status, static_cast<uint32_t>(ZT_INFER_INVALID_INPUT));
  for (const auto& r : got) {
    EXPECT_EQ(r.header.resp_type, r.header.resp_id == 4 ? PROXY_REQ_INFER_SFD : PROXY_REQ_INFER_SHM);
    EXPECT_EQ(r.header.echo_tag, 0xff);
    EXPECT_EQ(r.header.payload_size, 0u);
  }
  EXPECT_TRUE(probe.all_writers_closed()) << "the refused request's descriptor is still open";

  ASSERT_EQ(c.client->delivered.size(), 1u) << "only the well-formed request reaches the client";
  auto& served = c.client->delivered[0];
  EXPECT_EQ(served.request->req_id, 3u);
  // Two of the three entries serve as the model's inputs, and the remaining 3 - 2 = 1 is an
  // output.
  EXPECT_EQ(served.payload->get_input_fd_attributes()->size(), 2u);
  EXPECT_EQ(served.payload->get_output_fd_attributes()->size(), 1u);
  // Refused requests 1 and 2 also name buffer 1, so a pin they left behind would raise its count
  // above 1.
  EXPECT_EQ(c.client->pins, (std::map<uint32_t, int>{{1, 1}, {2, 1}, {3, 1}})) << "refused requests pin nothing";
  EXPECT_EQ(c.client->disconnects, 0);
}

}  // namespace
}  // namespace tgtest
