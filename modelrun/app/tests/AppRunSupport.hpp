#pragma once
// Runs an application's four steps in this process, as main does, and
// collects what they wrote to standard output and standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FakeProxy.hpp"
#include "Zel2ModelFile.hpp"
#include "mode/BaseApp.hpp"

namespace app_test {

struct AppRun {
  std::string out;
  std::string err;
};

inline AppRun run_steps(tvx::wox::modelrun::mode::BaseApp& app) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  app.init();
  app.run();
  app.wait();
  app.exit();
  AppRun r;
  r.err = ::testing::internal::GetCapturedStderr();
  r.out = ::testing::internal::GetCapturedStdout();
  // The applications leave the session to the process's end.
  zt_session_close(app.get_telvix_proxy_session());
  return r;
}

// The answer to one inference of the classification fixture model: on
// success its output bytes and the statistics tail that follows them.
inline void send_infer_answer(zel::testing::FakeConnection& connection, const proxy_req& header, uint32_t status) {
  constexpr size_t kTail = 160;
  const size_t out = static_cast<size_t>(zel::testing::model_files::Zel2Output{}.buffer_size());
  std::vector<uint8_t> payload;
  if (status == ZT_SUCCESS) {
    payload.assign(out + kTail, 0);
    std::fill_n(payload.begin(), out, 0x5a);
    const uint64_t index = 1, cycles = 1000;
    const int32_t clock = 500;
    std::memcpy(payload.data() + out + 8, &index, 8);
    std::memcpy(payload.data() + out + 28, &clock, 4);
    std::memcpy(payload.data() + out + 36, &cycles, 8);
  }
  proxy_resp response = zel::testing::FakeProxy::response_for(header, status, payload.size());
  response.args.infer.ep_id = 1;
  connection.send_response(response, payload.data(), payload.size());
}

}  // namespace app_test
