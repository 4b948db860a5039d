// The inference wrapper against a scripted proxy: pool and shared-memory
// placement, the refusals, fallbacks and the lines they print. The proxy
// records every frame, maps the registered shared memory and writes each
// output where the request placed it.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "ProxyAnswers.hpp"
#include "VisionTestSupport.hpp"
#include "zel_vision_inference.h"

namespace {

using namespace vision_test;
using zel::testing::FakeConnection;
using zel::testing::FakeFrame;
using zel::testing::FakeProxy;
using zel::testing::ScriptedProxy;

constexpr int32_t kWidth = 8, kHeight = 8;
// The value is 8 * 8 * 3 = 192 bytes. Several expected messages below spell out 192 and 191 as
// text, so a change of the dimensions has to be carried into those strings as well.
constexpr uint64_t kInputBytes = kWidth * kHeight * 3;
// Sent back in the answer to a registration and expected again in the first entry of shared-memory
// inferences, which shows that the wrapper passes on the id it was given.
constexpr uint32_t kBufId = 42;

// The statistics tail of an inference answer.
std::vector<uint8_t> stats_tail() {
  // Everything but three fields stays zero. They are copied in with memcpy because a byte vector
  // promises no alignment for wider types, and the 8-byte field at offset 36 is not on a multiple
  // of 8.
  std::vector<uint8_t> tail(160, 0);
  const uint64_t index = 1, cycles = 1000;
  const int32_t clock = 500;
  std::memcpy(tail.data() + 8, &index, 8);
  std::memcpy(tail.data() + 28, &clock, 4);
  std::memcpy(tail.data() + 36, &cycles, 8);
  return tail;
}

// Each output gets its own byte value, 0xa0 for output 0 and 0xa1 for output 1, so a test that
// reads one byte can tell a swapped or shifted output from the right one.
uint8_t fill_of(size_t output) { return static_cast<uint8_t>(0xa0 + output); }

// One (buffer id, offset, size) entry of a shared-memory inference.
struct Placement {
  // Request payloads are copied straight over this struct, so the order and width of the fields
  // are the wire layout: three 32-bit values, 12 bytes an entry, without padding.
  uint32_t buf_id, offset, size;
};

// Joins a scripted proxy, a model file and a temporary directory for one test. The constructor
// scripts a success for the requests a normal run makes, and a test then replaces single answers
// through the answer_ methods. The handlers capture this, so the object has to stay where it is
// while the proxy can still call them.
class VisionProxy {
 public:
  explicit VisionProxy(std::vector<int32_t> outputs, FakeProxy::Transport transport = FakeProxy::Transport::Unix)
      : proxy_(transport), outputs_(std::move(outputs)) {
    // Two endpoints are scripted, and the range messages in the endpoint test count on it: "2 >=
    // 2" is the index asked for against this number.
    proxy_.answer_endpoints({{0}, {1}});
    proxy_.answer_model_loads({ZT_SUCCESS});
    proxy_.answer_with(PROXY_REQ_MODEL_REMOVE, ZT_SUCCESS);
    proxy_.answer_with(PROXY_REQ_CLIENT_UNREGSHM, ZT_SUCCESS);
    answer_registration(ZT_SUCCESS);
    answer_inferences(ZT_SUCCESS);
    // The model file is built from the same output sizes that the inference handlers use, so the
    // sizes the wrapper reads from the model and the bytes the proxy produces agree.
    model_ = write_model(dir_ / "model.ztm", sized_model(kWidth, kHeight, outputs_)).string();
  }
  ~VisionProxy() {
    if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
  }

  // Scripts the answer to a registration. Only a success that came with a descriptor maps the
  // region; for another status the client gets just that status, and the inference handler later
  // finds no mapping to write to.
  void answer_registration(uint32_t status) {
    proxy_.answer(PROXY_REQ_CLIENT_REGSHM, [this, status](FakeConnection& connection, const FakeFrame& frame) {
      if (status == ZT_SUCCESS && !frame.fds.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        struct stat st {};
        // The mask drops the file type bits that st_mode also carries, so the value can be
        // compared directly with 0600.
        if (::fstat(frame.fds[0], &st) == 0) registered_mode_ = st.st_mode & 07777;
        // For this request the ep_id field of the header carries the length of the region. It
        // serves both as the length to map and as the bound for later writes.
        mapped_ = frame.header.ep_id;
        // MAP_SHARED makes the proxy's writes visible through the client's own mapping of the
        // file. The mapping also outlives the file's name, which matters because the name is
        // removed once the proxy holds the file.
        void* at = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_SHARED, frame.fds[0], 0);
        mapping_ = at == MAP_FAILED ? nullptr : static_cast<uint8_t*>(at);
      }
      proxy_resp response = FakeProxy::response_for(frame.header, status, 0);
      response.args.shm.buf_id = kBufId;
      connection.send_response(response);
    });
  }

  // Scripts both kinds of inference with one status, so a test can change the outcome without
  // knowing the mode. It can be called again while a handle is open: the failing-wait test
  // switches to a failure and back between runs.
  void answer_inferences(uint32_t status) {
    proxy_.answer(PROXY_REQ_INFER, [this, status](FakeConnection& connection, const FakeFrame& frame) {
      std::vector<uint8_t> payload;
      // A pool answer carries the outputs back to back in model order, then the statistics.
      // Outputs of 16 and 32 bytes give 48 bytes of data plus 160 of tail, 208 in all. A failure
      // carries neither.
      if (status == ZT_SUCCESS)
        for (size_t i = 0; i < outputs_.size(); ++i) payload.insert(payload.end(), outputs_[i], fill_of(i));
      const auto tail = stats_tail();
      if (status == ZT_SUCCESS) payload.insert(payload.end(), tail.begin(), tail.end());
      respond(connection, frame, status, payload);
    });
    proxy_.answer(PROXY_REQ_INFER_SHM, [this, status](FakeConnection& connection, const FakeFrame& frame) {
      const auto entries = placements(frame.payload);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Entry 0 is the input, so output i - 1 belongs to entry i. The sum is taken in 64 bits so
        // that a large 32-bit offset and size cannot wrap round below the limit. An entry outside
        // the region is left unwritten, and the byte checks in the tests then fail instead of the
        // proxy crashing.
        for (size_t i = 1; i < entries.size() && status == ZT_SUCCESS; ++i)
          if (mapping_ != nullptr && uint64_t{entries[i].offset} + entries[i].size <= mapped_)
            std::memset(mapping_ + entries[i].offset, fill_of(i - 1), entries[i].size);
      }
      // The answer goes out after the outputs are written, because the client may read them as
      // soon as it arrives. Only the statistics travel here; the output bytes are already in the
      // region.
      respond(connection, frame, status, status == ZT_SUCCESS ? stats_tail() : std::vector<uint8_t>{});
    });
  }

  static std::vector<Placement> placements(const std::vector<uint8_t>& payload) {
    // The division drops an incomplete entry at the end: 36 bytes give 3 entries, and so do 40. An
    // empty payload gives an empty list and skips the copy, whose pointers could be null.
    std::vector<Placement> entries(payload.size() / sizeof(Placement));
    if (!entries.empty()) std::memcpy(entries.data(), payload.data(), entries.size() * sizeof(Placement));
    return entries;
  }

  // The placements of every shared-memory inference the proxy received.
  std::vector<std::vector<Placement>> shm_requests() {
    std::vector<std::vector<Placement>> all;
    for (const auto& frame : proxy_.frames(PROXY_REQ_INFER_SHM)) all.push_back(placements(frame.payload));
    return all;
  }

  // The config takes its strings as plain C pointers, so the address is kept in a member instead
  // of a temporary. Use the config only while this object lives.
  zel_inference_config config() { return config_for(address_ = proxy_.address(), model_); }
  ScriptedProxy& scripted() { return proxy_; }
  // Counts both kinds of request, so the same check holds in pool and shared-memory mode. A
  // refused submission shows up as a count that did not grow.
  size_t infers() { return proxy_.count(PROXY_REQ_INFER) + proxy_.count(PROXY_REQ_INFER_SHM); }
  std::filesystem::path shm_path() const { return dir_ / "region.shm"; }
  // The permission bits of the file whose descriptor was registered.
  mode_t registered_mode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return registered_mode_;
  }
  const std::string& model_path() const { return model_; }
  std::string shm_path_text() { return shm_text_ = shm_path().string(); }

 private:
  // Both inference handlers end here. The announced length is taken from the payload itself, so it
  // matches the bytes that follow, and the status is put in status_word as well as passed to
  // response_for.
  void respond(FakeConnection& connection, const FakeFrame& frame, uint32_t status,
               const std::vector<uint8_t>& payload) {
    proxy_resp response = FakeProxy::response_for(frame.header, status, payload.size());
    response.status_word = status;
    response.args.infer.ep_id = 1;
    connection.send_response(response, payload.data(), payload.size());
  }

  // Declared first and therefore destroyed last: the model file and the shared memory path lie in
  // this directory, and the proxy is gone before it is.
  zel::testing::TempDir dir_;
  ScriptedProxy proxy_;
  std::vector<int32_t> outputs_;
  std::string model_, address_, shm_text_;
  // Held by the handlers and registered_mode() while they use the mapping, its length or the mode,
  // since the handlers run while a test waits inside the library.
  std::mutex mutex_;
  uint8_t* mapping_ = nullptr;
  size_t mapped_ = 0;
  mode_t registered_mode_ = 0;
};

// A handle released at the end of the scope.
struct Handle {
  // Declare a Handle after its VisionProxy, so that it is destroyed first and cleanup still finds
  // a proxy to answer the model's removal. A null handle is accepted, which covers a failed init
  // and a test that has already cleaned up and reset h.
  ~Handle() { zel_inference_cleanup(h); }
  zel_inference_handle* h = nullptr;
};

// The buffer only points into the vector, so the vector must neither be resized nor go away while
// a request uses it.
zel_buffer input_of(std::vector<uint8_t>& bytes) { return zel_buffer{bytes.data(), bytes.size(), 0, 0, 0, 0, 0}; }

TEST(InferenceInit, PoolSizeBelowOneGivesFourSetsAndAFifthAsyncSubmitsNothing) {
  // Zero and a negative number stand for the two ways of being below one; both must lead to the
  // same default of 4.
  for (int32_t pool_size : {0, -3}) {
    VisionProxy proxy({16});
    auto config = proxy.config();
    config.pool_size = pool_size;
    Handle handle;
    StdCapture capture;
    ASSERT_EQ(zel_inference_init(&config, &handle.h), ZEL_SUCCESS);
    std::vector<uint8_t> in(kInputBytes, 1);
    const zel_buffer input = input_of(in);
    zel_inference_request* requests[5] = {};
    for (int i = 0; i < 4; ++i) ASSERT_EQ(zel_inference_async(handle.h, &input, &requests[i]), ZEL_SUCCESS) << i;
    EXPECT_EQ(zel_inference_async(handle.h, &input, &requests[4]), ZEL_ERROR_NO_MEMORY);
    EXPECT_EQ(requests[4], nullptr);
    for (int i = 0; i < 4; ++i) {
      // The record comes in with no data pointer and with the size the caller allows for. Here 16
      // is exactly the output's size, the smallest value that is accepted.
      zel_buffer out{nullptr, 16, 0, 0, 0, 0, 0};
      EXPECT_EQ(zel_inference_wait(handle.h, requests[i], &out, 1), ZEL_SUCCESS);
    }
    // All four answered: the refused one never reached the proxy.
    EXPECT_EQ(proxy.infers(), 4u) << pool_size;
    // Free again: the next submission goes through.
    EXPECT_EQ(zel_inference_async(handle.h, &input, &requests[4]), ZEL_SUCCESS);
    zel_buffer out{nullptr, 16, 0, 0, 0, 0, 0};
    EXPECT_EQ(zel_inference_wait(handle.h, requests[4], &out, 1), ZEL_SUCCESS);
    capture.restore();
    EXPECT_TRUE(has(capture.out(), "I:ZTAPP: Inference init: buffer pool created (4 entries)\n"));
    EXPECT_TRUE(has(capture.out(), "I:ZTAPP: Inference init: 1 inputs, 1 outputs, shm=0, thread_safe=0\n"));
    EXPECT_TRUE(has(capture.err(), "E:ZTAPP: Inference async: buffer pool exhausted\n"));
  }
}

TEST(InferenceInit, EndpointChoiceAndItsFailures) {
  // A group other than 0 decides alone, which is why index 99 passes with group 1, while group 3
  // fails with the client's status. Without a group the index must be 0 or 1. A negative index is
  // refused with the same wording as one that is too large, hence the odd-looking "-1 >= 2".
  struct Case {
    int32_t index;
    uint32_t group;
    int result;
    const char* line;  // on standard error, or null
  } cases[] = {
      {2, 0, ZEL_ERROR_INVALID_PARAMS, "E:ZTAPP: Inference init: endpoint index out of range (2 >= 2)\n"},
      {-1, 0, ZEL_ERROR_INVALID_PARAMS, "E:ZTAPP: Inference init: endpoint index out of range (-1 >= 2)\n"},
      {1, 0, ZEL_SUCCESS, nullptr},
      {99, 1, ZEL_SUCCESS, nullptr},  // a group: the index is not looked at
      {0, 3, ZEL_ERROR_CLIENT, "E:ZTAPP: Inference init: failed to get endpoint group (status=233)\n"},
  };
  for (const auto& c : cases) {
    VisionProxy proxy({16});
    auto config = proxy.config();
    config.endpoint_index = c.index;
    config.endpoint_group = c.group;
    Handle handle;
    StdCapture capture;
    EXPECT_EQ(zel_inference_init(&config, &handle.h), c.result) << c.index << " " << c.group;
    capture.restore();
    if (c.line != nullptr) {
      EXPECT_TRUE(has(capture.err(), c.line)) << capture.err();
      EXPECT_EQ(handle.h, nullptr);
      // The endpoint is settled before any model is sent: neither a model load nor a request of
      // code 65 has reached the proxy.
      EXPECT_EQ(proxy.scripted().count(PROXY_REQ_MODEL_LOAD) + proxy.scripted().count(65), 0u);
    } else {
      ASSERT_NE(handle.h, nullptr);
    }
  }
}

TEST(InferenceInit, ClientFailuresGiveMinusTwoAndLeaveNothing) {
  {
    zel_inference_config config{};
    // Both paths lead nowhere, yet the message expected is the one about the session: connecting
    // comes before the model is loaded.
    config.proxy_address = "/nonexistent/dir/proxy.sock";
    config.model_path = "/nonexistent/model.ztm";
    zel_inference_handle* h = nullptr;
    StdCapture capture;
    EXPECT_EQ(zel_inference_init(&config, &h), ZEL_ERROR_CLIENT);
    capture.restore();
    EXPECT_TRUE(has(capture.err(), "E:ZTAPP: Inference init: failed to create session (status=")) << capture.err();
  }
  {
    VisionProxy proxy({16});
    proxy.scripted().answer_model_loads({ZT_MODEL_LOAD_FAILURE});
    auto config = proxy.config();
    zel_inference_handle* h = nullptr;
    StdCapture capture;
    EXPECT_EQ(zel_inference_init(&config, &h), ZEL_ERROR_CLIENT);
    capture.restore();
    EXPECT_TRUE(has(capture.err(), "E:ZTAPP: Inference init: failed to load model (status=")) << capture.err();
    EXPECT_EQ(zel_inference_init(nullptr, &h), ZEL_ERROR_INVALID_PARAMS);
  }
  {
    // One input descriptor is sent: a model of two inputs is refused, and
    // unloaded again.
    VisionProxy proxy({16});
    zel::testing::TempDir dir;
    auto model = sized_model(kWidth, kHeight, {16});
    // The copy gets its own blob id, order and name, so the model is a regular one with two inputs
    // and is refused for their number, not for a clash between them.
    model.inputs.push_back(model.inputs[0]);
    model.inputs[1].blob_id = 1;
    model.inputs[1].io_order = 1;
    model.inputs[1].name = "data1";
    const std::string path = write_model(dir / "two.ztm", model).string();
    auto config = proxy.config();
    config.model_path = path.c_str();
    zel_inference_handle* h = nullptr;
    StdCapture capture;
    EXPECT_EQ(zel_inference_init(&config, &h), ZEL_ERROR_CLIENT);
    capture.restore();
    EXPECT_TRUE(has(capture.err(), "E:ZTAPP: Inference init: model has 2 inputs and 1 outputs")) << capture.err();
    // One removal shows that the inputs are counted after the load and that the refusal undoes it;
    // otherwise the model would stay loaded in the proxy with no handle to remove it.
    EXPECT_EQ(proxy.scripted().count(PROXY_REQ_MODEL_REMOVE), 1u);
  }
}

TEST(InferenceWait, RecordsFilledUpToTheFewerOfRecordsAndOutputs) {
  VisionProxy proxy({16, 32, 8});
  auto config = proxy.config();
  Handle handle;
  ASSERT_EQ(zel_inference_init(&config, &handle.h), ZEL_SUCCESS);
  int32_t count = 0;
  uint64_t sizes[3] = {};
  ASSERT_EQ(zel_inference_get_output_sizes(handle.h, sizes, &count), ZEL_SUCCESS);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(sizes[1], 32u);
  std::vector<uint8_t> in(kInputBytes, 2);
  const zel_buffer input = input_of(in);
  // The array has five records in each round, whatever count is passed, so writes past the count
  // can be seen. With 5 records and 3 outputs, records 0 to 2 are filled and 3 and 4 keep their
  // null pointer and their size of 64, a value no output has.
  for (int32_t records : {0, 1, 5}) {
    std::vector<zel_buffer> out(5, zel_buffer{nullptr, 64, 0, 0, 0, 0, 0});
    ASSERT_EQ(zel_inference_run(handle.h, &input, out.data(), records), ZEL_SUCCESS) << records;
    for (int32_t i = 0; i < 5; ++i) {
      if (i < std::min(records, 3)) {
        ASSERT_NE(out[i].data, nullptr) << records << " " << i;
        EXPECT_EQ(out[i].size, sizes[i]);
        // The last byte is the telling one: for output 1 it is byte 31, which must be 0xa1. A copy
        // that is too short or starts at the wrong offset would leave something else there.
        EXPECT_EQ(static_cast<uint8_t*>(out[i].data)[sizes[i] - 1], fill_of(i));
      } else {
        EXPECT_EQ(out[i].data, nullptr) << records << " " << i;
        EXPECT_EQ(out[i].size, 64u);
      }
    }
  }
}

TEST(InferenceWait, ShortRecordAndFailingWaitFreeTheirSet) {
  VisionProxy proxy({16, 32});
  auto config = proxy.config();
  // With a single set, one that was not given back makes the very next run fail with
  // ZEL_ERROR_NO_MEMORY, so the following calls test the release as well as their own result.
  config.pool_size = 1;
  Handle handle;
  StdCapture capture;
  ASSERT_EQ(zel_inference_init(&config, &handle.h), ZEL_SUCCESS);
  std::vector<uint8_t> in(kInputBytes, 3);
  const zel_buffer input = input_of(in);
  zel_buffer out[2] = {{nullptr, 16, 0, 0, 0, 0, 0}, {nullptr, 31, 0, 0, 0, 0, 0}};
  EXPECT_EQ(zel_inference_run(handle.h, &input, out, 2), ZEL_ERROR_INVALID_PARAMS);
  EXPECT_NE(out[0].data, nullptr);  // records before the short one keep theirs
  proxy.answer_inferences(ZT_INFER_FAILURE);
  // The record is made large enough before the next run, so that the error comes from the proxy's
  // failure and not from the size check again.
  out[1].size = 32;
  EXPECT_EQ(zel_inference_run(handle.h, &input, out, 2), ZEL_ERROR_INFERENCE);
  proxy.answer_inferences(ZT_SUCCESS);
  // One set only: it was given back both times.
  EXPECT_EQ(zel_inference_run(handle.h, &input, out, 2), ZEL_SUCCESS);
  capture.restore();
  EXPECT_TRUE(has(capture.err(), "E:ZTAPP: Inference wait: output buffer 1 too small (31 < 32)\n"));
  EXPECT_TRUE(has(capture.err(), "E:ZTAPP: Inference wait: zt_infer_wait_for_completion failed (status="));
}

TEST(InferenceCleanup, StatisticsLineOnlyAfterFrames) {
  for (int frames : {0, 2}) {
    VisionProxy proxy({16});
    auto config = proxy.config();
    zel_inference_handle* h = nullptr;
    ASSERT_EQ(zel_inference_init(&config, &h), ZEL_SUCCESS);
    std::vector<uint8_t> in(kInputBytes, 4);
    const zel_buffer input = input_of(in);
    zel_buffer out{nullptr, 16, 0, 0, 0, 0, 0};
    for (int i = 0; i < frames; ++i) ASSERT_EQ(zel_inference_run(h, &input, &out, 1), ZEL_SUCCESS);
    // Capturing starts only now, so the text examined is what cleanup prints and nothing from init
    // or the runs.
    StdCapture capture;
    zel_inference_cleanup(h);
    capture.restore();
    EXPECT_EQ(has(capture.out(), "I:ZTAPP: Inference cleanup: "), frames > 0) << capture.out();
    if (frames > 0) {
      EXPECT_TRUE(has(capture.out(), "I:ZTAPP: Inference cleanup: 2 frames, avg inference time: "));
    }
    EXPECT_EQ(proxy.scripted().count(PROXY_REQ_MODEL_REMOVE), 1u);
  }
}

// Requests never waited for at cleanup, in both modes. The proxy answers
// each inference before the model's removal, so those answers are read
// while cleanup waits for the removal: they must not land in freed output
// buffers, nor may a request send an input block already given back (the
// sanitizer preset sees either).
TEST(InferenceCleanup, RequestsNeverWaitedForAreCancelled) {
  for (const bool shared : {false, true}) {
    // Eight equals the pool size below, so in the last round every set is in flight when cleanup
    // begins. Zero is the control case, where cleanup has nothing to cancel.
    for (const int outstanding : {0, 1, 8}) {
      SCOPED_TRACE(std::string(shared ? "shared memory, " : "pool, ") + std::to_string(outstanding));
      VisionProxy proxy({1024, 1024});
      auto config = proxy.config();
      const std::string path = proxy.shm_path_text();
      // The path and size are set in both rounds, but this flag alone decides whether they are
      // used; the pool round must report shm=0 and leave no file.
      config.use_shared_memory = shared;
      config.shm_path = path.c_str();
      config.shm_size_mb = 1;
      config.pool_size = 8;
      zel_inference_handle* h = nullptr;
      StdCapture capture;
      ASSERT_EQ(zel_inference_init(&config, &h), ZEL_SUCCESS);
      // The input comes from the library in both modes, because shared-memory mode accepts nothing
      // else.
      void* block = nullptr;
      ASSERT_EQ(zel_inference_alloc_buffer(h, kInputBytes, &block), ZEL_SUCCESS);
      std::memset(block, 5, kInputBytes);
      const zel_buffer input{block, kInputBytes, 0, 0, 0, 0, 0};
      for (int i = 0; i < outstanding; ++i) {
        // The request pointer is dropped on purpose at the end of each pass, which leaves cleanup
        // as the only one to deal with it.
        zel_inference_request* request = nullptr;
        ASSERT_EQ(zel_inference_async(h, &input, &request), ZEL_SUCCESS) << i;
      }
      // In the documented order: the input block goes back first, while
      // the requests may still be sending it.
      zel_inference_free_buffer(h, block);
      zel_inference_cleanup(h);
      capture.restore();
      EXPECT_TRUE(has(capture.out(), shared ? "shm=1" : "shm=0"));
      // Requests that nobody waited for do not count as frames, so the statistics line is missing
      // even with eight of them sent.
      EXPECT_FALSE(has(capture.out(), "Inference cleanup:"));
      EXPECT_EQ(proxy.infers(), static_cast<size_t>(outstanding));
      EXPECT_EQ(proxy.scripted().count(PROXY_REQ_MODEL_REMOVE), 1u);
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

TEST(InferenceAsync, InputSmallerThanTheModelsIsRefusedInBothModes) {
  for (bool shared : {false, true}) {
    VisionProxy proxy({16});
    auto config = proxy.config();
    const std::string path = proxy.shm_path_text();
    config.use_shared_memory = shared;
    config.shm_path = path.c_str();
    config.shm_size_mb = 1;
    Handle handle;
    StdCapture capture;
    ASSERT_EQ(zel_inference_init(&config, &handle.h), ZEL_SUCCESS);
    void* block = nullptr;
    ASSERT_EQ(zel_inference_alloc_buffer(handle.h, kInputBytes, &block), ZEL_SUCCESS);
    zel_inference_request* request = nullptr;
    // One byte less than the model needs: 191 against 192, the two numbers in the message checked
    // at the end.
    zel_buffer input{block, kInputBytes - 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(zel_inference_async(handle.h, &input, &request), ZEL_ERROR_INVALID_PARAMS) << shared;
    EXPECT_EQ(request, nullptr);
    // A size of 0 means the model's.
    input.size = 0;
    zel_buffer out{nullptr, 16, 0, 0, 0, 0, 0};
    EXPECT_EQ(zel_inference_run(handle.h, &input, &out, 1), ZEL_SUCCESS) << shared;
    if (shared) {
      // A block smaller than the model's input is refused as well.
      void* small = nullptr;
      ASSERT_EQ(zel_inference_alloc_buffer(handle.h, kInputBytes - 1, &small), ZEL_SUCCESS);
      // The size of 0 asks for the model's 192 bytes, but the block has 191. The refusal therefore
      // has to come from the length of the block itself, since the size in the record gives no
      // hint.
      input = zel_buffer{small, 0, 0, 0, 0, 0, 0};
      EXPECT_EQ(zel_inference_async(handle.h, &input, &request), ZEL_ERROR_INVALID_PARAMS);
    }
    // Only the run with size 0 got through. The refusals before and after it sent nothing.
    EXPECT_EQ(proxy.infers(), 1u) << shared;
    zel_inference_free_buffer(handle.h, block);
    capture.restore();
    EXPECT_TRUE(has(capture.err(), "E:ZTAPP: Inference async: input buffer too small (191 < 192)\n")) << capture.err();
  }
}

TEST(InferenceSharedMemory, InputsNotHandedOutAreRefused) {
  VisionProxy proxy({16});
  auto config = proxy.config();
  const std::string path = proxy.shm_path_text();
  config.use_shared_memory = 1;
  config.shm_path = path.c_str();
  config.shm_size_mb = 1;
  Handle handle;
  StdCapture capture;
  ASSERT_EQ(zel_inference_init(&config, &handle.h), ZEL_SUCCESS);
  void* block = nullptr;
  // Twice the input size, so that the address one byte into the block still has 192 bytes behind
  // it. It is then refused for not being the start of a block, not for running past the end.
  ASSERT_EQ(zel_inference_alloc_buffer(handle.h, 2 * kInputBytes, &block), ZEL_SUCCESS);
  std::vector<uint8_t> heap(kInputBytes, 5);
  for (void* data : {static_cast<void*>(heap.data()), static_cast<void*>(static_cast<char*>(block) + 1)}) {
    zel_buffer input{data, kInputBytes, 0, 0, 0, 0, 0};
    zel_inference_request* request = nullptr;
    EXPECT_EQ(zel_inference_async(handle.h, &input, &request), ZEL_ERROR_INVALID_PARAMS);
  }
  EXPECT_EQ(proxy.infers(), 0u);
  capture.restore();
  EXPECT_TRUE(has(capture.err(), "E:ZTAPP: Inference async: input is not a block from zel_inference_alloc_buffer\n"));
}

TEST(InferenceSharedMemory, OutputsStayInTheRingBehindTheInputBlocks) {
  // Outputs of 100000 and 50000 bytes, a ring of 3 requests at the end of 1 MiB.
  VisionProxy proxy({100000, 50000});
  auto config = proxy.config();
  const std::string path = proxy.shm_path_text();
  config.use_shared_memory = 1;
  config.shm_path = path.c_str();
  config.shm_size_mb = 1;
  config.pool_size = 3;
  Handle handle;
  StdCapture capture;
  ASSERT_EQ(zel_inference_init(&config, &handle.h), ZEL_SUCCESS);
  // In numbers: a region of 1048576 bytes, a ring of 3 * 150000 = 450000, and 598576 bytes left in
  // front of it for input blocks.
  constexpr uint64_t kRegion = 1u << 20, kRing = 3 * 150000, kInputSpace = kRegion - kRing;
  // The proxy got a file of 0600, whose name is gone once it holds it.
  EXPECT_EQ(proxy.registered_mode(), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path));

  // Input blocks fill the space before the ring: exactly the rest fits, one
  // byte more does not.
  void* first = nullptr;
  ASSERT_EQ(zel_inference_alloc_buffer(handle.h, kInputBytes, &first), ZEL_SUCCESS);
  zel_inference_free_buffer(handle.h, first);  // leaves the placement as it is
  void* rest = nullptr;
  // The first block has taken 192 of the 598576 bytes, so 598384 are left and 598385 must fail.
  // The failed call must not use up space either, or the exact fit on the next line would fail
  // too.
  EXPECT_EQ(zel_inference_alloc_buffer(handle.h, kInputSpace - kInputBytes + 1, &rest), ZEL_ERROR_NO_MEMORY);
  ASSERT_EQ(zel_inference_alloc_buffer(handle.h, kInputSpace - kInputBytes, &rest), ZEL_SUCCESS);
  // The new block starts behind the first although that one was freed: freeing does not make its
  // space available again. Both addresses remain valid as inputs for the requests below.
  EXPECT_EQ(rest, static_cast<char*>(first) + kInputBytes);
  void* none = nullptr;
  EXPECT_EQ(zel_inference_alloc_buffer(handle.h, 1, &none), ZEL_ERROR_NO_MEMORY);

  // Seven requests go round the ring more than twice, on the two inputs.
  for (int i = 0; i < 7; ++i) {
    // A size of 0 stands for the model's input size, so the request should name 192 bytes even for
    // the second block, which is far larger.
    zel_buffer input{i % 2 == 0 ? first : rest, 0, 0, 0, 0, 0, 0};
    zel_buffer out[2] = {{nullptr, 100000, 0, 0, 0, 0, 0}, {nullptr, 50000, 0, 0, 0, 0, 0}};
    ASSERT_EQ(zel_inference_run(handle.h, &input, out, 2), ZEL_SUCCESS) << i;
    for (int o = 0; o < 2; ++o) {
      // The first and last bytes are checked because the two outputs lie side by side: an overlap
      // or a wrong offset would show the neighbour's value at one of the ends.
      const auto* bytes = static_cast<const uint8_t*>(out[o].data);
      EXPECT_EQ(bytes[0], fill_of(o)) << i;
      EXPECT_EQ(bytes[out[o].size - 1], fill_of(o)) << i;
    }
  }
  const auto requests = proxy.shm_requests();
  ASSERT_EQ(requests.size(), 7u);
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].buf_id, kBufId);
    EXPECT_EQ(r[0].offset, i % 2 == 0 ? 0u : kInputBytes) << i;
    EXPECT_EQ(r[0].size, kInputBytes);
    // The slots start at 598576, 748576 and 898576, and request 3 is back at the first. In the
    // last slot the second output starts at 998576 and ends at 1048576, exactly the end of the
    // region.
    const uint64_t slot = kInputSpace + (i % 3) * 150000;
    EXPECT_EQ(r[1].offset, slot) << i;
    EXPECT_EQ(r[1].size, 100000u);
    EXPECT_EQ(r[2].offset, slot + 100000) << i;
    EXPECT_LE(uint64_t{r[2].offset} + r[2].size, kRegion);
  }

  // Three in flight fill the ring; a fourth is refused before anything is sent.
  zel_buffer input{first, 0, 0, 0, 0, 0, 0};
  zel_inference_request* inflight[4] = {};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(zel_inference_async(handle.h, &input, &inflight[i]), ZEL_SUCCESS);
  EXPECT_EQ(zel_inference_async(handle.h, &input, &inflight[3]), ZEL_ERROR_NO_MEMORY);
  zel_buffer out[2] = {{nullptr, 100000, 0, 0, 0, 0, 0}, {nullptr, 50000, 0, 0, 0, 0, 0}};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(zel_inference_wait(handle.h, inflight[i], out, 2), ZEL_SUCCESS);
  // Seven runs and the three requests just waited for; the refused fourth is not among them.
  EXPECT_EQ(proxy.infers(), 10u);
  capture.restore();
  EXPECT_TRUE(has(capture.out(), "I:ZTAPP: Inference init: shared memory enabled (1 MB)\n"));
  EXPECT_TRUE(has(capture.out(), "shm=1, thread_safe=0\n"));
  EXPECT_TRUE(has(capture.err(), "E:ZTAPP: Inference alloc_buffer: shared memory exhausted\n"));
  // Cleaned up by hand so that its effects can be checked while the proxy is still there. The
  // pointer is then cleared, or the destructor of Handle would release it a second time.
  zel_inference_cleanup(handle.h);
  handle.h = nullptr;
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(proxy.scripted().count(PROXY_REQ_CLIENT_UNREGSHM), 1u);
}

TEST(InferenceSharedMemory, FallbacksToThePool) {
  // The tcp case scripts a success and still expects a failed registration, because a file
  // descriptor cannot be passed over TCP. The two size cases fail earlier, when the file is
  // created, so their registration status plays no part.
  struct Case {
    const char* what;
    std::vector<int32_t> outputs;
    uint64_t size_mb;
    bool tcp;
    uint32_t registration;
    const char* warning;
  } cases[] = {
      {"tcp", {16}, 1, true, ZT_SUCCESS,
       "W:ZTAPP: Inference init: failed to register shared memory (status=203), falling back\n"},
      {"refused", {16}, 1, false, ZT_SHMBUF_NOT_PERMITTED,
       "W:ZTAPP: Inference init: failed to register shared memory (status="},
      {"size 0", {16}, 0, false, ZT_SUCCESS, "W:ZTAPP: Inference init: cannot create shared memory "},
      {"size 2048", {16}, 2048, false, ZT_SUCCESS, "W:ZTAPP: Inference init: cannot create shared memory "},
  };
  for (const auto& c : cases) {
    VisionProxy proxy(c.outputs, c.tcp ? FakeProxy::Transport::Tcp : FakeProxy::Transport::Unix);
    // Set before init, since init is what registers the region.
    proxy.answer_registration(c.registration);
    auto config = proxy.config();
    const std::string path = proxy.shm_path_text();
    config.use_shared_memory = 1;
    config.shm_path = path.c_str();
    config.shm_size_mb = c.size_mb;
    Handle handle;
    StdCapture capture;
    ASSERT_EQ(zel_inference_init(&config, &handle.h), ZEL_SUCCESS) << c.what;
    // Ordinary heap memory as the input is a check in itself: shared-memory mode would refuse it,
    // so a successful run means the handle really went over to the pool.
    std::vector<uint8_t> in(kInputBytes, 6);
    const zel_buffer input = input_of(in);
    std::vector<zel_buffer> out(c.outputs.size(), zel_buffer{nullptr, 1 << 21, 0, 0, 0, 0, 0});
    EXPECT_EQ(zel_inference_run(handle.h, &input, out.data(), static_cast<int32_t>(out.size())), ZEL_SUCCESS);
    capture.restore();
    // Warnings are looked for on standard output, unlike the errors in the other tests, which go
    // to standard error.
    EXPECT_TRUE(has(capture.out(), c.warning)) << c.what << "\n" << capture.out();
    // The label also selects this check: only cases whose name starts with "size" expect the path
    // in the warning. Keep that prefix when renaming or adding cases.
    if (std::string(c.what).rfind("size", 0) == 0) {
      EXPECT_TRUE(has(capture.out(), path)) << c.what;
    }
    EXPECT_TRUE(has(capture.out(), "shm=0, thread_safe=0\n")) << c.what;
    EXPECT_EQ(proxy.scripted().count(PROXY_REQ_INFER), 1u) << c.what;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
  }
}

// What a name held before the handle: its identity, bytes and attributes.
struct NameState {
  bool present = false;
  struct stat st {};
  std::string bytes;
  // The inode tells a file replaced by an equal one from the untouched original, and the link
  // count shows a name added or removed elsewhere. Times are left out. Two absent names compare
  // equal, because their stat fields are all zero.
  bool operator==(const NameState& o) const {
    return present == o.present && st.st_ino == o.st.st_ino && st.st_mode == o.st.st_mode &&
           st.st_uid == o.st.st_uid && st.st_nlink == o.st.st_nlink && st.st_size == o.st.st_size &&
           bytes == o.bytes;
  }
};

NameState state_of(const std::filesystem::path& path) {
  NameState state;
  // lstat describes a symbolic link itself, not its target, so a dangling link counts as present
  // and a link replaced by a file is noticed.
  state.present = ::lstat(path.c_str(), &state.st) == 0;
  // Only regular files are read. Reading through a link would give the target's bytes, and a
  // dangling one has none to give.
  if (state.present && S_ISREG(state.st.st_mode)) state.bytes = zel::testing::read_whole_file(path);
  return state;
}

// A name that exists is never taken over: not the model file itself, not a
// link of either kind, not another user's file. The handle is refused with
// a line naming it, and the name, what it leads to and the proxy are left
// as they were.
TEST(InferenceSharedMemory, TakenNamesAreRefusedUntouched) {
  VisionProxy proxy({16});
  zel::testing::TempDir dir;
  const auto target = dir / "target";
  // The temporary stream closes at the end of the statement, so the text is in the file before its
  // mode is set and its state recorded.
  std::ofstream(target) << "keep";
  ::chmod(target.c_str(), 0644);
  const auto symlink = dir / "symlink.shm";
  std::filesystem::create_symlink(target, symlink);
  const auto hardlink = dir / "hardlink.shm";
  std::filesystem::create_hard_link(target, hardlink);
  const auto dangling = dir / "dangling.shm";
  // Creating a file through a dangling link without O_EXCL would create the file it points to. The
  // check on "nowhere" in the loop looks for exactly that.
  std::filesystem::create_symlink(dir / "nowhere", dangling);
  std::vector<std::filesystem::path> names{proxy.model_path(), symlink, hardlink, dangling};
  // Giving a file to another user needs root, so this case is added only then. The other four
  // names are tested for every user.
  if (::geteuid() == 0) {
    const auto foreign = dir / "foreign.shm";
    std::ofstream(foreign) << "theirs";
    ::chmod(foreign.c_str(), 0644);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    names.push_back(foreign);
  }
  for (const auto& name : names) {
    const NameState before = state_of(name);
    const NameState target_before = state_of(target);
    auto config = proxy.config();
    const std::string path = name.string();
    config.use_shared_memory = 1;
    config.shm_path = path.c_str();
    config.shm_size_mb = 1;
    zel_inference_handle* handle = nullptr;
    StdCapture capture;
    EXPECT_EQ(zel_inference_init(&config, &handle), ZEL_ERROR_INVALID_PARAMS) << path;
    capture.restore();
    EXPECT_EQ(handle, nullptr) << path;
    EXPECT_TRUE(has(capture.err(), "E:ZTAPP: Inference init: shared memory file " + path + " already exists\n"))
        << capture.err();
    EXPECT_TRUE(state_of(name) == before) << path;
    EXPECT_TRUE(state_of(target) == target_before) << path;
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere")) << path;
  }
  EXPECT_EQ(proxy.scripted().count(PROXY_REQ_CLIENT_REGSHM), 0u);
  // One removal for each name: the file is refused after the model was loaded, and each refusal
  // unloads it again.
  EXPECT_EQ(proxy.scripted().count(PROXY_REQ_MODEL_REMOVE), names.size());
  EXPECT_EQ(zel::testing::read_whole_file(target), "keep");
}

// The ring of outputs (pool_size requests, or as many as fit) must leave
// room for one input, or the handle could never run: refused at init with
// the sizes, nothing registered, no file left. One set fewer fits.
TEST(InferenceSharedMemory, RegionThatCannotHoldTheRingIsRefused) {
  // The number of sets is cut down to what fits, but never below one. 5000 sets of 1024 bytes
  // become 1024, which fill the 1048576 bytes completely. One set of 1048500 leaves 76, too few
  // for 192. Outputs of 1048592 bytes exceed the region and are still reported as one set.
  struct Case {
    const char* what;
    std::vector<int32_t> outputs;
    int32_t pool_size;
    const char* line;
  } cases[] = {
      {"outputs beyond the region", {1 << 20, 16}, 0,
       "of 1048576 bytes cannot hold an input of 192 bytes beside 1 x 1048592 bytes of outputs\n"},
      {"ring filling the region", {1024}, 1024,
       "of 1048576 bytes cannot hold an input of 192 bytes beside 1024 x 1024 bytes of outputs\n"},
      {"ring wider than the region", {1024}, 5000, "beside 1024 x 1024 bytes of outputs\n"},
      {"76 bytes beside one set", {1048500}, 4, "beside 1 x 1048500 bytes of outputs\n"},
  };
  for (const auto& c : cases) {
    VisionProxy proxy(c.outputs);
    auto config = proxy.config();
    const std::string path = proxy.shm_path_text();
    config.use_shared_memory = 1;
    config.shm_path = path.c_str();
    config.shm_size_mb = 1;
    config.pool_size = c.pool_size;
    zel_inference_handle* handle = nullptr;
    StdCapture capture;
    EXPECT_EQ(zel_inference_init(&config, &handle), ZEL_ERROR_INVALID_PARAMS) << c.what;
    capture.restore();
    EXPECT_EQ(handle, nullptr) << c.what;
    // The line is checked in two parts because the path between them differs from run to run,
    // while the sizes in the table are fixed.
    EXPECT_TRUE(has(capture.err(), "E:ZTAPP: Inference init: shared memory " + path + " of ")) << capture.err();
    EXPECT_TRUE(has(capture.err(), c.line)) << c.what << "\n" << capture.err();
    EXPECT_EQ(proxy.scripted().count(PROXY_REQ_CLIENT_REGSHM), 0u) << c.what;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
  }

  // 1023 sets of 1024 bytes leave 1024 bytes: one input fits and runs.
  VisionProxy proxy({1024});
  auto config = proxy.config();
  const std::string path = proxy.shm_path_text();
  config.use_shared_memory = 1;
  config.shm_path = path.c_str();
  config.shm_size_mb = 1;
  // 1023 * 1024 = 1047552 bytes of ring leave 1024 in front. The two allocations below probe that
  // edge: 1025 bytes are too many, 1024 fit and are more than the 192 an input needs.
  config.pool_size = 1023;
  Handle handle;
  StdCapture capture;
  ASSERT_EQ(zel_inference_init(&config, &handle.h), ZEL_SUCCESS);
  void* block = nullptr;
  EXPECT_EQ(zel_inference_alloc_buffer(handle.h, 1025, &block), ZEL_ERROR_NO_MEMORY);
  ASSERT_EQ(zel_inference_alloc_buffer(handle.h, 1024, &block), ZEL_SUCCESS);
  zel_buffer input{block, 0, 0, 0, 0, 0, 0};
  zel_buffer out{nullptr, 1024, 0, 0, 0, 0, 0};
  ASSERT_EQ(zel_inference_run(handle.h, &input, &out, 1), ZEL_SUCCESS);
  EXPECT_EQ(static_cast<const uint8_t*>(out.data)[1023], fill_of(0));
  capture.restore();
  EXPECT_TRUE(has(capture.out(), "shm=1, thread_safe=0\n"));
}

TEST(InferenceBuffers, PoolModeBuffersAndArgumentChecks) {
  VisionProxy proxy({16});
  auto config = proxy.config();
  Handle handle;
  ASSERT_EQ(zel_inference_init(&config, &handle.h), ZEL_SUCCESS);
  uint64_t size = 0;
  EXPECT_EQ(zel_inference_get_input_size(handle.h, &size), ZEL_SUCCESS);
  EXPECT_EQ(size, kInputBytes);
  EXPECT_EQ(zel_inference_get_input_size(nullptr, &size), ZEL_ERROR_INVALID_PARAMS);
  EXPECT_EQ(zel_inference_get_output_sizes(handle.h, nullptr, nullptr), ZEL_ERROR_INVALID_PARAMS);
  void* block = nullptr;
  EXPECT_EQ(zel_inference_alloc_buffer(handle.h, 64, nullptr), ZEL_ERROR_INVALID_PARAMS);
  ASSERT_EQ(zel_inference_alloc_buffer(handle.h, kInputBytes, &block), ZEL_SUCCESS);
  zel_inference_free_buffer(handle.h, block);
  // Freeing null, with or without a handle, and cleaning up null have no result to compare; the
  // test passes by getting past them.
  zel_inference_free_buffer(handle.h, nullptr);
  zel_inference_free_buffer(nullptr, nullptr);
  zel_inference_cleanup(nullptr);
  StdCapture capture;
  zel_inference_request* request = nullptr;
  EXPECT_EQ(zel_inference_async(handle.h, nullptr, &request), ZEL_ERROR_INVALID_PARAMS);
  EXPECT_EQ(zel_inference_wait(handle.h, nullptr, nullptr, 0), ZEL_ERROR_INVALID_PARAMS);
  capture.restore();
  EXPECT_TRUE(has(capture.err(), "E:ZTAPP: Inference async: invalid parameters\n"));
  EXPECT_TRUE(has(capture.err(), "E:ZTAPP: Inference wait: invalid parameters\n"));
}

}  // namespace

namespace {

// The library exports its zel_ functions and nothing else, so that none of
// its internals clash with the program that loads it.
TEST(InferenceLibrary, ExportsOnlyZelFunctions) {
  // nm lists the dynamic symbols the library defines, leaving out those it merely imports, which
  // would not start with zel_.
  const std::string command = std::string(ZEL_NM_PATH) + " -D --defined-only " + ZEL_VISION_LIBRARY_PATH;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> names;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    const auto last = text.find_last_of(' ');
    // Takes what follows the last space, without the newline. For "0000 T zel_x" the space is at 6
    // and the last character at 11, so 5 characters are kept. In a line without a space the
    // unsigned arithmetic wraps round and keeps the whole text.
    names.push_back(text.substr(last + 1, text.find_last_not_of("\n") - last));
  }
  // A failing or missing nm is reported here as such, instead of as a list of missing functions
  // further down.
  ASSERT_EQ(::pclose(pipe), 0);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. It
  // would also pass on an empty list, which the loop after it rules out by asking for the
  // functions by name.
  for (const auto& name : names) EXPECT_EQ(name.rfind("zel_", 0), 0u) << name;
  for (const char* wanted : {"zel_inference_init", "zel_inference_async", "zel_inference_wait", "zel_inference_run",
                             "zel_inference_cleanup", "zel_inference_alloc_buffer", "zel_inference_free_buffer",
                             "zel_inference_get_input_size", "zel_inference_get_output_sizes"})
    EXPECT_NE(std::find(names.begin(), names.end(), wanted), names.end()) << wanted;
}

}  // namespace
