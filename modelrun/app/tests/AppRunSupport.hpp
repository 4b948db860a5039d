#pragma once
// Runs an application's four steps in this process, as main does, and
// collects what they wrote to standard output and standard error.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace app_test
