// The functions kept without effect: their results for any arguments, and
// that they change nothing.
#include <gtest/gtest.h>

#include <functional>

#include "ApiFixture.hpp"

namespace zel::api_test {
namespace {

// One row of the table below. The lambda in each row fixes every argument except the session, so
// the test can run a row with different handles.
struct NoEffectCase {
  const char* name;
  // Returns the function's own status, or ZT_FAILURE_UNKOWN when the lambda sees that an out
  // parameter was written. That value differs from the expected one, so a changed output fails the
  // same comparison as a wrong status.
  std::function<zt_status_code(zt_session*)> call;
  zt_status_code expected;
};

// Most rows pass null for the pointers they don't check afterwards, so an implementation that
// began to dereference them would crash here. The two close rows run on the live session before
// later rows use it, so they must leave it open.
const NoEffectCase kCases[] = {
    {"bringup", [](zt_session* s) { return zt_endpoint_bringup(s, nullptr); }, ZT_OPERATION_NOT_SUPPORTED},
    {"bringup_with_flags", [](zt_session* s) { return zt_endpoint_bringup_with_flags(s, nullptr, 1); }, ZT_OPERATION_NOT_SUPPORTED},
    {"takedown", [](zt_session* s) { return zt_endpoint_takedown(s, nullptr); }, ZT_OPERATION_NOT_SUPPORTED},
    {"takedown_with_options_flags",
     [](zt_session* s) { return zt_endpoint_takedown_with_options_flags(s, nullptr, nullptr, 1); }, ZT_OPERATION_NOT_SUPPORTED},
    {"enter_power_state", [](zt_session* s) { return zt_endpoint_enter_power_state(s, nullptr, 3); }, ZT_OPERATION_NOT_SUPPORTED},
    {"enter_power_state_with_flags",
     [](zt_session* s) { return zt_endpoint_enter_power_state_with_flags(s, nullptr, 3, 1); }, ZT_OPERATION_NOT_SUPPORTED},
    {"power_state_callback",
     [](zt_session* s) { return zt_register_endpoint_power_state_callback(s, nullptr, nullptr, nullptr); }, ZT_OPERATION_NOT_SUPPORTED},
    {"fault_callback", [](zt_session* s) { return zt_register_fault_callback(s, nullptr, nullptr); }, ZT_OPERATION_NOT_SUPPORTED},
    {"close_abrupt", [](zt_session* s) { return zt_session_close_abrupt(s); }, ZT_OPERATION_NOT_SUPPORTED},
    {"close_with_flags", [](zt_session* s) { return zt_session_close_with_flags(s, 1); }, ZT_OPERATION_NOT_SUPPORTED},
    {"load_from_file_cache",
     [](zt_session* s) {
       void* model = nullptr;
       const auto rc = zt_model_load_from_file_cache(s, nullptr, "/nonexistent", "m", &model);
       return model == nullptr ? rc : ZT_FAILURE_UNKOWN;
     },
     ZT_OPERATION_NOT_SUPPORTED},
    {"load_from_blob_cache",
     [](zt_session* s) {
       void* model = nullptr;
       const auto rc = zt_model_load_from_blob_cache(s, nullptr, nullptr, "m", &model);
       return model == nullptr ? rc : ZT_FAILURE_UNKOWN;
     },
     ZT_OPERATION_NOT_SUPPORTED},
    {"load_from_blob_with_flags",
     [](zt_session* s) {
       void* model = nullptr;
       const auto rc = zt_model_load_from_blob_with_flags(s, nullptr, nullptr, "m", &model, 1);
       return model == nullptr ? rc : ZT_FAILURE_UNKOWN;
     },
     ZT_OPERATION_NOT_SUPPORTED},
    {"load_wait_for_completion", [](zt_session*) { return zt_model_load_wait_for_completion(nullptr, 10); },
     ZT_OPERATION_NOT_SUPPORTED},
    {"loaded_endpoint_list",
     [](zt_session*) {
       zt_endpoint* list = nullptr;
       // Starts at -1 rather than 0, because an implementation that reported an empty list would
       // write 0 and go unnoticed.
       int count = -1;
       const auto rc = zt_model_get_loaded_endpoint_list(nullptr, &list, &count);
       return list == nullptr && count == -1 ? rc : ZT_FAILURE_UNKOWN;
     },
     ZT_OPERATION_NOT_SUPPORTED},
    {"dynamic_op_size",
     [](zt_session*) {
       // An arbitrary nonzero start value: if the call stored 0 or a real size, the check for 99
       // would turn the result into a failure.
       uint64_t size = 99;
       const auto rc = zt_get_dynamic_op_size(nullptr, 0, &size);
       return size == 99 ? rc : ZT_FAILURE_UNKOWN;
     },
     ZT_OPERATION_NOT_SUPPORTED},
    {"mem_read_with_flags",
     [](zt_session* s) {
       uint32_t value = 99;
       const auto rc = zt_mem_read_with_flags(s, nullptr, 0, &value, 1);
       return value == 99 ? rc : ZT_FAILURE_UNKOWN;
     },
     ZT_OPERATION_NOT_SUPPORTED},
};

TEST(ApiNoEffectTest, ReturnTheirFixedResultsAndChangeNothing) {
  ApiProxy proxy;
  ApiSession session(proxy);
  ASSERT_EQ(session.status(), ZT_SUCCESS);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A null session must give the same status as a live one, so no handle check may come before
    // the fixed result.
    EXPECT_EQ(c.call(nullptr), c.expected);
    EXPECT_EQ(c.call(session.get()), c.expected);
  }
  // Kept out of the table because its result is compared with UINT64_MAX, not with a status code.
  EXPECT_EQ(zt_get_req_id(nullptr), UINT64_MAX);
  // Nothing went to the proxy but the version checks, and the session still answers.
  EXPECT_EQ(zt_validate_session(session.get()), ZT_SUCCESS);
  // One check comes from opening the session and one from the validate call just above.
  EXPECT_EQ(proxy.count(PROXY_REQ_CLIENT_VERSION_VALIDATE), 2u);
  // The total equals the version check count, so none of the table's calls, run twice each, sent a
  // request of another type.
  EXPECT_EQ(proxy.total(), 2u);
}

}  // namespace
}  // namespace zel::api_test
