// Inferences from raw buffers, shared memory and passed descriptors, the LLM
// requests, the waits, outputs by layer name and release, against the fake proxy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "ApiModelSupport.hpp"

namespace zel::api_test {
namespace {

// Follows inferences from submission to release. A test opens a session, loads a small model,
// scripts the proxy's answer, submits input and output blobs, waits, and then checks the caller's
// buffers, the request record and the frame the proxy saw. Input and output travel as raw bytes,
// as references to registered shared memory or as passed descriptors, each with its own request
// type. Some tests leave the request unanswered or answer it by hand, to control whether
// completion, release or a lost connection comes first. Requests that were handed out are freed at
// the end.
TEST(ApiInferTest, SyncInferenceFillsTheCallersOutputsAndTheRecord) {
  ApiProxy proxy;
  ApiSession session(proxy);
  LoadedModel loaded(proxy, session, small_model());
  ASSERT_EQ(loaded.status(), ZT_SUCCESS);
  answer_infers(proxy, PROXY_REQ_INFER, kOutBytes);
  Buffers b;
  b.in.size = kInputBytes + 1;  // larger than the model's: the model size is sent
  zt_infer_request* request = nullptr;
  ASSERT_EQ(zt_infer_sync(session.get(), loaded.endpoint(), loaded.get(), &b.in, &b.out, -1, 0, &request),
            ZT_SUCCESS);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->status, ZT_INFERENCE_STATUS_COMPLETED);
  EXPECT_EQ(b.output, std::vector<uint8_t>(kOutBytes, 0x5a));
  ASSERT_NE(request->stats, nullptr);
  EXPECT_EQ(request->stats->hw_cycles, 1000u);
  EXPECT_FLOAT_EQ(request->stats->hw_time_us, 2.0f);
  EXPECT_EQ(request->llm_info, nullptr);
  zt_endpoint* list = nullptr;
  int count = 0;
  ASSERT_EQ(zt_endpoint_get_list(session.get(), &list, &count), ZT_SUCCESS);
  // Compared by address: the record points into the session's own endpoint table, not at a copy.
  EXPECT_EQ(request->done_endpoint, &list[1]);

  auto frames = proxy.frames(PROXY_REQ_INFER);
  ASSERT_EQ(frames.size(), 1u);
  // Exactly the model's input size arrived, without the extra byte the blob announced.
  EXPECT_EQ(frames[0].payload, std::vector<uint8_t>(kInputBytes, 0x11));
  EXPECT_EQ(field(frames[0].header.payload_size), kInputBytes);
  EXPECT_EQ(field(frames[0].header.args.model.model_id), kModelId);
  EXPECT_EQ(field(frames[0].header.ep_id), 1u);
  uint64_t id = 0;
  ASSERT_EQ(zt_infer_get_req_id(request, &id), ZT_SUCCESS);
  // The id given to the caller is the one in the request header, so the two can be matched.
  EXPECT_EQ(id, field(frames[0].header.req_id));

  // Collected already: a second wait reports it again, unchanged.
  zt_infer_request* done = nullptr;
  // A timeout of 0 is enough, because there is nothing left to wait for.
  const zt_status_info again = zt_infer_wait_for_completion_s(session.get(), &request, 1, 0, &done);
  EXPECT_EQ(again.status, ZT_SUCCESS);
  EXPECT_EQ(again.category, 1u);
  EXPECT_EQ(done, request);
  EXPECT_EQ(zt_infer_free(request), ZT_SUCCESS);
}

TEST(ApiInferTest, SizeAndKindChecksRefuseBeforeSending) {
  ApiProxy proxy;
  ApiSession session(proxy);
  LoadedModel loaded(proxy, session, small_model());
  ASSERT_EQ(loaded.status(), ZT_SUCCESS);
  Buffers b;
  zt_infer_request* request = nullptr;
  // One byte less than the model's output needs.
  b.out.size = kOutBytes - 1;
  zt_status_info info = zt_infer_async_s(session.get(), loaded.endpoint(), loaded.get(), &b.in, &b.out, 0, &request);
  EXPECT_EQ(info.status, ZT_MODEL_INVALID_PARAMS);
  EXPECT_EQ(info.extended_code, 31u);
  b.out.size = kOutBytes;
  // Input and output must be of the same kind here; a raw input with a shared memory output is
  // refused.
  b.out.blob_type = ZT_BLOB_TYPE_SHM_DESCRIPTOR;
  info = zt_infer_async_s(session.get(), loaded.endpoint(), loaded.get(), &b.in, &b.out, 0, &request);
  EXPECT_EQ(info.status, ZT_OPERATION_NOT_SUPPORTED);
  EXPECT_EQ(info.extended_code, 26u);
  // Options with a network-model infer type have no request code: refused.
  b.out.blob_type = ZT_BLOB_TYPE_RAW_POINTER;
  zt_infer_options options{};
  options.infer_type = ZT_INFER_TYPE_ZEL2_CNN;
  EXPECT_EQ(zt_infer_async_with_options(session.get(), loaded.endpoint(), loaded.get(), &b.in, &b.out, &request,
                                        &options),
            ZT_OPERATION_NOT_SUPPORTED);
  // Version check and list requests plus one more, the model load, account for all the traffic, so
  // none of the three refused inferences was sent.
  EXPECT_EQ(proxy.total(), proxy.count(PROXY_REQ_CLIENT_VERSION_VALIDATE) + proxy.count(PROXY_REQ_EP_LIST) + 1);
  // Starts at 99, so the 0 below must have been written by the call.
  uint32_t inflight = 99;
  ASSERT_EQ(zt_infer_get_inflight_count(session.get(), &inflight), ZT_SUCCESS);
  EXPECT_EQ(inflight, 0u);
}

TEST(ApiInferTest, AsyncInferencesAreCollectedOneByOneAndAll) {
  ApiProxy proxy;
  ApiSession session(proxy);
  LoadedModel loaded(proxy, session, small_model());
  ASSERT_EQ(loaded.status(), ZT_SUCCESS);
  answer_infers(proxy, PROXY_REQ_INFER, kOutBytes);
  constexpr int kCount = 8;
  std::vector<Buffers> buffers(kCount);
  std::vector<zt_infer_request*> requests(kCount, nullptr);
  for (int i = 0; i < kCount; ++i)
    ASSERT_EQ(zt_infer_async(session.get(), loaded.endpoint(), loaded.get(), &buffers[i].in, &buffers[i].out, 0,
                             &requests[i]),
              ZT_SUCCESS);
  uint32_t inflight = 0;
  ASSERT_EQ(zt_infer_get_inflight_count(session.get(), &inflight), ZT_SUCCESS);
  // All eight count although the proxy may have answered some by now, so an answered inference
  // that nobody collected still counts as in flight.
  EXPECT_EQ(inflight, static_cast<uint32_t>(kCount));

  // Any one of the session's inferences.
  zt_infer_request* first = nullptr;
  // A null array with count 0 means any inference of the session, not an empty set.
  ASSERT_EQ(zt_infer_wait_for_completion(session.get(), nullptr, 0, 10000, &first), ZT_SUCCESS);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->status, ZT_INFERENCE_STATUS_COMPLETED);

  std::vector<zt_infer_request*> done(kCount, nullptr);
  int done_count = 0;
  ASSERT_EQ(zt_infer_wait_for_all_completion(session.get(), requests.data(), kCount, 10000, done.data(), &done_count),
            ZT_SUCCESS);
  // The one collected by the single wait is in the array too and is counted again, giving 8 and
  // not 7.
  EXPECT_EQ(done_count, kCount);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(requests[i]->status, ZT_INFERENCE_STATUS_COMPLETED);
    EXPECT_EQ(buffers[i].output, std::vector<uint8_t>(kOutBytes, 0x5a));
  }
  // Everything completed already: success at once.
  ASSERT_EQ(zt_infer_wait_for_all_completion(session.get(), requests.data(), kCount, 0, done.data(), &done_count),
            ZT_SUCCESS);
  for (auto* request : requests) EXPECT_EQ(zt_infer_free(request), ZT_SUCCESS);
  ASSERT_EQ(zt_infer_get_inflight_count(session.get(), &inflight), ZT_SUCCESS);
  EXPECT_EQ(inflight, 0u);
}

TEST(ApiInferTest, UnansweredInferencesTimeOutAndStayCollectable) {
  ApiProxy proxy;
  ApiSession session(proxy);
  LoadedModel loaded(proxy, session, small_model());
  ASSERT_EQ(loaded.status(), ZT_SUCCESS);
  // No reply is registered for inference requests in this test, so the request stays pending until
  // the test answers it by hand.
  Buffers b;
  zt_infer_request* request = nullptr;
  ASSERT_EQ(zt_infer_async(session.get(), loaded.endpoint(), loaded.get(), &b.in, &b.out, 0, &request), ZT_SUCCESS);
  // A marker value: a wait that times out must not touch the output pointer.
  zt_infer_request* done = reinterpret_cast<zt_infer_request*>(0x1);
  // With a timeout of 0 the call just polls.
  EXPECT_EQ(zt_infer_wait_for_completion_s(session.get(), &request, 1, 0, &done).status, ZT_REQUEST_TIMEDOUT);
  EXPECT_EQ(done, reinterpret_cast<zt_infer_request*>(0x1));
  int done_count = 0;
  zt_infer_request* all[1] = {nullptr};
  EXPECT_EQ(zt_infer_wait_for_all_completion(session.get(), &request, 1, 20, all, &done_count), ZT_REQUEST_TIMEDOUT);
  EXPECT_EQ(done_count, 0);
  // Outputs cannot be fetched yet and stay untouched.
  zt_blob* blobs = nullptr;
  int count = 0;
  EXPECT_EQ(zt_fetch_outputs_by_layer_name(request, "x", &blobs, &count), ZT_INFER_REQUEST_INVALID_HANDLE);
  EXPECT_EQ(b.output, std::vector<uint8_t>(kOutBytes, 0));

  // Answered late: a later wait still collects it.
  ASSERT_TRUE(proxy.wait_for(PROXY_REQ_INFER, 1));
  // An answer is the output bytes followed by a statistics tail.
  auto tail = stats_tail(0, 1);
  std::vector<uint8_t> payload(kOutBytes, 0x33);
  payload.insert(payload.end(), tail.begin(), tail.end());
  auto frames = proxy.frames(PROXY_REQ_INFER);
  // Built from the recorded request header, so the answer belongs to this request.
  proxy_resp response = FakeProxy::response_for(frames[0].header, ZT_SUCCESS, payload.size());
  ASSERT_TRUE(proxy.fake().connection(0)->send_response(response, payload.data(), payload.size()));
  EXPECT_EQ(zt_infer_wait_for_completion(session.get(), &request, 1, 10000, &done), ZT_SUCCESS);
  EXPECT_EQ(b.output, std::vector<uint8_t>(kOutBytes, 0x33));
  EXPECT_EQ(zt_infer_free(request), ZT_SUCCESS);
}

TEST(ApiInferTest, LostConnectionFailsTheInferenceInsteadOfCompletingIt) {
  // Both kinds of wait run against a connection that drops under them, each with a new proxy and
  // session.
  for (bool wait_all : {false, true}) {
    SCOPED_TRACE(wait_all ? "wait for all" : "wait for one");
    ApiProxy proxy;
    ApiSession session(proxy);
    LoadedModel loaded(proxy, session, small_model());
    ASSERT_EQ(loaded.status(), ZT_SUCCESS);
    Buffers b;
    zt_infer_request* request = nullptr;
    ASSERT_EQ(zt_infer_async(session.get(), loaded.endpoint(), loaded.get(), &b.in, &b.out, 0, &request),
              ZT_SUCCESS);
    // Makes sure the inference has reached the proxy before the connection is cut.
    ASSERT_TRUE(proxy.wait_for(PROXY_REQ_INFER, 1));
    // Held here so the session stays known while its connection ends.
    zt_status_code result = ZT_SUCCESS;
    std::thread waiter([&] {
      zt_infer_request* done[1] = {nullptr};
      int done_count = 0;
      result = wait_all ? zt_infer_wait_for_all_completion(session.get(), &request, 1, 10000, done, &done_count)
                        : zt_infer_wait_for_completion(session.get(), &request, 1, 10000, done);
    });
    // Gives the waiter time to enter its wait. If it is slower than that, the wait may find the
    // session already gone, which is accepted below.
    std::this_thread::sleep_for(20ms);
    proxy.fake().close_connections();
    // result is written by the waiter thread and may be read only after the join.
    waiter.join();
    if (result == ZT_SESSION_INVALID_HANDLE) continue;  // the session left the registry first
    if (!wait_all) {
      EXPECT_EQ(result, ZT_CONNECTION_ERROR);
    }
    // Whichever wait was used, the record must say failed and hold no statistics.
    EXPECT_EQ(request->status, ZT_INFERENCE_STATUS_FAILED);
    EXPECT_EQ(request->stats, nullptr);
    zt_infer_free(request);
  }
}

TEST(ApiInferTest, FreeingAnInferenceInFlightIsSafe) {
  ApiProxy proxy;
  ApiSession session(proxy);
  LoadedModel loaded(proxy, session, small_model());
  ASSERT_EQ(loaded.status(), ZT_SUCCESS);
  // Kept on the heap so that the buffers can be destroyed before the answer arrives.
  auto b = std::make_unique<Buffers>();
  zt_infer_request* request = nullptr;
  ASSERT_EQ(zt_infer_async(session.get(), loaded.endpoint(), loaded.get(), &b->in, &b->out, 0, &request),
            ZT_SUCCESS);
  // Without this the request might be freed before it was sent, which is a different case.
  ASSERT_TRUE(proxy.wait_for(PROXY_REQ_INFER, 1));
  EXPECT_EQ(zt_infer_free(request), ZT_SUCCESS);
  b.reset();  // the caller's buffers are gone
  // A late answer lands nowhere; the session stays usable.
  auto frames = proxy.frames(PROXY_REQ_INFER);
  // The late answer has the full expected size, so its length gives no reason to drop it; only the
  // release does.
  std::vector<uint8_t> payload(kOutBytes + kTail, 0x44);
  proxy_resp response = FakeProxy::response_for(frames[0].header, ZT_SUCCESS, payload.size());
  ASSERT_TRUE(proxy.fake().connection(0)->send_response(response, payload.data(), payload.size()));
  // Registered only now, so the first inference stayed unanswered while later ones are answered
  // normally.
  answer_infers(proxy, PROXY_REQ_INFER, kOutBytes);
  Buffers fresh;
  ASSERT_EQ(zt_infer_sync(session.get(), loaded.endpoint(), loaded.get(), &fresh.in, &fresh.out, 10000, 0, &request),
            ZT_SUCCESS);
  // The late answer held 0x44 and this one holds 0x5a, so a mix-up of the two would show.
  EXPECT_EQ(fresh.output, std::vector<uint8_t>(kOutBytes, 0x5a));
  zt_infer_free(request);
}

TEST(ApiInferTest, FreeingAnInferenceStillBeingSentLeavesTheCallersInputAlone) {
  ApiProxy proxy;
  ApiSession session(proxy);
  mf::Zel2Model description = small_model();
  // 1024 x 1024 x 3 bytes come to 3,145,728, which keeps a write blocked while the proxy is not
  // reading.
  description.inputs[0].width = 1024;  // 3 MiB: far more than the socket holds
  description.inputs[0].height = 1024;
  const size_t input_bytes = size_t{1024} * 1024 * 3;
  LoadedModel loaded(proxy, session, description);
  ASSERT_EQ(loaded.status(), ZT_SUCCESS);
  // The proxy stops reading for a while after the first inference, so the
  // second one's write is still going on when it is released.
  std::atomic<int> seen{0};
  // Replies run on the reading thread, so sleeping in one stops the reading. fetch_add returns 0
  // for the first request only, so just that one sleeps, and neither request is answered.
  proxy.answer(PROXY_REQ_INFER, [&seen](FakeConnection&, const FakeFrame&) {
    if (seen.fetch_add(1) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  std::vector<uint8_t> first_input(input_bytes, 0x11), output(kOutBytes);
  zt_blob first_in{first_input.data(), 0, input_bytes, ZT_BLOB_TYPE_RAW_POINTER};
  zt_blob out{output.data(), 0, kOutBytes, ZT_BLOB_TYPE_RAW_POINTER};
  zt_infer_request* first = nullptr;
  ASSERT_EQ(zt_infer_async(session.get(), loaded.endpoint(), loaded.get(), &first_in, &out, 0, &first), ZT_SUCCESS);
  // The frame is recorded before its reply runs, so the proxy is in or about to enter its 300 ms
  // sleep when this returns.
  ASSERT_TRUE(proxy.wait_for(PROXY_REQ_INFER, 1));

  auto input = std::make_unique<std::vector<uint8_t>>(input_bytes, 0x33);
  zt_blob in{input->data(), 0, input_bytes, ZT_BLOB_TYPE_RAW_POINTER};
  zt_infer_request* second = nullptr;
  ASSERT_EQ(zt_infer_async(session.get(), loaded.endpoint(), loaded.get(), &in, &out, 0, &second), ZT_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the write start
  EXPECT_EQ(zt_infer_free(second), ZT_SUCCESS);
  // Released: the library must no longer read these bytes.
  std::fill(input->begin(), input->end(), 0x44);
  input.reset();

  ASSERT_TRUE(proxy.wait_for(PROXY_REQ_INFER, 2));
  auto frames = proxy.frames(PROXY_REQ_INFER);
  ASSERT_EQ(frames.size(), 2u);
  // The frame keeps its full length even when its inference was released, because a shortened one
  // would put the stream out of step.
  ASSERT_EQ(frames[1].payload.size(), input_bytes);
  // Either the caller's bytes, sent whole before the release returned, or the
  // library's zeroed scratch when the write had not begun; never a mixture.
  const uint8_t first_byte = frames[1].payload[0];
  EXPECT_TRUE(first_byte == 0x33 || first_byte == 0) << int{first_byte};
  // Every byte must equal the first, which is what rules out a mixture.
  EXPECT_EQ(std::count(frames[1].payload.begin(), frames[1].payload.end(), first_byte), static_cast<long>(input_bytes));
  zt_infer_free(first);
}

// Owns an anonymous in-memory file and closes it at the end of scope. fd() lends the descriptor,
// while release() hands it over for someone else to close. A failed creation or resize leaves -1.
class Memfd {
 public:
  explicit Memfd(size_t size) : fd_(::memfd_create("zel-infer-test", MFD_CLOEXEC)) {
    // A new memfd has length 0 and needs its size set before it can back a buffer.
    if (fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Memfd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  int release() {
    const int fd = fd_;
    // Cleared so that the destructor does not close a descriptor that now belongs to someone else.
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

TEST(ApiInferTest, SharedMemoryInferenceSendsTheBufferTable) {
  ApiProxy proxy;
  ApiSession session(proxy);
  LoadedModel loaded(proxy, session, small_model());
  ASSERT_EQ(loaded.status(), ZT_SUCCESS);
  // The proxy assigns 42 at registration; the buffer table below must refer to the memory by this
  // id.
  proxy.answer_with(PROXY_REQ_CLIENT_REGSHM, ZT_SUCCESS, {}, [](proxy_resp& r) { r.args.shm.buf_id = 42; });
  proxy.answer_status(PROXY_REQ_CLIENT_UNREGSHM, ZT_SUCCESS);
  Memfd memfd(8192);
  ASSERT_GE(memfd.fd(), 0);
  zt_shm_descriptor* shm = nullptr;
  ASSERT_EQ(zt_shmfd_register(session.get(), memfd.fd(), 8192, 0, 0, &shm), ZT_SUCCESS);
  // The answer carries no output bytes, because the results belong in the shared memory.
  answer_infers(proxy, PROXY_REQ_INFER_SHM, 0);
  // Input and output share one region of 8192 bytes, the input from offset 0 and the output from
  // 4096.
  zt_blob in{shm, 0, kInputBytes, ZT_BLOB_TYPE_SHM_DESCRIPTOR};
  zt_blob out{shm, 4096, kOutBytes, ZT_BLOB_TYPE_SHM_DESCRIPTOR};
  zt_infer_request* request = nullptr;
  ASSERT_EQ(zt_infer_sync(session.get(), loaded.endpoint(), loaded.get(), &in, &out, 10000, 0, &request), ZT_SUCCESS);
  EXPECT_EQ(request->status, ZT_INFERENCE_STATUS_COMPLETED);
  auto frames = proxy.frames(PROXY_REQ_INFER_SHM);
  ASSERT_EQ(frames.size(), 1u);
  // Three 32-bit values per blob, buffer id, offset and size, with the input first: six values, 24
  // bytes.
  const uint32_t expected[6] = {42, 0, kInputBytes, 42, 4096, kOutBytes};
  ASSERT_EQ(frames[0].payload.size(), sizeof expected);
  EXPECT_EQ(std::memcmp(frames[0].payload.data(), expected, sizeof expected), 0);
  EXPECT_EQ(field(frames[0].header.payload_size), sizeof expected);
  zt_infer_free(request);

  // An offset the table's 32-bit field cannot carry is refused, not cut short.
  zt_blob far_out{shm, uint64_t{1} << 32, kOutBytes, ZT_BLOB_TYPE_SHM_DESCRIPTOR};
  request = nullptr;
  EXPECT_EQ(zt_infer_async(session.get(), loaded.endpoint(), loaded.get(), &in, &far_out, 0, &request),
            ZT_INVALID_HOST_PTR);
  EXPECT_EQ(request, nullptr);
  // Still the single request from before, so the refused one was never sent.
  EXPECT_EQ(proxy.count(PROXY_REQ_INFER_SHM), 1u);
  zt_shmfd_unregister(shm);
}

TEST(ApiInferTest, DescriptorInferencePassesEveryTensorAndFreeClosesTheInputs) {
  ApiProxy proxy;
  ApiSession session(proxy);
  LoadedModel loaded(proxy, session, small_model(2));
  ASSERT_EQ(loaded.status(), ZT_SUCCESS);
  answer_infers(proxy, PROXY_REQ_INFER_SFD, 0);
  Memfd in0(4096), in1(4096), out0(4096);
  // The inputs are released because freeing the request closes them, and Memfd must not close them
  // again. The output is only lent and stays with its Memfd.
  const int fds[3] = {in0.release(), in1.release(), out0.fd()};
  std::string texts[3];
  // A descriptor blob carries its number as decimal text, so the strings must stay alive and
  // unchanged while the blobs point into them.
  for (int i = 0; i < 3; ++i) texts[i] = std::to_string(fds[i]);
  zt_blob in[2] = {{texts[0].data(), 0, kInputBytes, ZT_BLOB_TYPE_FD}, {texts[1].data(), 64, kInputBytes, ZT_BLOB_TYPE_FD}};
  zt_blob out{texts[2].data(), 0, kOutBytes, ZT_BLOB_TYPE_FD};
  zt_infer_request* request = nullptr;
  ASSERT_EQ(zt_infer_sync(session.get(), loaded.endpoint(), loaded.get(), in, &out, 10000, 0, &request), ZT_SUCCESS);
  auto frames = proxy.frames(PROXY_REQ_INFER_SFD);
  ASSERT_EQ(frames.size(), 1u);
  // Two inputs and one output travel with the request.
  EXPECT_EQ(field(frames[0].header.fd_count), 3u);
  EXPECT_EQ(field(frames[0].header.payload_size), 16u);
  EXPECT_EQ(frames[0].fd_inodes.size(), 3u);
  EXPECT_EQ(zt_infer_free(request), ZT_SUCCESS);
  // fcntl returns -1 for a closed descriptor: both inputs are closed by the free, while the output
  // remains open.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
  EXPECT_NE(::fcntl(fds[2], F_GETFD), -1);
}

TEST(ApiInferTest, OutputsAreFetchedBySourceLayerName) {
  ApiProxy proxy;
  ApiSession session(proxy);
  // The first and third outputs share a layer name, so a lookup can match more than one.
  LoadedModel loaded(proxy, session, small_model(1, {"head", "tail", "head"}));
  ASSERT_EQ(loaded.status(), ZT_SUCCESS);
  answer_infers(proxy, PROXY_REQ_INFER, 3 * kOutBytes);
  Buffers b;
  std::vector<uint8_t> o1(kOutBytes), o2(kOutBytes);
  // Three separate buffers, one per output in model order, which lets the lookups below be checked
  // by address.
  zt_blob outs[3] = {b.out, {o1.data(), 0, kOutBytes, ZT_BLOB_TYPE_RAW_POINTER},
                     {o2.data(), 0, kOutBytes, ZT_BLOB_TYPE_RAW_POINTER}};
  zt_infer_request* request = nullptr;
  ASSERT_EQ(zt_infer_sync(session.get(), loaded.endpoint(), loaded.get(), &b.in, outs, 10000, 0, &request),
            ZT_SUCCESS);
  zt_blob* blobs = nullptr;
  int count = 0;
  ASSERT_EQ(zt_fetch_outputs_by_layer_name(request, "head", &blobs, &count), ZT_SUCCESS);
  ASSERT_EQ(count, 2);
  // Matches come back in output order, here index 0 and 2, and point at the caller's own buffers.
  EXPECT_EQ(blobs[0].data, outs[0].data);
  EXPECT_EQ(blobs[1].data, outs[2].data);
  // blobs is overwritten without freeing the first array, since both arrays go with the request.
  EXPECT_EQ(zt_fetch_outputs_by_layer_name(request, "tail", &blobs, &count), ZT_SUCCESS);
  EXPECT_EQ(count, 1);
  // An unknown name is an error, not an empty result.
  EXPECT_EQ(zt_fetch_outputs_by_layer_name(request, "none", &blobs, &count), ZT_INFER_INVALID_INPUT);
  EXPECT_EQ(zt_infer_free(request), ZT_SUCCESS);  // and the two arrays
}

// One request to build and what should come of it. code is the request type expected on the wire,
// or 0 when the library must refuse the inference; infer_type_field is the value expected in the
// header.
struct LlmCase {
  const char* label;
  ZT_INFER_TYPE type;
  bool shm;
  uint32_t valid, followup;
  uint16_t code;
  uint32_t infer_type_field;
};

class ApiLlmInferTest : public ::testing::TestWithParam<LlmCase> {};

TEST_P(ApiLlmInferTest, BuildsTheLlmRequest) {
  const LlmCase& c = GetParam();
  ApiProxy proxy;
  answer_loads(proxy);
  ApiSession session(proxy);
  zel::testing::TempDir dir;
  const auto path = dir / "llm.bin";
  mf::write_model_file(path, mf::llm_model_file(mf::llm_v2_header()));
  zt_endpoint* list = nullptr;
  int count = 0;
  ASSERT_EQ(zt_endpoint_get_list(session.get(), &list, &count), ZT_SUCCESS);
  zt_model_options load{};
  load.name = "llm";
  load.model_type = ZT_MODEL_TYPE_ZEL2_LLM_DYN_V2;
  zt_model* model = nullptr;
  ASSERT_EQ(zt_model_load_from_file_with_options(session.get(), &list[0], path.c_str(), &model, &load), ZT_SUCCESS);
  ASSERT_EQ(model->model_type, ZT_MODEL_TYPE_ZEL2_LLM_DYN_V2);
  ASSERT_EQ(model->num_inputs, 1) << "fixture LLM models have one input and one output";

  zt_shm_descriptor* shm = nullptr;
  // Created for every case but registered only for the shared memory ones.
  Memfd memfd(8192);
  if (c.shm) {
    proxy.answer_with(PROXY_REQ_CLIENT_REGSHM, ZT_SUCCESS, {}, [](proxy_resp& r) { r.args.shm.buf_id = 9; });
    ASSERT_EQ(zt_shmfd_register(session.get(), memfd.fd(), 8192, 0, 0, &shm), ZT_SUCCESS);
  }
  // The raw form returns 8 output bytes, the shared memory form none. The final 5 is the value
  // expected in llm_info below.
  answer_infers(proxy, c.code, c.shm ? 0 : 8, 5);
  std::vector<uint8_t> input(12, 1), output(8, 0);
  // Each case describes the same 12 input bytes and 8 output bytes, in raw or in shared memory.
  zt_blob in = c.shm ? zt_blob{shm, 0, 12, ZT_BLOB_TYPE_SHM_DESCRIPTOR}
                     : zt_blob{input.data(), 0, 12, ZT_BLOB_TYPE_RAW_POINTER};
  zt_blob out = c.shm ? zt_blob{shm, 100, 8, ZT_BLOB_TYPE_SHM_DESCRIPTOR}
                      : zt_blob{output.data(), 0, 8, ZT_BLOB_TYPE_RAW_POINTER};
  zt_infer_options options{};
  options.infer_type = c.type;
  options.active_tokens = 3;
  options.valid_tokens = c.valid;
  options.followup_tokens = c.followup;
  zt_infer_request* request = nullptr;
  const zt_status_code status =
      zt_infer_sync_with_options(session.get(), &list[0], model, &in, &out, 10000, &request, &options);
  if (c.code == 0) {
    // Both forms refuse too many follow-up tokens, but with different codes, and neither hands out
    // a request.
    EXPECT_EQ(status, c.shm ? ZT_INFER_FAILURE : ZT_MODEL_INVALID_PARAMS);
    EXPECT_EQ(request, nullptr);
  } else {
    ASSERT_EQ(status, ZT_SUCCESS);
    auto frames = proxy.frames(c.code);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(field(frames[0].header.args.model.llm_infer_type), c.infer_type_field);
    EXPECT_EQ(field(frames[0].header.args.model.active_tokens), 3u);
    EXPECT_EQ(field(frames[0].header.args.model.valid_tokens), c.valid);
    EXPECT_EQ(field(frames[0].header.args.model.followup_tokens),
              c.type == ZT_INFER_TYPE_LLM_FOLLOWUP_PROMPT_PROCESSING ? c.followup : 0u);
    // Shared memory sends the table of six 32-bit values, 24 bytes; the raw form sends the 12
    // input bytes themselves.
    EXPECT_EQ(field(frames[0].header.payload_size), c.shm ? 24u : 12u);
    ASSERT_NE(request->llm_info, nullptr);
    EXPECT_EQ(*request->llm_info, 5);
    zt_infer_free(request);
  }
  if (shm != nullptr) {
    // Registered before unregistering, because a request type without a reply would go unanswered.
    proxy.answer_status(PROXY_REQ_CLIENT_UNREGSHM, ZT_SUCCESS);
    zt_shmfd_unregister(shm);
  }
  zt_model_free_parameters(model);
}

// The follow-up cases test the limit: 4 follow-up tokens with 4 valid ones pass, 5 with 4 are
// refused, and so are 2 with 1 in shared memory. The labels become test names, so they must be
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Codes, ApiLlmInferTest,
    ::testing::Values(LlmCase{"Prompt", ZT_INFER_TYPE_LLM_PROMPT_PROCESSING, false, 4, 0, 107, 0},
                      LlmCase{"Followup", ZT_INFER_TYPE_LLM_FOLLOWUP_PROMPT_PROCESSING, false, 4, 4, 108, 0},
                      LlmCase{"FollowupOver", ZT_INFER_TYPE_LLM_FOLLOWUP_PROMPT_PROCESSING, false, 4, 5, 0, 0},
                      LlmCase{"TokenGen", ZT_INFER_TYPE_LLM_TOKEN_GENERATION, false, 4, 0, 106, 2},
                      LlmCase{"TokenGenShm", ZT_INFER_TYPE_LLM_TOKEN_GENERATION, true, 4, 0, 109, 2},
                      LlmCase{"PromptShm", ZT_INFER_TYPE_LLM_PROMPT_PROCESSING, true, 4, 0, 110, 0},
                      LlmCase{"FollowupShm", ZT_INFER_TYPE_LLM_FOLLOWUP_PROMPT_PROCESSING, true, 4, 2, 111, 0},
                      LlmCase{"FollowupOverShm", ZT_INFER_TYPE_LLM_FOLLOWUP_PROMPT_PROCESSING, true, 1, 2, 0, 0}),
    [](const ::testing::TestParamInfo<LlmCase>& info) { return std::string(info.param.label); });

// The header's status is the answer: a failed inference whose status word
// says 0 fails with the header's code, and its record says so.
TEST(ApiInferTest, HeaderStatusOfAnInferenceIsJudgedBeforeTheWord) {
  ApiProxy proxy;
  ApiSession session(proxy);
  LoadedModel loaded(proxy, session, small_model());
  ASSERT_EQ(loaded.status(), ZT_SUCCESS);
  // Sends an answer that is complete except for its failing header, so the status alone has to
  // fail the inference.
  proxy.answer(PROXY_REQ_INFER, [](FakeConnection& connection, const FakeFrame& frame) {
    std::vector<uint8_t> payload(kOutBytes, 0x5a);
    auto tail = stats_tail(1, 1000);
    payload.insert(payload.end(), tail.begin(), tail.end());
    proxy_resp response = FakeProxy::response_for(frame.header, ZT_INFER_FAILURE, payload.size());
    // Set after response_for so that the word says success while the header says failure.
    response.status_word = 0;
    connection.send_response(response, payload.data(), payload.size());
  });
  Buffers b;
  zt_infer_request* request = nullptr;
  EXPECT_EQ(zt_infer_sync(session.get(), loaded.endpoint(), loaded.get(), &b.in, &b.out, 10000, 0, &request),
            ZT_INFER_FAILURE);
  // This inference was sent and then failed, so the caller still gets a request and has to free
  // it, unlike one refused before sending.
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->status, ZT_INFERENCE_STATUS_FAILED);
  EXPECT_EQ(zt_infer_free(request), ZT_SUCCESS);
}

// Descriptors cannot travel over TCP: the builder refuses the inference
// before anything is queued.
TEST(ApiInferTest, DescriptorInferenceOverTcpIsRefusedBeforeQueueing) {
  // Proxy and session must name the same transport, as each defaults to a Unix socket.
  ApiProxy proxy(FakeProxy::Transport::Tcp);
  ApiSession session(proxy, FakeProxy::Transport::Tcp);
  ASSERT_EQ(session.status(), ZT_SUCCESS);
  LoadedModel loaded(proxy, session, small_model());
  ASSERT_EQ(loaded.status(), ZT_SUCCESS);
  Memfd in0(4096), out0(4096);
  // The descriptors are only lent through fd(), so each Memfd closes its own at the end of the
  // test.
  std::string texts[2] = {std::to_string(in0.fd()), std::to_string(out0.fd())};
  zt_blob in{texts[0].data(), 0, kInputBytes, ZT_BLOB_TYPE_FD};
  zt_blob out{texts[1].data(), 0, kOutBytes, ZT_BLOB_TYPE_FD};
  zt_infer_request* request = nullptr;
  const zt_status_info info = zt_infer_async_s(session.get(), loaded.endpoint(), loaded.get(), &in, &out, 0, &request);
  EXPECT_EQ(info.status, ZT_INVALID_OPERATION);
  EXPECT_EQ(request, nullptr);
  uint32_t inflight = 99;
  ASSERT_EQ(zt_infer_get_inflight_count(session.get(), &inflight), ZT_SUCCESS);
  // A refused inference leaves nothing behind that could count as in flight.
  EXPECT_EQ(inflight, 0u);
  EXPECT_EQ(proxy.count(PROXY_REQ_INFER_SFD), 0u);
  // Both descriptors stay the caller's.
  EXPECT_NE(::fcntl(in0.fd(), F_GETFD), -1);
  // The refusal must not close what the caller passed in, although freeing a completed inference
  // would close its inputs.
  EXPECT_NE(::fcntl(out0.fd(), F_GETFD), -1);
}

}  // namespace
}  // namespace zel::api_test
