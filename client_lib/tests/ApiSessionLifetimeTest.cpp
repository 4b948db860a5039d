// What a session owns and how long: releases after the proxy went away,
// sessions that do not wait behind each other, many threads on one session
// and on several, the library's logging under an error maximum, and
// descriptors that come with answers.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ApiModelSupport.hpp"
#include "client/Client.hpp"
#include "logger/Logger.hpp"
#include "logger/LoggerConfiguration.hpp"

namespace zel::api_test {
namespace {

using tvx::wox::client_lib::Client;

bool session_lost(zt_session* handle) { return !Client::get_instance()->get_session_obj(handle); }

size_t open_descriptor_count() {
  size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

// After the proxy went away an inference that completed before is still
// waited on, read and freed, one that never got its answer fails, and the
// model and statistics are released; nothing is sent any more.
TEST(ApiSessionLifetimeTest, EverythingIsReleasedAfterTheProxyWentAway) {
  ApiProxy proxy;
  ApiSession session(proxy);
  LoadedModel loaded(proxy, session, small_model());
  ASSERT_EQ(loaded.status(), ZT_SUCCESS);
  // The first inference is answered, the second never.
  auto answered = std::make_shared<std::atomic<int>>(0);
  proxy.answer(PROXY_REQ_INFER, [answered](FakeConnection& connection, const FakeFrame& frame) {
    if (answered->fetch_add(1) > 0) return;
    std::vector<uint8_t> payload(kOutBytes, 0x5a);
    auto tail = stats_tail(1, 1000);
    payload.insert(payload.end(), tail.begin(), tail.end());
    connection.send_response(FakeProxy::response_for(frame.header, ZT_SUCCESS, payload.size()), payload.data(),
                             payload.size());
  });
  Buffers done_buffers, pending_buffers;
  zt_infer_request* done = nullptr;
  zt_infer_request* pending = nullptr;
  ASSERT_EQ(zt_infer_async(session.get(), loaded.endpoint(), loaded.get(), &done_buffers.in, &done_buffers.out, 0,
                           &done),
            ZT_SUCCESS);
  ASSERT_TRUE(eventually([&] { return done_buffers.output[0] == 0x5a; }));
  ASSERT_EQ(zt_infer_async(session.get(), loaded.endpoint(), loaded.get(), &pending_buffers.in,
                           &pending_buffers.out, 0, &pending),
            ZT_SUCCESS);
  ASSERT_TRUE(proxy.wait_for(PROXY_REQ_INFER, 2));

  zt_session* handle = session.get();
  proxy.fake().close_connections();
  ASSERT_TRUE(eventually([&] { return session_lost(handle); }));
  const size_t requests_before = proxy.total();

  uint32_t inflight = 0;
  EXPECT_EQ(zt_infer_get_inflight_count(handle, &inflight), ZT_SUCCESS);
  EXPECT_EQ(inflight, 2u);
  // A wait for any of them returns one, with its own status.
  zt_infer_request* any = nullptr;
  const zt_status_code any_status = zt_infer_wait_for_completion(handle, nullptr, 0, 1000, &any);
  EXPECT_TRUE((any == done && any_status == ZT_SUCCESS) || (any == pending && any_status == ZT_CONNECTION_ERROR))
      << any_status;
  zt_infer_request* completed = nullptr;
  EXPECT_EQ(zt_infer_wait_for_completion(handle, &done, 1, 1000, &completed), ZT_SUCCESS);
  EXPECT_EQ(completed, done);
  EXPECT_EQ(done->status, ZT_INFERENCE_STATUS_COMPLETED);
  ASSERT_NE(done->stats, nullptr);
  EXPECT_EQ(done->stats->hw_cycles, 1000u);
  EXPECT_EQ(done_buffers.output, std::vector<uint8_t>(kOutBytes, 0x5a));
  EXPECT_EQ(zt_infer_wait_for_completion(handle, &pending, 1, 1000, &completed), ZT_CONNECTION_ERROR);
  EXPECT_EQ(pending->status, ZT_INFERENCE_STATUS_FAILED);

  EXPECT_EQ(zt_infer_free(done), ZT_SUCCESS);
  EXPECT_EQ(zt_infer_free(pending), ZT_SUCCESS);
  EXPECT_EQ(zt_infer_get_inflight_count(handle, &inflight), ZT_SUCCESS);
  EXPECT_EQ(inflight, 0u);
  EXPECT_EQ(zt_model_unload(loaded.get()), ZT_SUCCESS);
  loaded.forget();
  // Functions that must ask the proxy say the session is gone.
  zt_endpoint* list = nullptr;
  int count = 0;
  EXPECT_EQ(zt_endpoint_get_list(handle, &list, &count), ZT_SESSION_INVALID_HANDLE);
  EXPECT_EQ(proxy.total(), requests_before);
  // The close releases the rest (the sanitizer build reports any leak).
  EXPECT_EQ(session.close(), ZT_SESSION_INVALID_HANDLE);
}

// A session that connects slowly holds up no other session: inferences on a
// connected session complete while another thread is still trying to reach
// a socket nobody listens on.
TEST(ApiSessionLifetimeTest, SlowConnectHoldsUpNoOtherSession) {
  ApiProxy proxy;
  ApiSession session(proxy);
  LoadedModel loaded(proxy, session, small_model());
  ASSERT_EQ(loaded.status(), ZT_SUCCESS);
  answer_infers(proxy, PROXY_REQ_INFER, kOutBytes);

  zel::testing::TempDir dir;
  const std::string nobody = (dir / "nobody.sock").string();
  std::atomic<bool> connect_ended{false};
  std::atomic<bool> connect_started{false};
  std::thread connecting([&] {
    zt_session* other = nullptr;
    connect_started = true;
    EXPECT_EQ(zt_session_create_via_unix_socket(nobody.c_str(), &other), ZT_SESSION_INVALID_HANDLE);
    connect_ended = true;
  });
  while (!connect_started) std::this_thread::yield();
  // The connect retries for seconds; give it a moment to be under way.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 20; ++i) {
    Buffers b;
    zt_infer_request* request = nullptr;
    ASSERT_EQ(zt_infer_sync(session.get(), loaded.endpoint(), loaded.get(), &b.in, &b.out, 10000, 0, &request),
              ZT_SUCCESS);
    EXPECT_EQ(zt_infer_free(request), ZT_SUCCESS);
  }
  EXPECT_FALSE(connect_ended.load()) << "the inferences waited for the other session's connect";
  connecting.join();
}

// Submits and collects `count` inferences on one session.
void infer_many(ApiSession& session, LoadedModel& loaded, int count, std::atomic<int>& failures) {
  for (int i = 0; i < count; ++i) {
    Buffers b;
    zt_infer_request* request = nullptr;
    if (zt_infer_async(session.get(), loaded.endpoint(), loaded.get(), &b.in, &b.out, 0, &request) != ZT_SUCCESS) {
      ++failures;
      continue;
    }
    zt_infer_request* done = nullptr;
    if (zt_infer_wait_for_completion(session.get(), &request, 1, 30000, &done) != ZT_SUCCESS || done != request ||
        b.output[0] != 0x5a)
      ++failures;
    if (zt_infer_free(request) != ZT_SUCCESS) ++failures;
  }
}

TEST(ApiSessionLifetimeTest, ThreadsSubmitAndWaitOnOneSessionAndOnSeveral) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  {
    SCOPED_TRACE("one session");
    ApiProxy proxy;
    ApiSession session(proxy);
    LoadedModel loaded(proxy, session, small_model());
    ASSERT_EQ(loaded.status(), ZT_SUCCESS);
    answer_infers(proxy, PROXY_REQ_INFER, kOutBytes);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] { infer_many(session, loaded, kPerThread, failures); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(proxy.count(PROXY_REQ_INFER), size_t{kThreads * kPerThread});
  }
  {
    SCOPED_TRACE("several sessions");
    std::vector<std::unique_ptr<ApiProxy>> proxies;
    std::vector<std::unique_ptr<ApiSession>> sessions;
    std::vector<std::unique_ptr<LoadedModel>> models;
    for (int s = 0; s < 3; ++s) {
      proxies.push_back(std::make_unique<ApiProxy>());
      sessions.push_back(std::make_unique<ApiSession>(*proxies.back()));
      models.push_back(std::make_unique<LoadedModel>(*proxies.back(), *sessions.back(), small_model()));
      ASSERT_EQ(models.back()->status(), ZT_SUCCESS);
      answer_infers(*proxies.back(), PROXY_REQ_INFER, kOutBytes);
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2 * 3; ++t)
      threads.emplace_back([&, t] { infer_many(*sessions[t % 3], *models[t % 3], kPerThread, failures); });
    // Meanwhile a fourth session comes and goes.
    for (int round = 0; round < 5; ++round) {
      ApiProxy extra;
      ApiSession short_lived(extra);
      EXPECT_EQ(short_lived.status(), ZT_SUCCESS);
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (auto& proxy : proxies) EXPECT_EQ(proxy->count(PROXY_REQ_INFER), size_t{2 * kPerThread});
  }
}

// An application that set up logging from a default record has an error
// maximum of 1: the library's own error lines, in a call or on the loop
// thread, end neither the call nor the loop.
TEST(ApiSessionLifetimeTest, ErrorMaximumEndsNoCallAndNoLoopThread) {
  auto* factory = tvx::wox::logger::LoggerFactory::get_instance();
  auto config = std::make_shared<tvx::wox::conf_mgmnt::LoggerConfiguration>();
  ASSERT_EQ(config->max_error_count, 1);
  factory->init(config);
  struct Restore {
    ~Restore() {
      auto* f = tvx::wox::logger::LoggerFactory::get_instance();
      f->set_max_error_count(-1);
      f->set_max_warn_count(-1);
    }
  } restore;

  ApiProxy proxy;
  ApiSession session(proxy);
  ASSERT_EQ(session.status(), ZT_SUCCESS);
  // Failing calls that log errors return their status.
  zt_model stale{};
  zt_session foreign{};
  stale.session = &foreign;
  EXPECT_EQ(zt_model_unload(&stale), ZT_SESSION_INVALID_HANDLE);
  uint32_t inflight = 0;
  EXPECT_EQ(zt_infer_get_inflight_count(&foreign, &inflight), ZT_SESSION_INVALID_HANDLE);
  zt_infer_request* none = nullptr;
  EXPECT_EQ(zt_infer_wait_for_completion(session.get(), nullptr, 0, 0, &none), ZT_INFER_REQUEST_INVALID_HANDLE);
  // An answer nobody asked for is logged as an error on the loop thread.
  proxy_req unknown{};
  unknown.req_id = 0x7fff0000u;
  unknown.req_type = PROXY_REQ_UTILS_ECHO;
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(proxy.fake().connection(0)->respond(unknown, ZT_SUCCESS, bytes, sizeof bytes));
  // The loop still serves the session.
  EXPECT_EQ(zt_validate_session(session.get()), ZT_SUCCESS);
  EXPECT_EQ(zt_validate_session(session.get()), ZT_SUCCESS);
}

// A proxy that attaches descriptors to its answers does not fill the
// client's descriptor table: every descriptor no request expects is closed.
TEST(ApiSessionLifetimeTest, DescriptorsThatComeWithAnswersAreClosed) {
  const int passed = ::memfd_create("zel-passed", MFD_CLOEXEC);
  ASSERT_GE(passed, 0);
  ApiProxy proxy;
  ApiSession session(proxy);
  ASSERT_EQ(session.status(), ZT_SUCCESS);
  proxy.answer(PROXY_REQ_CLIENT_VERSION_VALIDATE, [passed](FakeConnection& connection, const FakeFrame& frame) {
    connection.send_response_with_fds(FakeProxy::response_for(frame.header, ZT_SUCCESS, 0), nullptr, 0,
                                      {passed, passed, passed});
  });
  ASSERT_EQ(zt_validate_session(session.get()), ZT_SUCCESS);
  const size_t before = open_descriptor_count();
  constexpr int kAnswers = 300;
  for (int i = 0; i < kAnswers; ++i) ASSERT_EQ(zt_validate_session(session.get()), ZT_SUCCESS);
  const size_t after = open_descriptor_count();
  EXPECT_LT(after, before + 10) << "descriptors kept: " << after - before;
  ::close(passed);
}

}  // namespace
}  // namespace zel::api_test
