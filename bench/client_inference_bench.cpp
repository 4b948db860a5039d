// Inferences through the exported interface against the in-process fake
// proxy (not the daemon), which answers at once, beside a raw Unix-socket client of the same fake in the same
// run: sync round trips (p50, p99) and async inferences per second with 1, 8
// and 64 in flight, for 4 KiB and 4 MiB tensors, from raw buffers and from
// shared memory. The ratios printed at the end show what the library adds
// over plain blocking socket calls that send the same frames: the tensor bytes
// for raw buffers, the same descriptor records for shared memory.
#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeProxy.hpp"
#include "ModelFileIo.hpp"
#include "TempDir.hpp"
#include "Zel2ModelFile.hpp"
#include "endpoints/ProxyEndpointRecords.hpp"
#include "transporter/ProxyFraming.hpp"
#include "zelclient.h"

namespace {

using Clock = std::chrono::steady_clock;
using zel::testing::FakeConnection;
using zel::testing::FakeFrame;
using zel::testing::FakeProxy;
namespace mf = zel::testing::model_files;

// Length of the block that answer appends to raw outputs and sends alone for shared memory.
// RawFrames sizes its tail with it too, so the size check in receive holds: a 4 KiB raw response
// carries 4096 + 160 = 4256 bytes.
constexpr size_t kTail = 160;
constexpr uint32_t kBufId = 5;
// Payload size of the library's shared-memory inference request, seen by the
// fake; the raw shared-memory baseline sends frames of that size.
std::atomic<uint64_t> shm_request_bytes{0};

// The fake answers every inference at once: outputs as large as the inputs
// (raw buffers) and the statistics tail.
void answer(FakeConnection& connection, FakeFrame& frame) {
  const proxy_req& h = frame.header;
  proxy_resp response{};
  std::vector<uint8_t> payload;
  switch (h.req_type) {
    case PROXY_REQ_EP_LIST: {
      proxy_resp_ep_list_payload record;
      std::memset(&record, 0, sizeof record);
      record.ep_mask = 1;
      record.iface.type = 1;
      payload.resize(sizeof record);
      std::memcpy(payload.data(), &record, sizeof record);
      // response_for replaces the whole response, so args is filled after it; set earlier, the
      // count would be lost, and World refuses a list with fewer than one endpoint.
      response = FakeProxy::response_for(h, 0, payload.size());
      response.args.ep.ep_count = 1;
      break;
    }
    case PROXY_REQ_MODEL_LOAD: {
      // Static, so the count runs on over all loads: the first model gets 1, the second 2. Atomic,
      // so that calls on different threads cannot hand out one id twice.
      static std::atomic<uint32_t> next_model_id{1};
      response = FakeProxy::response_for(h, 0, 0);
      response.args.model_load.model_id_t = next_model_id++;
      break;
    }
    case PROXY_REQ_CLIENT_REGSHM:
      response = FakeProxy::response_for(h, 0, 0);
      response.args.shm.buf_id = kBufId;
      break;
    case PROXY_REQ_INFER:
      payload.assign(static_cast<size_t>(h.payload_size) + kTail, 0);
      response = FakeProxy::response_for(h, 0, payload.size());
      break;
    case PROXY_REQ_INFER_SHM:
      // Read by raw_frames_for to size the baseline's requests. Relaxed order is enough, as the
      // number guards no other data. The baseline's own requests come through here too and store
      // back the size they were built from.
      shm_request_bytes.store(h.payload_size, std::memory_order_relaxed);
      payload.assign(kTail, 0);
      response = FakeProxy::response_for(h, 0, payload.size());
      break;
    default:
      response = FakeProxy::response_for(h, 0, 0);
  }
  connection.send_response(response, payload.data(), payload.size());
}

// One tensor size's model and buffers, made once by World::load and shared by the benchmarks of
// that size. blobs_for hands out pointers into the vectors, so they must not be resized
// afterwards.
struct Tensor {
  zt_model* model = nullptr;
  std::vector<uint8_t> input, output;
  int memfd = -1;
  zt_shm_descriptor* shm = nullptr;
};

class World {
 public:
  // Built by the first benchmark that asks, before its timed loop, so starting the proxy and the
  // session is not measured.
  static World& get() {
    static World world;
    return world;
  }

  zt_session* session() const { return session_; }
  zt_endpoint* endpoint() const { return endpoint_; }
  const std::string& path() const { return path_; }

  Tensor& tensor(size_t bytes) {
    // Held through load, so two callers cannot load the same size twice. If load throws, the slot
    // stays null and the next call tries again. The returned reference survives later insertions,
    // since the map owns each tensor through a pointer.
    std::lock_guard<std::mutex> guard(mutex_);
    auto& slot = tensors_[bytes];
    if (!slot) slot = load(bytes);
    return *slot;
  }

 private:
  // dir_, proxy_ and path_ are initialized in the order they are declared, each from the one
  // before; reordering the members would use a folder or proxy not yet made.
  World() : proxy_(FakeProxy::listen_unix(dir_ / "proxy.sock")), path_(proxy_->address()) {
    proxy_->set_handler(answer);
    if (zt_session_create_via_unix_socket(path_.c_str(), &session_) != ZT_SUCCESS)
      throw std::runtime_error("session failed");
    int count = 0;
    zt_endpoint* list = nullptr;
    if (zt_endpoint_get_list(session_, &list, &count) != ZT_SUCCESS || count < 1)
      throw std::runtime_error("endpoint list failed");
    // Points into the list the library returned, so that list must stay alive as long as
    // inferences use this endpoint.
    endpoint_ = &list[0];
  }

  std::unique_ptr<Tensor> load(size_t bytes) {
    auto t = std::make_unique<Tensor>();
    mf::Zel2Model description = mf::classification_model();
    description.inputs.resize(1);
    description.outputs.resize(1);
    auto& in = description.inputs[0];
    // The shape multiplies out to the tensor size: for 4096 bytes, width 1024 * height 1 *
    // channels 4 = 4096 elements. bytes must be a multiple of 4, or the division drops the rest.
    in.width = static_cast<int32_t>(bytes / 4);
    in.height = 1;
    in.channels = 4;
    auto& out = description.outputs[0];
    out.width = static_cast<int32_t>(bytes / 4);
    out.channels = 4;
    const auto file = dir_ / ("model_" + std::to_string(bytes));
    mf::write_model_file(file, mf::build_zel2_model(description));
    if (zt_model_load_from_file(session_, endpoint_, file.c_str(), "bench", ZT_MODEL_PRIORITY_LEVEL_MEDIUM,
                                &t->model) != ZT_SUCCESS)
      throw std::runtime_error("model load failed");
    // Filling both buffers here also touches their pages, so those page faults do not fall into
    // the first timed inference.
    t->input.assign(bytes, 1);
    t->output.assign(bytes, 0);
    t->memfd = ::memfd_create("bench", MFD_CLOEXEC);
    // The file holds the input in its first half and the output in its second, 8 MiB for the 4 MiB
    // tensor. The length is passed as 32 bits, so 2 * bytes has to stay under 4 GiB.
    if (t->memfd < 0 || ::ftruncate(t->memfd, static_cast<off_t>(2 * bytes)) != 0 ||
        zt_shmfd_register(session_, t->memfd, static_cast<uint32_t>(2 * bytes), 0, 0, &t->shm) != ZT_SUCCESS)
      throw std::runtime_error("shared memory failed");
    return t;
  }

  zel::testing::TempDir dir_;
  std::unique_ptr<FakeProxy> proxy_;
  std::string path_;
  zt_session* session_ = nullptr;
  zt_endpoint* endpoint_ = nullptr;
  std::mutex mutex_;
  std::map<size_t, std::unique_ptr<Tensor>> tensors_;
};

struct Blobs {
  zt_blob in, out;
};

Blobs blobs_for(Tensor& t, bool shm) {
  // A blob is pointer, offset, length and type. For 4 KiB from shared memory the input is bytes 0
  // to 4095 and the output starts at offset 4096; raw blobs use offset 0 in two separate vectors.
  const uint64_t n = t.input.size();
  if (shm) return {{t.shm, 0, n, ZT_BLOB_TYPE_SHM_DESCRIPTOR}, {t.shm, n, n, ZT_BLOB_TYPE_SHM_DESCRIPTOR}};
  return {{t.input.data(), 0, n, ZT_BLOB_TYPE_RAW_POINTER}, {t.output.data(), 0, n, ZT_BLOB_TYPE_RAW_POINTER}};
}

// Results by name, for the ratios printed at exit.
std::mutex results_mutex;
// Does not lock by itself: record and ~Ratios take results_mutex before calling it.
std::map<std::string, double>& results() {
  // Never destroyed: the ratios are printed from a static destructor.
  static auto* r = new std::map<std::string, double>();
  return *r;
}
void record(const std::string& name, double value) {
  std::lock_guard<std::mutex> guard(results_mutex);
  // Google Benchmark may call a benchmark function several times with growing iteration counts;
  // overwriting keeps the last run's figure.
  results()[name] = value;
}

void set_percentiles(benchmark::State& state, std::vector<double>& us, const std::string& name) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  // Plain indexes into the sorted samples, without interpolation: of 1000 samples p50 is us[500]
  // and p99 us[990]; of a single sample both are us[0].
  const double p50 = us[us.size() / 2];
  const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  record(name + "/p50", p50);
  record(name + "/p99", p99);
}

std::string label(const char* kind, size_t bytes) {
  // The shifts drop any remainder: 4096 gives "4KiB", 4194304 gives "4MiB". ~Ratios spells these
  // strings out by hand, so a change here must be made there too.
  return std::string(kind) + "/" + (bytes >= (1u << 20) ? std::to_string(bytes >> 20) + "MiB"
                                                        : std::to_string(bytes >> 10) + "KiB");
}

void BM_SyncRoundTrip(benchmark::State& state) {
  const auto bytes = static_cast<size_t>(state.range(0));
  const bool shm = state.range(1) != 0;
  World& w = World::get();
  Tensor& t = w.tensor(bytes);
  Blobs b = blobs_for(t, shm);
  std::vector<double> us;
  for (auto _ : state) {
    zt_infer_request* request = nullptr;
    // The clock covers the one call; zt_infer_free comes after the sample is taken, so it counts
    // in the benchmark's own time but not in the percentiles.
    const auto start = Clock::now();
    if (zt_infer_sync(w.session(), w.endpoint(), t.model, &b.in, &b.out, 10000, 0, &request) != ZT_SUCCESS) {
      state.SkipWithError("inference failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    zt_infer_free(request);
  }
  set_percentiles(state, us, label(shm ? "sync_shm" : "sync_raw", bytes));
}

void BM_AsyncThroughput(benchmark::State& state) {
  const auto bytes = static_cast<size_t>(state.range(0));
  const bool shm = state.range(1) != 0;
  const auto depth = static_cast<int>(state.range(2));
  World& w = World::get();
  Tensor& t = w.tensor(bytes);
  Blobs b = blobs_for(t, shm);
  std::vector<zt_infer_request*> requests(static_cast<size_t>(depth), nullptr);
  std::vector<zt_infer_request*> done(static_cast<size_t>(depth), nullptr);
  int64_t inferences = 0;
  const auto start = Clock::now();
  // An inference still in flight writes into the batch's buffers: each is
  // released before they go, on a failure's road out too.
  const auto release = [&requests] {
    // The reference matters: it nulls the slot in the vector itself, so a second release does not
    // free the same request again.
    for (auto*& request : requests) {
      if (request != nullptr) zt_infer_free(request);
      request = nullptr;
    }
  };
  for (auto _ : state) {
    // Every inference in a batch shares the buffers: only the rate matters here.
    for (int i = 0; i < depth; ++i)
      if (zt_infer_async(w.session(), w.endpoint(), t.model, &b.in, &b.out, 0, &requests[static_cast<size_t>(i)]) !=
          ZT_SUCCESS) {
        release();
        state.SkipWithError("submit failed");
        return;
      }
    int done_count = 0;
    const auto waited =
        zt_infer_wait_for_all_completion(w.session(), requests.data(), depth, 10000, done.data(), &done_count);
    // Comes before the status check, so a failed wait gives its requests back as well.
    release();
    if (waited != ZT_SUCCESS) {
      state.SkipWithError("wait failed");
      return;
    }
    inferences += depth;
  }
  // The span takes in submitting, waiting and releasing, and the number in flight falls to zero
  // between batches, so this is the rate of whole batches and not of a steady depth.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = seconds > 0 ? static_cast<double>(inferences) / seconds : 0;
  state.counters["infer_per_s"] = rate;
  // Input and output both count, hence the 2: 8192 bytes per 4 KiB inference. Shared-memory
  // tensors do not cross the socket, so no byte rate is given for them.
  if (!shm) state.SetBytesProcessed(inferences * static_cast<int64_t>(bytes) * 2);
  record(label(shm ? "async_shm" : "async_raw", bytes) + "/depth" + std::to_string(depth), rate);
}

// The same inference request framed by hand on a blocking socket.
class RawClient {
 public:
  explicit RawClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
      throw std::runtime_error("raw connect failed");
  }
  ~RawClient() { ::close(fd_); }

  void send(uint64_t id, const std::vector<uint8_t>& in, uint16_t type) {
    auto header = tvx::wox::client_lib::transporter::make_request_header(id, type, in.size());
    iovec iov[2] = {{header.get(), sizeof(proxy_req)}, {const_cast<uint8_t*>(in.data()), in.size()}};
    size_t total = sizeof(proxy_req) + in.size();
    int index = 0;
    while (total > 0) {
      // Even a blocking stream may take only part of the data. The loop then drops finished parts
      // and moves into the current one: if a call took the header and 1000 of 4096 tensor bytes,
      // index becomes 1, left is 1000, and iov[1] starts 1000 bytes further on with 3096 to go.
      const ssize_t n = ::writev(fd_, iov + index, 2 - index);
      if (n <= 0) throw std::runtime_error("raw write failed");
      total -= static_cast<size_t>(n);
      size_t left = static_cast<size_t>(n);
      while (index < 2 && left >= iov[index].iov_len) left -= iov[index++].iov_len;
      if (index < 2) {
        iov[index].iov_base = static_cast<char*>(iov[index].iov_base) + left;
        iov[index].iov_len -= left;
      }
    }
  }

  void receive(std::vector<uint8_t>& out, std::vector<uint8_t>& tail) {
    proxy_resp resp;
    read_all(&resp, sizeof resp);
    // Checked before the payload is read, because reading another length would leave the stream in
    // the middle of a frame. For shared memory out is empty, so exactly the 160 tail bytes must
    // come.
    if (resp.payload_size != out.size() + tail.size()) throw std::runtime_error("unexpected response size");
    read_all(out.data(), out.size());
    read_all(tail.data(), tail.size());
  }

 private:
  void read_all(void* data, size_t size) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
      // A stream read may return less than asked, so it repeats from where it stopped. Zero means
      // the peer closed and counts as a failure, or the loop would not end.
      const ssize_t n = ::read(fd_, at, size);
      if (n <= 0) throw std::runtime_error("raw read failed");
      at += n;
      size -= static_cast<size_t>(n);
    }
  }
  int fd_;
};

// What the raw client sends and receives in place of one inference: the
// tensor bytes, or (shared memory) a request as large as the library's and
// the tail alone.
struct RawFrames {
  uint16_t type = PROXY_REQ_INFER;
  std::vector<uint8_t> in, out, tail = std::vector<uint8_t>(kTail);
};

bool raw_frames_for(benchmark::State& state, RawFrames& f) {
  const auto bytes = static_cast<size_t>(state.range(0));
  if (state.range(1) == 0) {
    f.in.assign(bytes, 1);
    f.out.resize(bytes);
    return true;
  }
  // Zero means answer has not seen a shared-memory inference yet, so there is no size to copy;
  // false tells the caller to return without entering its loop.
  const uint64_t records = shm_request_bytes.load(std::memory_order_relaxed);
  if (records == 0) {
    state.SkipWithError("the library's shared-memory rows did not run first");
    return false;
  }
  f.type = PROXY_REQ_INFER_SHM;
  f.in.assign(static_cast<size_t>(records), 0);
  return true;
}

std::string raw_kind(benchmark::State& state, const char* sync_or_async) {
  return std::string(sync_or_async) + (state.range(1) != 0 ? "_socket_shm" : "_socket");
}

void BM_RawSocketSync(benchmark::State& state) {
  const auto bytes = static_cast<size_t>(state.range(0));
  RawClient raw(World::get().path());
  RawFrames f;
  if (!raw_frames_for(state, f)) return;
  std::vector<double> us;
  uint64_t id = 1ull << 40;
  for (auto _ : state) {
    const auto start = Clock::now();
    raw.send(id++, f.in, f.type);
    raw.receive(f.out, f.tail);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  set_percentiles(state, us, label(raw_kind(state, "sync").c_str(), bytes));
}

void BM_RawSocketAsync(benchmark::State& state) {
  const auto bytes = static_cast<size_t>(state.range(0));
  const auto depth = static_cast<int>(state.range(2));
  RawClient raw(World::get().path());
  RawFrames f;
  if (!raw_frames_for(state, f)) return;
  uint64_t id = 1ull << 41;
  int64_t inferences = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < depth; ++i) raw.send(id++, f.in, f.type);
    // Nothing is read until the whole batch is written, so early responses wait in the socket
    // buffers. They all land in the same f.out and f.tail: they are counted, not matched by id.
    for (int i = 0; i < depth; ++i) raw.receive(f.out, f.tail);
    inferences += depth;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = seconds > 0 ? static_cast<double>(inferences) / seconds : 0;
  state.counters["infer_per_s"] = rate;
  record(label(raw_kind(state, "async").c_str(), bytes) + "/depth" + std::to_string(depth), rate);
}

constexpr int64_t k4K = 4 << 10;
constexpr int64_t k4M = 4 << 20;

// Rows run in the order registered by default, which is what lets raw_frames_for find a request
// size by the time the last rows run. The arguments are bytes, the shared-memory flag and, for the
// async rows, the depth.
BENCHMARK(BM_RawSocketSync)->Args({k4K, 0})->Args({k4M, 0})->UseRealTime();
BENCHMARK(BM_SyncRoundTrip)->ArgsProduct({{k4K, k4M}, {0, 1}})->UseRealTime();
// Deep 4 MiB batches of the socket baseline would fill both socket buffers
// before reading anything; depth 1 and 8 keep the peer writing.
BENCHMARK(BM_RawSocketAsync)
    ->Args({k4K, 0, 1})->Args({k4K, 0, 8})->Args({k4K, 0, 64})->Args({k4M, 0, 1})->UseRealTime();
BENCHMARK(BM_AsyncThroughput)->ArgsProduct({{k4K, k4M}, {0, 1}, {1, 8, 64}})->UseRealTime();
// The shared-memory baseline: the library's request size is known once its
// shared-memory rows ran.
BENCHMARK(BM_RawSocketSync)->Args({k4K, 1})->Args({k4M, 1})->UseRealTime();
// All three depths can run at 4 MiB here, since the tensor stays out of the frames: each response
// carries just the 160-byte tail.
BENCHMARK(BM_RawSocketAsync)->ArgsProduct({{k4K, k4M}, {1}, {1, 8, 64}})->UseRealTime();

// Library against the socket baseline, printed once the benchmarks ran.
struct Ratios {
  ~Ratios() {
    std::lock_guard<std::mutex> guard(results_mutex);
    const auto& r = results();
    auto ratio = [&](const std::string& a, const std::string& b) {
      auto x = r.find(a), y = r.find(b);
      // A pair with a side missing prints nothing: rows filtered out, and 4 MiB raw buffers at
      // depth 8 and 64, which have no socket baseline. A zero baseline is skipped too, not divided
      // by.
      if (x == r.end() || y == r.end() || y->second == 0) return;
      std::printf("%-28s / %-28s = %.2f\n", a.c_str(), b.c_str(), x->second / y->second);
    };
    std::printf("\nbaseline: a raw blocking Unix-socket client of the same in-process fake proxy (not the daemon)\n"
                "that sends the same frames: the tensor bytes for raw buffers, requests as large as the\n"
                "library's for shared memory; ratios: library over raw socket of the figure named\n"
                "(latency: lower is better for the library, rate: higher is)\n");
    for (const char* size : {"4KiB", "4MiB"}) {
      for (const char* p : {"p50", "p99"}) {
        ratio(std::string("sync_raw/") + size + "/" + p, std::string("sync_socket/") + size + "/" + p);
        ratio(std::string("sync_shm/") + size + "/" + p, std::string("sync_socket_shm/") + size + "/" + p);
      }
      for (const char* depth : {"1", "8", "64"}) {
        const std::string tail = std::string(size) + "/depth" + depth;
        ratio("async_raw/" + tail, "async_socket/" + tail);
        ratio("async_shm/" + tail, "async_socket_shm/" + tail);
      }
    }
  }
} ratios;

}  // namespace
