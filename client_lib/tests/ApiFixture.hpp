/*
 * Supplies the scripted proxy, the session wrapper and the wire records that the API tests share.
 * A request arrives on the proxy's reading thread, where ApiProxy records it, wakes waiting tests
 * and then runs the reply registered for its type. The test thread meanwhile registers replies and
 * reads the recorded frames, so both are guarded by one mutex. A request type without a reply is
 * recorded but left unanswered, which tests use to keep a call pending. Create the ApiProxy before
 * the ApiSession, so that the session closes first.
 */
#pragma once
// A fake proxy scripted per request type for the exported functions, sessions
// opened through them, and builders of the proxy's response records.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeProxy.hpp"
#include "TempDir.hpp"
#include "api/StatisticsRecords.hpp"
#include "endpoints/ProxyEndpointRecords.hpp"
#include "zelclient.h"

namespace zel::api_test {

using zel::testing::FakeConnection;
using zel::testing::FakeFrame;
using zel::testing::FakeProxy;
using namespace std::chrono_literals;

// One request as the proxy saw it; for a passed descriptor, the identity of
// the file it names.
struct SeenFrame {
  proxy_req header{};
  std::vector<uint8_t> payload;
  // One entry per descriptor, in order; 0 stands for a descriptor that fstat could not query.
  std::vector<ino_t> fd_inodes;
};

// A copy of a field of a packed wire record: the test macros bind references,
// which a packed field cannot take.
template <typename T>
T field(T value) {
  return value;
}

// Copies the records' memory as it is, so T must be trivially copyable. An empty vector gives an
// empty result.
template <typename T>
std::vector<uint8_t> bytes_of(const std::vector<T>& records) {
  std::vector<uint8_t> bytes(records.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), records.data(), bytes.size());
  return bytes;
}

// The handler registered with the fake proxy captures this, so the object has to stay at one
// address for its whole life.
class ApiProxy {
 public:
  // Answers the request; runs on the proxy's reading thread.
  using Reply = std::function<void(FakeConnection&, const FakeFrame&)>;

  explicit ApiProxy(FakeProxy::Transport transport = FakeProxy::Transport::Unix)
      : proxy_(transport == FakeProxy::Transport::Unix ? FakeProxy::listen_unix(dir_ / "proxy.sock")
                                                       : FakeProxy::listen_tcp()) {
    // Every client version is accepted unless a test says otherwise.
    answer_status(PROXY_REQ_CLIENT_VERSION_VALIDATE, ZT_SUCCESS);
    proxy_->set_handler([this](FakeConnection& connection, FakeFrame& frame) { handle(connection, frame); });
  }

  // Ends the proxy before the mutex, the replies and the seen frames, which its handler uses, are
  // destroyed.
  ~ApiProxy() { proxy_.reset(); }

  // Replaces an earlier reply for the same type and applies to requests handled from then on; one
  // already being answered keeps its own copy.
  void answer(uint16_t type, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[type] = std::move(reply);
  }

  // The status and payload for every request of the type; `tweak` may set the
  // type fields of the response header.
  void answer_with(uint16_t type, uint32_t status, std::vector<uint8_t> payload = {},
                   std::function<void(proxy_resp&)> tweak = {}) {
    // The reply owns its payload and sends it again for each request. tweak runs last, so it can
    // override what response_for filled in.
    answer(type, [status, payload = std::move(payload), tweak](FakeConnection& connection, const FakeFrame& frame) {
      proxy_resp response = FakeProxy::response_for(frame.header, status, payload.size());
      if (tweak) tweak(response);
      connection.send_response(response, payload.data(), payload.size());
    });
  }

  void answer_status(uint16_t type, uint32_t status) { answer_with(type, status); }

  // The endpoint list, its count in the response header.
  void answer_endpoints(const std::vector<proxy_resp_ep_list_payload>& records) {
    // The count field is 16 bits wide, hence the cast.
    const auto count = static_cast<uint16_t>(records.size());
    answer_with(PROXY_REQ_EP_LIST, ZT_SUCCESS, bytes_of(records),
                [count](proxy_resp& response) { response.args.ep.ep_count = count; });
  }

  // Returns copies in order of arrival, so the caller can inspect them without the lock while more
  // requests come in.
  std::vector<SeenFrame> frames(uint16_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SeenFrame> found;
    for (const auto& frame : seen_)
      if (frame.header.req_type == type) found.push_back(frame);
    return found;
  }

  size_t count(uint16_t type) { return frames(type).size(); }

  size_t total() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.size();
  }

  // Counts from the start of the proxy's life, not from this call: it returns at once if n
  // requests have already arrived, and false after the timeout.
  bool wait_for(uint16_t type, size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t found = 0;
      for (const auto& frame : seen_) found += frame.header.req_type == type ? 1 : 0;
      return found >= n;
    });
  }

  std::string address() const { return proxy_->address(); }
  FakeProxy& fake() { return *proxy_; }

 private:
  void handle(FakeConnection& connection, FakeFrame& frame) {
    SeenFrame seen;
    seen.header = frame.header;
    seen.payload = frame.payload;
    for (int fd : frame.fds) {
      struct stat st {};
      seen.fd_inodes.push_back(::fstat(fd, &st) == 0 ? st.st_ino : 0);
    }
    // Copied out under the lock and run without it. A reply that sleeps or sends would otherwise
    // block frames, wait_for and answer on the test thread.
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(std::move(seen));
      auto found = replies_.find(frame.header.req_type);
      if (found != replies_.end()) reply = found->second;
    }
    // Signalled before the reply runs, so wait_for means that a request has arrived, not that it
    // has been answered.
    cv_.notify_all();
    if (reply) reply(connection, frame);
  }

  zel::testing::TempDir dir_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<uint16_t, Reply> replies_;
  std::vector<SeenFrame> seen_;
  std::unique_ptr<FakeProxy> proxy_;
};

// A session opened and closed through the exported functions.
class ApiSession {
 public:
  explicit ApiSession(ApiProxy& proxy, FakeProxy::Transport transport = FakeProxy::Transport::Unix) {
    if (transport == FakeProxy::Transport::Unix) {
      status_ = zt_session_create_via_unix_socket(proxy.address().c_str(), &handle_);
    } else {
      const std::string address = proxy.address();
      const auto colon = address.rfind(':');
      status_ = zt_session_create_via_tcp_ipv4_socket(address.substr(0, colon).c_str(),
                                                      std::stoi(address.substr(colon + 1)), &handle_);
    }
  }
  ~ApiSession() { close(); }
  // The destructor closes the handle, so a copy would close it twice.
  ApiSession(const ApiSession&) = delete;
  ApiSession& operator=(const ApiSession&) = delete;

  // Can be called early by a test; the handle is cleared, so the destructor's later call does
  // nothing and reports success.
  zt_status_code close() {
    zt_status_code result = ZT_SUCCESS;
    if (handle_ != nullptr) result = zt_session_close(handle_);
    handle_ = nullptr;
    return result;
  }

  zt_session* get() const { return handle_; }
  zt_status_code status() const { return status_; }

 private:
  zt_session* handle_ = nullptr;
  zt_status_code status_ = ZT_FAILURE_UNKOWN;
};

// Unused bytes become zero. Text that fills the field or exceeds it is cut to size and leaves no
// terminating zero.
inline void copy_text(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// An endpoint-list record of device `index` on interface `type` (1 PCIe, 2 USB).
inline proxy_resp_ep_list_payload endpoint_record(uint32_t index, uint32_t type) {
  proxy_resp_ep_list_payload record;
  std::memset(&record, 0, sizeof record);
  // One bit per device, so index must stay below 64.
  record.ep_mask = uint64_t{1} << index;
  record.gpio0 = 0x10 + index;
  record.gpio1 = 0x20 + index;
  record.device_uid = 0xabc0 + index;
  record.device_id = 2;
  record.vendor_id = 0x1e50;
  copy_text(record.chip.id, sizeof record.chip.id, "ZEL2-" + std::to_string(index));
  copy_text(record.chip.rev, sizeof record.chip.rev, "B0");
  record.chip.control_processor_count = 4;
  record.chip.neural_processor_count = 16;
  record.chip.l2_memory_size = 8u << 20;
  record.dram.vendor_id = 0xff;
  copy_text(record.dram.vendor_name, sizeof record.dram.vendor_name, "Micron");
  // 4 GiB plus 1 GiB: 5 GiB does not fit in 32 bits, so a size cut short on the way would show.
  record.dram.size = (uint64_t{1} << 32) + 0x4000'0000u;
  record.dram.rev_id1 = 1;
  record.dram.rev_id2 = 2;
  record.dram.density = 3;
  record.dram.io_width = 4;
  record.iface.type = type;
  record.iface.bus_num = 3 + index;
  record.iface.device_num = 7;
  record.iface.port_num = 9;
  copy_text(record.iface.sysfs_path, sizeof record.iface.sysfs_path,
            "/sys/bus/pci/devices/0000:0" + std::to_string(index) + ":00.0");
  return record;
}

// Endpoints 0 .. n-1, all PCIe unless `types` says otherwise.
inline std::vector<proxy_resp_ep_list_payload> endpoint_records(std::vector<uint32_t> types) {
  std::vector<proxy_resp_ep_list_payload> records;
  for (uint32_t i = 0; i < types.size(); ++i) records.push_back(endpoint_record(i, types[i]));
  return records;
}

template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the deadline is looked at, so it is evaluated at least once even
  // with a zero limit.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace zel::api_test
