// Runs the C program built on the public header and the shared library
// against a fake proxy.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "ApiFixture.hpp"

namespace zel::api_test {
namespace {

std::string run_consumer(const std::string& arguments, int& status) {
  const std::string command = std::string(ZEL_C_CONSUMER_PATH) + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return "popen failed";
  }
  std::string output;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  status = ::pclose(pipe);
  return output;
}

TEST(ApiCConsumerTest, CProgramUsesTheSharedLibraryAgainstAProxy) {
  ApiProxy proxy;
  proxy.answer_endpoints(endpoint_records({1, 2}));
  std::vector<proxy_resp_ep_stats_payload> stats(2);
  std::memset(stats.data(), 0, stats.size() * sizeof(proxy_resp_ep_stats_payload));
  for (uint32_t i = 0; i < 2; ++i) {
    stats[i].ep_mask = uint64_t{1} << i;
    stats[i].ep_state = ENDPOINT_STATE_ACTIVE;
    stats[i].raw_temperature[0] = 500;
    stats[i].raw_temperature[1] = 500;
  }
  proxy.answer_with(PROXY_REQ_EP_STATS, ZT_SUCCESS, bytes_of(stats),
                    [](proxy_resp& response) { response.args.ep.ep_count = 2; });
  proxy.answer_with(PROXY_REQ_EP_BSY_STATS, ZT_SUCCESS,
                    bytes_of(std::vector<proxy_resp_ep_busy_payload>{{1, 1, {0, 0, 0}}}));

  int status = 0;
  const std::string output = run_consumer("'" + proxy.address() + "'", status);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  ASSERT_EQ(WEXITSTATUS(status), 0) << output;

  for (const char* line : {"version 131841\n", "endpoints 2\n", "endpoint 1 ZEL2-0 Micron 1\n",
                           "endpoint 2 ZEL2-1 Micron 2\n", "temperature 69.410 state 2\n", "busy 1\n", "closed\n"})
    EXPECT_NE(output.find(line), std::string::npos) << line << "\nin:\n" << output;
  EXPECT_EQ(proxy.count(PROXY_REQ_EP_STATS), 1u);

  std::ostringstream sizes;
  sizes << "sizes " << sizeof(zt_session) << ' ' << sizeof(zt_endpoint) << ' ' << sizeof(zt_endpoint_details) << ' '
        << sizeof(zt_endpoint_iface_info) << ' ' << sizeof(zt_endpoint_statistics) << ' '
        << sizeof(zt_endpoint_hw_statistics) << ' ' << sizeof(zt_model_handle_t) << ' ' << sizeof(zt_shm_descriptor)
        << ' ' << sizeof(zt_product_version) << '\n';
  EXPECT_NE(output.find(sizes.str()), std::string::npos) << sizes.str() << "in:\n" << output;
}

// A program that ends with a session it never closed (its proxy gone, or it
// just stops): what the library made for the handle goes with the process,
// and a leak check at exit (the sanitizer build) finds nothing of it.
TEST(ApiCConsumerTest, ASessionLeftOpenAtExitLeavesNothingBehind) {
  ApiProxy proxy;
  int status = 0;
  const std::string output = run_consumer("'" + proxy.address() + "' leave-open", status);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("left open\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("LeakSanitizer"), std::string::npos) << output;
}

}  // namespace
}  // namespace zel::api_test
