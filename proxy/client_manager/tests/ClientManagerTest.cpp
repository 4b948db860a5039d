/*
 * Tests the client manager's numbering and the mock client's answers without a socket.
 * MockUnderTest makes a client through the process-wide manager, gives it a FakeTransReceiver and
 * starts its workers; a test then sends requests through on_request and looks at what the fake
 * recorded. Worker answers come from other threads, so tests wait for a number of answers before
 * reading them. Because the manager is shared, each fixture disconnects its client at the end.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "client_manager/ConnectedClientManager.hpp"
#include "client_manager/MockConnectedClient.hpp"
#include "common/zt_status_code.h"
#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "transporter/ITransReceiver.hpp"
#include "transporter/ZelRawPayload.hpp"
#include "transporter/ZelSfdPayload.hpp"

namespace tvx::wox::proxy::client_manager {
namespace {

using namespace std::chrono_literals;
namespace conf = conf_mgmnt::proxy;

// Takes a plain number rather than the enum, so that a test can also pass a kind the factory does
// not know.
std::shared_ptr<conf::ClientType> kind(int32_t k) {
  auto t = std::make_shared<conf::ClientType>();
  t->cm_type = k;
  return t;
}

// Only sets the announced payload size; the caller has to pass a payload of that length to match.
proxy_req request(uint64_t id, uint16_t type, uint64_t payload_size = 0) {
  proxy_req r{};
  r.vermagic = vermagic;
  r.req_id = id;
  r.req_type = type;
  r.payload_size = payload_size;
  return r;
}

// Records what the client sends, from whatever thread.
class FakeTransReceiver : public transporter::ITransReceiver {
 public:
  struct Sent {
    proxy_resp header;
    PayloadBytes payload;
  };

  int32_t on_receive(std::shared_ptr<proxy_req>, std::shared_ptr<std::vector<uint8_t>>,
                     std::shared_ptr<void>) override {
    return 0;
  }
  // Copies the header under the lock, so a test can read it later whatever the client does with
  // its own.
  int32_t send(std::shared_ptr<proxy_resp> header, std::shared_ptr<std::vector<uint8_t>> payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back({*header, std::move(payload)});
    changed_.notify_all();
    return 0;
  }
  int32_t on_disconnect() override { return 0; }
  std::string get_name() override { return "FakeTransReceiver"; }
  int32_t init() override { return 0; }
  int32_t start_reading() override { return 0; }
  // Only counts the calls, which lets a test tell one shutdown from a repeated one.
  int32_t shutdown() override {
    ++shutdowns;
    return 0;
  }
  std::optional<transporter::PeerCredentials> get_peer_credentials() override { return std::nullopt; }

  // Returns true as soon as at least count answers are there, counting those recorded before the
  // call. A false result after the full timeout is how tests show that no answer came.
  bool wait_for(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
  }
  // A copy, so that the test can sort and read it while workers may still be sending.
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

  std::atomic<int> shutdowns{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sent> sent_;
};

// The client as it is after a connection: made, connected to a transreceiver and running.
struct MockUnderTest {
  MockUnderTest() {
    get_client_manager()->init(kind(conf::MOCK));
    auto made = get_client_manager()->create_client();
    client = std::dynamic_pointer_cast<MockConnectedClient>(made.value_or(nullptr));
    transreceiver = std::make_shared<FakeTransReceiver>();
    client->set_transreceiver(transreceiver);
    client->init();
    client->run();
  }
  // The manager's table and the running workers hold references to the client, so releasing the
  // member alone would not end it. A test may have disconnected already; the second call does
  // nothing.
  ~MockUnderTest() { client->on_disconnect(); }

  // Goes through the IZelPayload overload of on_request. An empty vector becomes a null payload,
  // which the client answers with a payload size of 0.
  int32_t send(const proxy_req& r, std::vector<uint8_t> payload = {}) {
    auto header = std::make_shared<proxy_req>(r);
    auto bytes = payload.empty() ? nullptr : std::make_shared<std::vector<uint8_t>>(std::move(payload));
    return client->on_request(header, std::make_shared<transporter::ZelRawPayload>(header, bytes, client));
  }

  std::shared_ptr<MockConnectedClient> client;
  std::shared_ptr<FakeTransReceiver> transreceiver;
};

TEST(ConnectedClientManagerTest, IdsAreNeverReusedAndNamesFollowTheKind) {
  ConnectedClientManager manager("ConnectedClientManager");
  EXPECT_FALSE(manager.create_client()) << "no client kind before init";

  manager.init(kind(conf::MOCK));
  auto first = manager.create_client();
  auto second = manager.create_client();
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ((*first)->get_id(), 1u) << "the refused attempt before init took no id";
  EXPECT_EQ((*first)->get_instance_name(), "MockConnectedClient_1");
  EXPECT_EQ((*second)->get_instance_name(), "MockConnectedClient_2");
  EXPECT_EQ(manager.get_client(1), *first);

  std::weak_ptr<IConnectedClient> weak = *first;
  first.reset();
  manager.remove_client(1);
  EXPECT_TRUE(weak.expired()) << "the table held the last reference";
  EXPECT_FALSE(manager.get_client(1));
  // An unknown id is ignored: the second client is still counted below.
  manager.remove_client(99);
  EXPECT_EQ(manager.client_count(), 1u);

  // With settings in place, an attempt takes an id even when no client comes of it, unlike the
  // attempt before the first init: 1 and 2 are made, 3 and 4 are refused, and the next client gets
  // 5.
  manager.init(kind(7));
  EXPECT_FALSE(manager.create_client()) << "neither MOCK nor NORMAL";
  EXPECT_FALSE(manager.create_client());
  EXPECT_EQ(manager.client_count(), 1u);
  manager.init(kind(conf::MOCK));
  // Ids 3 and 4 went to the attempts that made no client.
  EXPECT_EQ((*manager.create_client())->get_id(), 5u);
  (*second)->on_disconnect();
}

TEST(MockConnectedClientTest, ModelLoadAndUnloadAreAnsweredByTheWorkers) {
  MockUnderTest m;
  const std::vector<uint8_t> model(100, 0x5a);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(m.send(request(11, PROXY_REQ_MODEL_LOAD, model.size()), model), 0);
  EXPECT_EQ(m.send(request(12, PROXY_REQ_MODEL_REMOVE)), 0);
  ASSERT_TRUE(m.transreceiver->wait_for(2, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto sent = m.transreceiver->sent();
  // Two workers answer independently, so the unload may come first; sorting by id puts request 11
  // at index 0 and 12 at index 1.
  std::sort(sent.begin(), sent.end(), [](auto& a, auto& b) { return a.header.resp_id < b.header.resp_id; });

  const auto& load = sent[0].header;
  EXPECT_EQ(load.resp_id, 11u);
  EXPECT_EQ(load.resp_type, PROXY_REQ_MODEL_LOAD);
  EXPECT_EQ(load.payload_size, 100u);
  EXPECT_EQ(load.args.model_load.ep_id, 1u);
  EXPECT_EQ(load.args.model_load.model_id_t, 361u);
  // request() sets vermagic, but the answer does not copy it.
  EXPECT_EQ(load.vermagic, 0u);
  EXPECT_EQ(*sent[0].payload, model);

  const auto& unload = sent[1].header;
  EXPECT_EQ(unload.resp_id, 12u);
  EXPECT_EQ(unload.resp_type, PROXY_REQ_MODEL_REMOVE);
  EXPECT_EQ(unload.args.model_load.ep_id, 0u);
  EXPECT_EQ(unload.args.model_load.model_id_t, 0u);
  EXPECT_EQ(unload.payload_size, 0u);
}

TEST(MockConnectedClientTest, LoopbackIsAnsweredAtOnceAndAnnouncesWhatItCarries) {
  MockUnderTest m;
  m.send(request(21, PROXY_REQ_LOOPBACK));
  m.send(request(22, PROXY_REQ_LOOPBACK, 5), {1, 2, 3, 4, 5});
  // Read without waiting: an answer sent from another thread could still be missing here.
  auto sent = m.transreceiver->sent();
  ASSERT_EQ(sent.size(), 2u) << "loopback answers leave on the calling thread";
  EXPECT_EQ(sent[0].header.resp_id, 21u);
  EXPECT_EQ(sent[0].header.resp_type, 0);
  EXPECT_EQ(sent[0].header.payload_size, 0u);
  EXPECT_EQ(sent[1].header.payload_size, 5u);
  EXPECT_EQ(*sent[1].payload, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST(MockConnectedClientTest, OtherCodesGetNoAnswerAndLookupsAreEmpty) {
  MockUnderTest m;
  // Inference is in this list because it is held for the next init() rather than answered.
  for (uint16_t code : std::vector<uint16_t>{PROXY_REQ_EP_LIST, PROXY_REQ_INFER, PROXY_REQ_UTILS_ECHO, PROXY_REQ_VERSION_GET, 0})
    m.send(request(30 + code, code));
  // Longer than the workers' one-second poll, so each has gone round its loop at least once before
  // silence counts as no answer.
  EXPECT_FALSE(m.transreceiver->wait_for(1, 1500ms));
  for (uint32_t id : {0u, 1u, 127u}) {
    EXPECT_FALSE(m.client->get_shm_buf(id));
    EXPECT_FALSE(m.client->get_model_obj_from_model_map(id));
    EXPECT_FALSE(m.client->increment_shm_bufid_counter(id));
    EXPECT_FALSE(m.client->decrement_shm_bufid_counter(id));
    EXPECT_EQ(m.client->get_shm_bufid_counter(id), 0u);
  }
  EXPECT_FALSE(m.client->get_client_map());
}

TEST(MockConnectedClientTest, HeldInferenceIsAnsweredByInit) {
  MockUnderTest m;
  m.send(request(41, PROXY_REQ_INFER, 3), {7, 8, 9});
  // The fixture's own init() ran before anything was held, so the answer can come only from this
  // second call, which also replaces the workers and therefore needs run() again.
  m.client->init();
  m.client->run();
  ASSERT_TRUE(m.transreceiver->wait_for(1, 10s));
  const auto sent = m.transreceiver->sent();
  EXPECT_EQ(sent[0].header.resp_id, 41u);
  EXPECT_EQ(sent[0].header.resp_type, PROXY_REQ_INFER);
  EXPECT_EQ(sent[0].header.payload_size, 3u);
}

TEST(MockConnectedClientTest, DisconnectStopsTheWorkersShutsDownAndLeavesTheTable) {
  MockUnderTest m;
  // Read from the client, since the ids of the shared manager depend on which tests ran before.
  const uint64_t id = m.client->get_id();
  EXPECT_TRUE(get_client_manager()->get_client(id));
  m.client->on_disconnect();
  EXPECT_EQ(m.transreceiver->shutdowns, 1);
  EXPECT_FALSE(get_client_manager()->get_client(id));
  m.send(request(51, PROXY_REQ_MODEL_LOAD));
  EXPECT_FALSE(m.transreceiver->wait_for(1, 1500ms)) << "queued after the disconnect, answered anyway";
  // A repeated disconnect must not reach the transreceiver again, so the count stays at 1.
  m.client->on_disconnect();
  EXPECT_EQ(m.transreceiver->shutdowns, 1);
}

// The mock does not answer this request type, yet the descriptor must still be closed: on_request
// does that before it looks at the type.
TEST(MockConnectedClientTest, PassedDescriptorsAreClosed) {
  MockUnderTest m;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto header = std::make_shared<proxy_req>(request(61, PROXY_REQ_CLIENT_REGSHM, 16));
  header->fd_count = 1;
  // Hands over the write end with offset 0 and size 64; the test keeps only the read end and
  // closes that itself.
  auto payload = std::make_shared<transporter::ZelSfdPayload>(
      header, std::make_shared<std::vector<int32_t>>(std::vector<int32_t>{fds[1]}),
      std::make_shared<std::vector<uint64_t>>(1, 0), std::make_shared<std::vector<uint64_t>>(1, 64), m.client);
  m.client->on_request(header, payload);
  char c;
  // A read from an empty pipe returns 0 only once the last write end is closed, which shows that
  // the client closed fds[1].
  EXPECT_EQ(::read(fds[0], &c, 1), 0) << "the passed descriptor was left open";
  ::close(fds[0]);
}

}  // namespace
}  // namespace tvx::wox::proxy::client_manager
