// The host-interface request handle: command ids from one process-wide
// counter, the one-shot completion and its sliced wait, and the text dump of
// both records, checked against dumps written out by hand.
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ComponentLogCapture.hpp"
#include "hif_handle/HifHandle.hpp"

namespace {

using namespace tvx::wox::proxy::hif_handle;
using tvx::wox::zeldevice::hif_put;

// The first handle of the process is made before any test runs, so that its
// id is known however the tests are run.
struct FirstHandle : ::testing::Environment {
  void SetUp() override {
    log = std::make_unique<zel::testing::ComponentLogCapture>("HifHandle");
    request = std::make_shared<hif_req_t>();
    request->cmd_id = 0x12345678;
    handle = std::make_shared<HifHandle>(6, request);
    second = std::make_shared<HifHandle>(6, std::make_shared<hif_req_t>());
    timeout_result = handle->wait_for_future(0);
    lines = log->lines();
  }
  void TearDown() override { log.reset(); }

  std::unique_ptr<zel::testing::ComponentLogCapture> log;
  std::shared_ptr<hif_req_t> request;
  std::shared_ptr<HifHandle> handle, second;
  zt_status_code timeout_result = ZT_SUCCESS;
  std::vector<std::string> lines;
};
FirstHandle* first = static_cast<FirstHandle*>(::testing::AddGlobalTestEnvironment(new FirstHandle));

TEST(HifHandleTest, FirstCommandIdAndLoggerName) {
  EXPECT_EQ(first->request->cmd_id, 0xABCD0000u);  // the creator's value replaced
  EXPECT_EQ(first->handle->get_hif_req(), first->request);
  EXPECT_EQ(first->handle->get_hif_req()->cmd_id, 0xABCD0000u);
  EXPECT_EQ(first->second->get_hif_req()->cmd_id, 0xABCD0001u);
  EXPECT_EQ(first->timeout_result, ZT_HIF_TIMEOUT);
  ASSERT_FALSE(first->lines.empty());
  // "<level> [thread][instance] message": the instance carries the id in decimal.
  EXPECT_EQ(first->lines[0].rfind("warning [", 0), 0u);
  EXPECT_NE(first->lines[0].find("][HifHandle_2882338816] timeout detail=HIF Request Header:"), std::string::npos);
}

TEST(HifHandleTest, LaterHandlesCountOn) {
  auto a = std::make_shared<HifHandle>(6, std::make_shared<hif_req_t>());
  auto b = std::make_shared<HifHandle>(6, std::make_shared<hif_req_t>());
  EXPECT_EQ(b->get_hif_req()->cmd_id, a->get_hif_req()->cmd_id + 1);
  EXPECT_GT(a->get_hif_req()->cmd_id, 0xABCD0001u);
  EXPECT_EQ(a->get_qid(), 6);
}

TEST(HifHandleTest, ZeroAndNegativeTimeoutsOnAPendingHandle) {
  zel::testing::ComponentLogCapture log("HifHandle");
  for (int64_t timeout : {int64_t{0}, int64_t{-1}, int64_t{-60'000'000}}) {
    SCOPED_TRACE(timeout);
    log.clear();
    HifHandle handle(6, std::make_shared<hif_req_t>());
    EXPECT_EQ(handle.wait_for_future(timeout), ZT_HIF_TIMEOUT);
    EXPECT_EQ(log.count("timeout detail=HIF Request Header:"), 1u);
    EXPECT_NE(log.text().find("  cmd_id: 0x" + [&] {
      std::ostringstream os;
      os << std::hex << handle.get_hif_req()->cmd_id;
      return os.str();
    }()), std::string::npos);
    // Completed, the same waits answer 0 and log nothing.
    handle.set_promise_value(HIF_COMPLETED);
    log.clear();
    EXPECT_EQ(handle.wait_for_future(timeout), ZT_SUCCESS);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(handle.get_from_future(), HIF_COMPLETED);
  }
}

TEST(HifHandleTest, CompletionBetweenSlicesIsSeen) {
  // The completion comes after the first one-second slice has run out; the
  // time-out is far away, so only a wait that gives up early answers 304.
  HifHandle handle(6, std::make_shared<hif_req_t>());
  std::promise<void> waiting;
  std::thread responder([&] {
    waiting.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    handle.set_hif_rsp(std::make_shared<hif_rsp_t>());
    handle.set_promise_value(HIF_ABORTED);
  });
  waiting.set_value();
  EXPECT_EQ(handle.wait_for_future(60'000'000), ZT_SUCCESS);
  responder.join();
  EXPECT_EQ(handle.get_from_future(), HIF_ABORTED);
  EXPECT_GE(handle.get_elapsed_us(), 1'300'000);
}

void expect_future_error(const std::function<void()>& call, std::future_errc expected) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), expected);
  }
}

TEST(HifHandleTest, CompletionIsOneShot) {
  HifHandle handle(6, std::make_shared<hif_req_t>());
  EXPECT_EQ(handle.get_elapsed_us(), 0);
  EXPECT_FALSE(handle.is_complete());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  handle.set_promise_value(7);
  // Looking does not take the value, nor end a wait.
  EXPECT_TRUE(handle.is_complete());
  EXPECT_EQ(handle.get_elapsed_us(), 0);
  expect_future_error([&] { handle.set_promise_value(0); }, std::future_errc::promise_already_satisfied);
  EXPECT_EQ(handle.wait_for_future(1'000'000), ZT_SUCCESS);
  // Counted from construction, not from the start of the wait.
  EXPECT_GE(handle.get_elapsed_us(), 5'000);
  EXPECT_EQ(handle.get_from_future(), 7);
  EXPECT_TRUE(handle.is_complete());
  expect_future_error([&] { handle.get_from_future(); }, std::future_errc::no_state);
}

TEST(HifHandleTest, BytesToHex) {
  const uint8_t bytes[] = {0x00, 0x0a, 0xff, 0x10};
  std::stringstream out;
  out << 12 << ':';
  bytes_to_hex(bytes, sizeof bytes, out);
  out << 12;
  EXPECT_EQ(out.str(), "12:0 a ff 10 12");  // the stream's own format is left as it was
}

// A request of `type` with distinct values in every field the dump reads.
std::shared_ptr<hif_req_t> request_of(uint16_t type) {
  auto req = std::make_shared<hif_req_t>();
  req->type = type;
  req->qid = 0;
  req->no_rsp = 0;
  hif_put<16, uint32_t>(*req, 3);
  hif_put<20, uint64_t>(*req, 0x8e000000);  // also ios_idx 0x8e000000 and num_loops 0 when read as 32-bit words
  hif_put<28, uint32_t>(*req, 0xff);
  hif_put<44, uint32_t>(*req, 1);
  hif_put<64, uint32_t>(*req, 0x20);
  return req;
}

std::shared_ptr<hif_rsp_t> response_of(uint16_t type) {
  auto rsp = std::make_shared<hif_rsp_t>();
  rsp->type = type;
  rsp->qid = 6;
  rsp->status = 0xff;
  hif_put<16, uint32_t>(*rsp, 2);
  hif_put<28, uint32_t>(*rsp, 0x1234);
  hif_put<36, uint32_t>(*rsp, 0);
  hif_put<40, uint32_t>(*rsp, 0xfab0fab0);
  hif_put<48, uint32_t>(*rsp, 0xfab0fab1);
  return rsp;
}

std::string header(uint32_t cmd_id, const char* type, const char* qid) {
  std::ostringstream os;
  os << "HIF Request Header:\n  cmd_id: 0x" << std::hex << cmd_id << "\n  type: " << type << "\n  qid: " << qid
     << "\n  no_rsp: 0\nHIF Request Data:\n";
  return os.str();
}

std::string response_header(uint32_t cmd_id, const char* type) {
  std::ostringstream os;
  os << "HIF Response Header:\n  cmd_id: 0x" << std::hex << cmd_id << "\n  type: " << type
     << "\n  qid: 0x6\n  status: 0xff\nHIF Response Data:\n";
  return os.str();
}

// The bodies that several request types share.
const char* const kModelResponse =
    "  MODEL Response:\n"
    "    model_id: 0x2\n"
    "    status: 0xfab0fab0\n";
const char* const kInferResponse =
    "  INFER Response:\n"
    "    model_idx: 0x2\n"
    "    status: 0xfab0fab1\n"
    "    hw_total_cycles: 0x1234\n"
    "    token_cnt: 0\n";
const char* const kLlmInferRequest =
    "  LLM_INFER Request:\n"
    "    model_idx: 0x3\n"
    "    token_idx: 0xff\n"
    "    token_cnt: 0x20\n";

TEST(HifHandleTest, GoldenDumps) {
  struct Case {
    uint16_t type;
    const char* type_text;
    const char* request_body;
    const char* response_body;
  };
  const std::vector<Case> cases{
      {256, "0x100",
       "  MODEL_LOAD Request:\n"
       "    model_id: 0x3\n"
       "    model_meta_addr: 0x8e000000\n",
       kModelResponse},
      {258, "0x102",
       "  INFER Request:\n"
       "    model_idx: 0x3\n"
       "    dummy_en: 0x1\n"
       "    ios_idx: 0x8e000000\n"
       "    num_loops: 0\n",
       kInferResponse},
      {272, "0x110",
       "  LLM_MODEL_LOAD Request:\n"
       "    model_id: 0x3\n"
       "    ztm_addr: 0x8e000000\n",
       kModelResponse},
      {274, "0x112", kLlmInferRequest, kInferResponse},
      {275, "0x113", kLlmInferRequest, kInferResponse},
      {257, "0x101", "  MODEL_UNLOAD Request:\n", "  Unknown response type: 0x99\n"},
      {276, "0x114", "  Unknown request type: 0x114\n", "  Unknown response type: 0x99\n"},
      {0, "0", "  Unknown request type: 0\n", "  Unknown response type: 0x99\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    HifHandle handle(6, request_of(c.type));
    const uint32_t id = handle.get_hif_req()->cmd_id;
    EXPECT_EQ(handle.print(), header(id, c.type_text, "0") + c.request_body);
    // The device stores the response, with the request's command id, before completing.
    auto rsp = response_of(0x99);
    rsp->cmd_id = id;
    handle.set_hif_rsp(rsp);
    handle.set_promise_value(HIF_COMPLETED);
    EXPECT_EQ(handle.print(), header(id, c.type_text, "0") + c.request_body + response_header(id, "0x99") +
                                  c.response_body);
  }
}

TEST(HifHandleTest, DumpOfHeaderBytes) {
  auto req = std::make_shared<hif_req_t>();
  req->type = 257;
  req->qid = 0xff;
  req->no_rsp = 1;
  HifHandle handle(6, req);
  const std::string dump = handle.print();
  EXPECT_NE(dump.find("  qid: 0xff\n  no_rsp: 0x1\n"), std::string::npos);
  EXPECT_EQ(handle.get_hif_rsp(), nullptr);
  EXPECT_EQ(dump.find("HIF Response"), std::string::npos);
}

}  // namespace
