/*
 * Records what a connected client does to its neighbours and lets a test choose how those
 * neighbours reply. A request handed to the client may ask the factory for a flow, which logs the
 * arguments and returns a flow carrying the preset statuses, while an answer from the client lands
 * in the transreceiver's list. Tests drain both logs with take(), so each check sees just what
 * happened since the previous one. Those logs and the flows' call lists are guarded by mutexes
 * because the client also works on threads of its own. The free functions at the end build the
 * requests, descriptor lists and memory files that go in.
 */
#pragma once
// Test doubles of the neighbours of a connected client: the transreceiver,
// the flow factory and its flows, the device manager, the model directory
// and the client manager.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "client_manager/ConnectedClient.hpp"
#include "client_manager/IConnectedClientManager.hpp"
#include "common/zt_status_code.h"
#include "DeviceManagerStub.hpp"
#include "ProxyModelStubs.hpp"

namespace cctest {

using namespace tvx::wox::proxy;
using client_manager::ClientSHMBuffer;
using client_manager::ConnectedClient;

// Header and payload are held by value, so an answer can still be checked after the client has
// released or reused its own buffers.
struct Sent {
  proxy_resp header;
  std::vector<uint8_t> payload;
};

class FakeTransReceiver : public transporter::ITransReceiver {
 public:
  int32_t on_receive(std::shared_ptr<proxy_req>, std::shared_ptr<std::vector<uint8_t>>, std::shared_ptr<void>) override {
    return 0;
  }
  // A null payload is stored as an empty vector, so a test cannot tell the two apart here.
  int32_t send(std::shared_ptr<proxy_resp> header, std::shared_ptr<std::vector<uint8_t>> payload) override {
    std::lock_guard<std::mutex> lock(mutex);
    sent.push_back({*header, payload ? *payload : std::vector<uint8_t>{}});
    return 0;
  }
  int32_t on_disconnect() override { return 0; }
  std::string get_name() override { return "FakeTransReceiver"; }
  int32_t init() override { return 0; }
  int32_t start_reading() override { return 0; }
  // The comma operator counts the call and still returns 0, so a test can check that closing shut
  // the transport down exactly once.
  int32_t shutdown() override { return ++shutdowns, 0; }
  std::optional<transporter::PeerCredentials> get_peer_credentials() override { return creds; }

  std::vector<Sent> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(sent, {});
  }

  // The peer is root by default (pid 1, uid 0, gid 0), so privileged requests pass unless a test
  // says otherwise. An empty optional stands for a peer without credentials, such as one over TCP.
  std::optional<transporter::PeerCredentials> creds = transporter::PeerCredentials{1, 0, 0};
  std::atomic<int> shutdowns{0};
  std::mutex mutex;
  std::vector<Sent> sent;
};

// Logs the steps its caller takes, in order, and does no work. A failing status does not block
// later calls, so the log shows whether the caller itself stopped at the failure.
class FakeFlow : public flows::IFlow {
 public:
  std::string get_instance_name() override { return "FakeFlow"; }
  zt_status_code run() override { return record("run", run_status); }
  zt_status_code begin() override { return record("begin", begin_status); }
  flows::status_code_fields wait_for_result() override { return {}; }
  zt_status_code wait() override { return record("wait", ZT_SUCCESS); }
  zt_status_code finish() override { return record("finish", ZT_SUCCESS); }
  zt_status_code abort() override { return record("abort", ZT_SUCCESS); }
  zt_status_code init() override { return record("init", init_status); }
  // Not logged, like the state and status getters, so expected call lists must leave it out.
  zt_status_code wait_for_completion() override { return ZT_SUCCESS; }
  flows::FlowState get_flow_state() override { return flows::FLOW_INIT; }
  zt_status_code get_status() override { return ZT_SUCCESS; }
  void set_flow_state(flows::FlowState) override {}
  std::optional<std::shared_ptr<flows::IFlow>> get_parent_flow() override { return std::nullopt; }
  std::optional<std::shared_ptr<std::vector<std::shared_ptr<flows::IFlow>>>> get_subflows() override {
    return std::nullopt;
  }
  std::shared_ptr<device_manager::IDevice> get_device() override { return {}; }

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls_;
  }
  int count(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), what));
  }

  // The factory fills these in before it hands the flow out; changing the factory's own statuses
  // later does not reach a flow already made.
  zt_status_code init_status = ZT_SUCCESS;
  zt_status_code run_status = ZT_SUCCESS;
  zt_status_code begin_status = ZT_SUCCESS;

 private:
  // The name is logged whatever the status, so a failed step still shows: with init failing and
  // the caller then finishing, the list reads init, finish.
  zt_status_code record(const char* what, zt_status_code status) {
    std::lock_guard<std::mutex> lock(mutex);
    calls_.emplace_back(what);
    return status;
  }
  std::mutex mutex;
  std::vector<std::string> calls_;
};

// One create_flow call with its arguments. The shared pointers keep the client, request and flow
// alive, so a test that expects one of them to be destroyed must drop its records first.
struct FlowCall {
  flows::FlowType type;
  std::shared_ptr<proxy_req> request;
  transporter::PayloadBytes payload;
  transporter::FdAttributeList ip_fds;
  transporter::FdAttributeList op_fds;
  std::shared_ptr<client_manager::IConnectedClient> client;
  std::shared_ptr<device_manager::IDevice> device;
  std::shared_ptr<model::IModel> model;
  flows::DeviceListPtr devices;
  std::shared_ptr<FakeFlow> flow;
  // The thread that called create_flow, which shows whether the client started the flow on the
  // caller's thread or on its own.
  std::thread::id thread;
};

class FakeFlowFactory : public flows::IFlowFactory {
 public:
  std::optional<std::shared_ptr<flows::IFlow>> create_flow(
      flows::FlowType type, std::shared_ptr<proxy_req> request, transporter::PayloadBytes payload,
      transporter::FdAttributeList ip_fds, transporter::FdAttributeList op_fds,
      std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<flows::IFlow>,
      std::shared_ptr<device_manager::IDevice> device, std::shared_ptr<model::IModel> model,
      flows::DeviceListPtr devices) override {
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<FakeFlow> flow;
    if (make_flows) {
      flow = std::make_shared<FakeFlow>();
      flow->init_status = init_status;
      flow->run_status = run_status;
      flow->begin_status = begin_status;
    }
    // Logged even when no flow is made, so a test can tell a refused creation from one that was
    // never asked for; flow is then null.
    calls.push_back(
        {type, request, payload, ip_fds, op_fds, client, device, model, devices, flow, std::this_thread::get_id()});
    // Returning the null pointer itself would give an optional that holds a value, and the caller
    // would take it for a flow.
    if (!flow) return std::nullopt;
    return flow;
  }

  std::vector<FlowCall> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(calls, {});
  }

  bool make_flows = true;
  zt_status_code init_status = ZT_SUCCESS;
  zt_status_code run_status = ZT_SUCCESS;
  zt_status_code begin_status = ZT_SUCCESS;
  std::mutex mutex;
  std::vector<FlowCall> calls;
};

using FakeDevice = zel::testing::StubDevice;

class FakeDeviceManager : public zel::testing::StubDeviceManager {
 public:
  std::string get_name() override { return "FakeDeviceManager"; }
  bool submit_flow(std::shared_ptr<flows::IFlow>) override { return true; }
  std::optional<device_manager::DeviceList> get_list_of_good_devices() override { return good; }
  std::optional<device_manager::DeviceList> get_list_of_devices() override { return good; }
  // Bit n of the mask selects the good device with id n, and bits that match none are ignored.
  // With good devices 0, 2 and 40, mask 0x3 gives device 0 alone, while 0x2 gives nullopt rather
  // than an empty list.
  std::optional<device_manager::DeviceList> devices_by_epid_bitmask(uint64_t mask) override {
    if (!good) return std::nullopt;
    device_manager::DeviceList out;
    // The id is compared with 64 before the shift, since shifting a 64-bit value by 64 or more is
    // undefined.
    for (auto& d : *good)
      if (d->get_id() < 64 && (mask >> d->get_id()) & 1) out.push_back(d);
    if (out.empty()) return std::nullopt;
    return out;
  }
  std::optional<std::shared_ptr<model::IModel>> get_model_by_id(uint32_t id) override {
    auto it = models.find(id);
    if (it == models.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<model_map::MasterMap> get_master_map() override { return master; }
  bool insert_client_model_device_map(std::shared_ptr<client_manager::IConnectedClient> client,
                                      std::shared_ptr<model_map::ModelDeviceMap> map) override {
    master->insert(client, map);
    return true;
  }

  // Serves as both the good and the full device list. Unset means no list at all, which differs
  // from a list that is empty.
  std::optional<device_manager::DeviceList> good;
  std::map<uint32_t, std::shared_ptr<model::IModel>> models;
  // Its entries hold clients that in turn hold this manager, so a test has to erase its client
  // from the map or neither is freed.
  std::shared_ptr<model_map::MasterMap> master = std::make_shared<model_map::MasterMap>();
};

using FakeModel = zel::testing::StubModel;


class FakeClientManager : public client_manager::IConnectedClientManager {
 public:
  std::string get_name() override { return "FakeClientManager"; }
  std::optional<std::shared_ptr<client_manager::IConnectedClient>> create_client() override { return std::nullopt; }
  std::shared_ptr<client_manager::IConnectedClient> get_client(uint64_t) override { return {}; }
  void remove_client(uint64_t id) override { removed.push_back(id); }
  void init(std::shared_ptr<tvx::wox::conf_mgmnt::proxy::ClientType>) override {}
  void run() override {}
  void exit() override {}
  std::vector<uint64_t> removed;
};

// A payload built by hand: bytes, or shared-memory records, or descriptors.
class FakePayload : public transporter::IZelPayload {
 public:
  void init() override {}
  void run() override {}
  void exit() override {}
  std::shared_ptr<void> get_extra_payload() override { return {}; }
  int32_t get_payload_type() override { return type; }
  std::shared_ptr<std::vector<uint8_t*>> get_buffer_addresses() override { return {}; }
  transporter::PayloadBytes get_payload_bytes() override { return bytes; }
  uint64_t get_extra_value() override { return 0; }
  int32_t get_extra_flag() override { return 0; }
  uint64_t get_buffer_offset(uint32_t) override { return 0; }
  // Builds a new list, inputs before outputs, that shares the records themselves. It is never
  // null, whereas the two getters below return null for a side that was not set.
  transporter::FdAttributeList get_all_fd_attributes() override {
    auto all = std::make_shared<std::vector<std::shared_ptr<transporter::fd_attributes>>>();
    if (inputs) all->insert(all->end(), inputs->begin(), inputs->end());
    if (outputs) all->insert(all->end(), outputs->begin(), outputs->end());
    return all;
  }
  transporter::FdAttributeList get_output_fd_attributes() override { return outputs; }
  transporter::FdAttributeList get_input_fd_attributes() override { return inputs; }

  int32_t type = transporter::kRawPayloadType;
  transporter::PayloadBytes bytes;
  transporter::FdAttributeList inputs;
  transporter::FdAttributeList outputs;
};

// Each record gets its own copy. An empty argument gives an empty list, not a null one. The fd
// field carries a descriptor or, for shared-memory inference, the id of a registered buffer.
inline transporter::FdAttributeList records(std::vector<transporter::fd_attributes> list) {
  auto out = std::make_shared<std::vector<std::shared_ptr<transporter::fd_attributes>>>();
  for (auto& r : list) out->push_back(std::make_shared<transporter::fd_attributes>(r));
  return out;
}

inline std::shared_ptr<proxy_req> request(uint64_t id, uint16_t type) {
  auto req = std::make_shared<proxy_req>();
  // Clears ep_id, flag, payload_size and args, so a test sets just the fields it is about.
  std::memset(req.get(), 0, sizeof(proxy_req));
  req->vermagic = vermagic;
  req->req_id = id;
  req->req_type = type;
  // This and the echo tag are nonzero so that a test can see them copied into the answer; a zeroed
  // header would not match.
  req->req_ret_type = 2;
  req->echo_tag = 0xab;
  return req;
}

// The caller owns the descriptor. Either failure gives -1, and the file is closed if it could not
// be sized.
inline int make_memfd(size_t size) {
  const int fd = ::memfd_create("cctest", MFD_CLOEXEC);
  // A new memfd has length 0; growing it here gives the size that registrations are checked
  // against, and the added bytes read as zero.
  if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Looks at the number alone: if a later open reuses it, a closed descriptor appears open, so check
// before opening anything else.
inline bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace cctest
