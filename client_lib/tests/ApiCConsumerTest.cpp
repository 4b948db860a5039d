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

  const std::string command = std::string(ZEL_C_CONSUMER_PATH) + " '" + proxy.address() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = ::pclose(pipe);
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

}  // namespace
}  // namespace zel::api_test
