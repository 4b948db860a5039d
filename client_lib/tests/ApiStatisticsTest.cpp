// Statistics functions through a fake proxy: the published figures of the raw
// records, DRAM and hardware statistics, inconsistent answers and releases.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "ApiFixture.hpp"
#include "client/Client.hpp"

namespace zel::api_test {
namespace {

// Scripts raw statistics records into a fake proxy, calls the exported statistics functions and
// compares the published structures with what was sent. The fixture offers two endpoints and opens
// one session; a test then queues its answer, makes the call and frees the result. Endpoints
// appear as bits of a mask in requests and records, so both together are 0x3. The record builders
// give related fields different values, which exposes a mixed-up field. Further tests cover
// answers that contradict themselves, and releases after the connection has ended.
constexpr uint32_t kPcie = 1;

proxy_resp_ep_stats_payload stats_record(uint32_t index) {
  proxy_resp_ep_stats_payload record;
  // The record is sent as raw bytes, so clearing it first gives defined values to padding and to
  // the array entries left unset.
  std::memset(&record, 0, sizeof record);
  // One bit per endpoint: index 0 gives mask 0x1 and index 1 gives 0x2.
  record.ep_mask = uint64_t{1} << index;
  record.ep_state = ENDPOINT_STATE_IDLE;
  record.core_clk = 800 + index;
  record.dram_clk = 1600;
  record.aux_clk[0] = 400;
  record.aux_clk[1] = 200;
  record.raw_voltage[0] = 1000;
  record.raw_voltage[1] = 1000;
  record.raw_temperature[0] = 500;
  record.raw_temperature[1] = 500;
  record.num_inference_queues = 1;
  record.inference_queue[1] = 1024;
  record.num_models = index;  // endpoint i has i models
  for (uint32_t m = 0; m < index; ++m) {
    record.models[m].model_id = 0xc0de0000 + m;
    record.models[m].value = 1000000;
    // Bit 32 is set on top of 150528 to show what happens to the upper half: the published input
    // size is 150528 alone.
    record.models[m].input_size = (uint64_t{1} << 32) + 150528;
    record.models[m].output_size = 4000;
  }
  record.dram.ep_mask = record.ep_mask;
  // The six sizes run from 1 GiB to 6 GiB, so each published DRAM figure can be traced to its
  // position in the record.
  for (uint64_t k = 0; k < 6; ++k) record.dram.sizes[k] = (k + 1) << 30;
  record.soft_reset_count = 3;
  return record;
}

proxy_ep_dram_stats dram_record(uint32_t index) { return stats_record(index).dram; }

class ApiStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The endpoint list has to be in place before a test asks for it, whether through list() or
    // through a call that fetches it on its own.
    proxy_.answer_endpoints(endpoint_records({kPcie, kPcie}));
    session_ = std::make_unique<ApiSession>(proxy_);
    ASSERT_EQ(session_->status(), ZT_SUCCESS);
  }

  // Answers code `type` with `records`, counting `count` of them in the header.
  template <typename T>
  void answer(uint16_t type, const std::vector<T>& records, int count = -1, uint32_t status = ZT_SUCCESS) {
    // A negative count stands for the true number of records. Any other value goes into the header
    // as given, so a test can make header and payload disagree.
    const auto counted = static_cast<uint16_t>(count < 0 ? records.size() : count);
    proxy_.answer_with(type, status, bytes_of(records),
                       [counted](proxy_resp& response) { response.args.ep.ep_count = counted; });
  }

  // The helper returns a value, and the fatal ASSERT macros work only in functions returning void,
  // hence the EXPECT here and in list().
  zt_endpoint* all_group() {
    zt_endpoint* group = nullptr;
    EXPECT_EQ(zt_endpoint_get_default_group(session(), ZT_ENDPOINT_DEFAULT_GROUP_ALL, &group), ZT_SUCCESS);
    return group;
  }

  zt_endpoint* list() {
    zt_endpoint* endpoints = nullptr;
    int count = 0;
    EXPECT_EQ(zt_endpoint_get_list(session(), &endpoints, &count), ZT_SUCCESS);
    EXPECT_EQ(count, 2);
    return endpoints;
  }

  zt_session* session() { return session_->get(); }

  ApiProxy proxy_;
  // Declared after the proxy and therefore destroyed before it, so the session ends while its
  // proxy still exists.
  std::unique_ptr<ApiSession> session_;
};

TEST_F(ApiStatisticsTest, RawSensorReadingsBecomeVoltsAndDegrees) {
  // The voltages follow the mean of both readings: 1000 and 2000 average 1500, and 1500 * 0.000596
  // + 0.51106 = 1.40506. The temperatures do not: 300 and 700 have the same mean as 500 and 500
  // but give 65.298 instead of 69.410 degrees, so the raw values must not be averaged before the
  // conversion.
  const struct {
    uint32_t v0, v1, t0, t1;
    float voltage, temperature;
  } cases[] = {
      {1000, 1000, 500, 500, 1.10706f, 69.40962f},
      {0, 0, 0, 0, 0.51106f, -62.861f},
      {1000, 2000, 300, 700, 1.40506f, 65.29820f},
      {4095, 0, 1023, 1023, 1.73137f, 155.26280f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.v0 << "/" << c.v1 << " " << c.t0 << "/" << c.t1);
    auto record = stats_record(0);
    record.raw_voltage[0] = c.v0;
    record.raw_voltage[1] = c.v1;
    record.raw_temperature[0] = c.t0;
    record.raw_temperature[1] = c.t1;
    answer(PROXY_REQ_EP_STATS, std::vector{record});
    zt_endpoint_statistics* stats = nullptr;
    int count = 0;
    // Asks for the first endpoint alone, which matches the single record scripted above.
    ASSERT_EQ(zt_endpoint_get_statistics(session(), &list()[0], &stats, &count), ZT_SUCCESS);
    ASSERT_EQ(count, 1);
    // The results are floats, so they are compared within a tolerance, a wider one for the larger
    // temperature figures.
    EXPECT_NEAR(stats[0].core_voltage, c.voltage, 1e-5);
    EXPECT_NEAR(stats[0].temperature, c.temperature, 1e-3);
    EXPECT_EQ(zt_endpoint_free_statistics(stats, count), ZT_SUCCESS);
  }
}

TEST_F(ApiStatisticsTest, FillsEveryFieldOfTheStatisticsRecords) {
  zt_endpoint* endpoints = list();
  answer(PROXY_REQ_EP_STATS, std::vector{stats_record(0), stats_record(1)});
  zt_endpoint* group = all_group();
  zt_endpoint_statistics* stats = nullptr;
  int count = 0;
  ASSERT_EQ(zt_endpoint_get_statistics(session(), group, &stats, &count), ZT_SUCCESS);
  ASSERT_EQ(count, 2);
  auto frames = proxy_.frames(PROXY_REQ_EP_STATS);
  ASSERT_EQ(frames.size(), 1u);
  // The group is sent as a mask with bits 0 and 1 set. One request covers both endpoints.
  EXPECT_EQ(field(frames[0].header.ep_id), 0x3u);
  EXPECT_EQ(field(frames[0].header.flag), 0u);
  EXPECT_EQ(field(frames[0].header.payload_size), 0u);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const zt_endpoint_statistics& s = stats[i];
    // The record points into the array that list() returned; it does not carry a copy of the
    // endpoint.
    EXPECT_EQ(s.endpoint, &endpoints[i]);
    EXPECT_EQ(s.state, ZT_ENDPOINT_STATE_IDLE);
    EXPECT_EQ(s.core_clk, 800u + i);
    EXPECT_EQ(s.dram_clk, 1600u);
    EXPECT_EQ(s.aux_clk[0], 400u);
    EXPECT_EQ(s.aux_clk[1], 200u);
    ASSERT_EQ(s.num_inference_queues, 1);
    EXPECT_EQ(s.inference_queues[0].words[1], 1024u);
    // Endpoint 0 has no models and endpoint 1 has one, so both the empty and the filled model list
    // are covered. Fatal, because the loop below indexes by this count.
    ASSERT_EQ(s.num_active_models, i);
    for (int m = 0; m < i; ++m) {
      ASSERT_NE(s.models[m].model, nullptr);
      EXPECT_EQ(s.models[m].model->model_id, 0xc0de0000u + m);
      // The proxy reports only a model id here, and the model published with the statistics has no
      // owner.
      EXPECT_EQ(s.models[m].model->owner_ref, nullptr);
      EXPECT_EQ(s.models[m].words[3], 1000000u);
      // The record carried 4294967296 + 150528; only the low 32 bits are published.
      EXPECT_EQ(s.models[m].input_size, 150528u);
      EXPECT_EQ(s.models[m].output_size, 4000u);
    }
    EXPECT_EQ(s.dram.endpoint, &endpoints[i]);
    EXPECT_EQ(s.dram.ep_total_dram_size, uint64_t{1} << 30);
    EXPECT_EQ(s.dram.ep_total_tensor_occupancy_size, uint64_t{6} << 30);
    EXPECT_EQ(s.soft_reset_count, 3u);
  }
  EXPECT_EQ(zt_endpoint_free_statistics(stats, count), ZT_SUCCESS);
}

TEST_F(ApiStatisticsTest, WithoutAGroupAllEndpointsAreAskedForAfterTheListIsFetched) {
  answer(PROXY_REQ_EP_STATS, std::vector{stats_record(0), stats_record(1)});
  zt_endpoint_statistics* stats = nullptr;
  int count = 0;
  ASSERT_EQ(zt_endpoint_get_statistics(session(), nullptr, &stats, &count), ZT_SUCCESS);
  EXPECT_EQ(count, 2);
  // The test never asked for the list itself, so this one request came from the statistics call,
  // which needs the endpoints to build the mask 0x3.
  EXPECT_EQ(proxy_.count(PROXY_REQ_EP_LIST), 1u);
  EXPECT_EQ(field(proxy_.frames(PROXY_REQ_EP_STATS)[0].header.ep_id), 0x3u);
  EXPECT_EQ(zt_endpoint_free_statistics(stats, count), ZT_SUCCESS);
}

TEST_F(ApiStatisticsTest, OptionsAndFlagsTravelAsTheLow16Bits) {
  zt_endpoint* endpoints = list();
  answer(PROXY_REQ_EP_STATS, std::vector{stats_record(0)});
  zt_endpoint_statistics* stats = nullptr;
  int count = 0;
  // 0x70003 & 0xffff is 3, and the flags value 0x10002 below is cut to 2 in the same way.
  int options = 0x70003;
  ASSERT_EQ(zt_endpoint_get_statistics_with_options(session(), &endpoints[0], &stats, &count, &options), ZT_SUCCESS);
  EXPECT_EQ(zt_endpoint_free_statistics(stats, count), ZT_SUCCESS);
  ASSERT_EQ(zt_endpoint_get_statistics_with_flags(session(), &endpoints[0], &stats, &count, 0x10002u), ZT_SUCCESS);
  EXPECT_EQ(zt_endpoint_free_statistics(stats, count), ZT_SUCCESS);
  auto frames = proxy_.frames(PROXY_REQ_EP_STATS);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(field(frames[0].header.flag), 3u);
  EXPECT_EQ(field(frames[1].header.flag), 2u);
  EXPECT_EQ(zt_endpoint_get_statistics_with_options(session(), &endpoints[0], &stats, &count, nullptr),
            ZT_INVALID_HOST_PTR);
}

TEST_F(ApiStatisticsTest, InconsistentAnswersHandOutNothing) {
  zt_endpoint* endpoints = list();
  auto too_many_models = stats_record(0);
  // Only the counter is wrong and the payload keeps its full length, so a length check alone would
  // not catch this. The counter has to be checked before it is used to walk the model array.
  too_many_models.num_models = 129;
  auto too_many_queues = stats_record(0);
  too_many_queues.num_inference_queues = 2;
  const auto one_record = bytes_of(std::vector{stats_record(0)});
  // The request names one endpoint, so in the first case two complete records are still a
  // mismatch. The short record lacks just its last byte.
  const struct {
    const char* name;
    std::vector<uint8_t> payload;
    int counted;
  } cases[] = {
      {"count differs from the group", bytes_of(std::vector{stats_record(0), stats_record(1)}), 2},
      {"no payload", {}, 1},
      {"short record", std::vector<uint8_t>(one_record.begin(), one_record.end() - 1), 1},
      {"more models than a record holds", bytes_of(std::vector{too_many_models}), 1},
      {"more queues than a record holds", bytes_of(std::vector{too_many_queues}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto counted = static_cast<uint16_t>(c.counted);
    proxy_.answer_with(PROXY_REQ_EP_STATS, ZT_SUCCESS, c.payload,
                       [counted](proxy_resp& response) { response.args.ep.ep_count = counted; });
    auto* stats = reinterpret_cast<zt_endpoint_statistics*>(0x1);
    int count = 0;
    EXPECT_EQ(zt_endpoint_get_statistics(session(), &endpoints[0], &stats, &count), ZT_ENDPOINT_INVALID_PARAMS);
    // An inconsistent answer leaves the output untouched, whereas the failure status tested below
    // sets it to null. Callers should go by the returned code.
    EXPECT_EQ(stats, reinterpret_cast<zt_endpoint_statistics*>(0x1));
  }

  proxy_.answer_status(PROXY_REQ_EP_STATS, ZT_HIF_ERROR);
  auto* stats = reinterpret_cast<zt_endpoint_statistics*>(0x1);
  int count = 0;
  // This call hands the proxy's code on as it is; the DRAM call replaces the same error with
  // ZT_ENDPOINT_GET_STATS_FAILED.
  EXPECT_EQ(zt_endpoint_get_statistics(session(), &endpoints[0], &stats, &count), ZT_HIF_ERROR);
  EXPECT_EQ(stats, nullptr);
  EXPECT_EQ(zt_endpoint_get_statistics(session(), &endpoints[0], nullptr, &count), ZT_INVALID_HOST_PTR);
  EXPECT_EQ(zt_endpoint_get_statistics(session(), &endpoints[0], &stats, nullptr), ZT_INVALID_HOST_PTR);
  zt_session foreign{};
  EXPECT_EQ(zt_endpoint_get_statistics(&foreign, &endpoints[0], &stats, &count), ZT_SESSION_INVALID_HANDLE);
  EXPECT_EQ(zt_endpoint_free_statistics(nullptr, 0), ZT_INVALID_HOST_PTR);
}

TEST_F(ApiStatisticsTest, DramStatistics) {
  zt_endpoint* endpoints = list();
  answer(PROXY_REQ_EP_DRAM_STATS, std::vector{dram_record(0), dram_record(1)});
  zt_endpoint_dram_statistics* dram = nullptr;
  int count = 0;
  ASSERT_EQ(zt_endpoint_get_dram_statistics(session(), nullptr, &dram, &count), ZT_SUCCESS);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(field(proxy_.frames(PROXY_REQ_EP_DRAM_STATS)[0].header.ep_id), 0x3u);
  // The fields take the six sizes of the record in order, from 1 GiB in total to 6 GiB for
  // tensors.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(dram[i].endpoint, &endpoints[i]);
    EXPECT_EQ(dram[i].ep_total_dram_size, uint64_t{1} << 30);
    EXPECT_EQ(dram[i].ep_total_dram_occupancy_size, uint64_t{2} << 30);
    EXPECT_EQ(dram[i].ep_total_free_size_remaining, uint64_t{3} << 30);
    EXPECT_EQ(dram[i].ep_total_reserved_occupancy_size, uint64_t{4} << 30);
    EXPECT_EQ(dram[i].ep_total_model_occupancy_size, uint64_t{5} << 30);
    EXPECT_EQ(dram[i].ep_total_tensor_occupancy_size, uint64_t{6} << 30);
  }
  EXPECT_EQ(zt_endpoint_free_dram_statistics(dram), ZT_SUCCESS);

  // Two endpoints are asked for. The first failure counts one record, the second counts two but
  // carries one, and the third fails with a status of its own.
  const struct {
    const char* name;
    uint32_t status;
    int counted;
    std::vector<proxy_ep_dram_stats> records;
    zt_status_code expected;
  } failures[] = {
      {"count differs", ZT_SUCCESS, 1, {dram_record(0)}, ZT_ENDPOINT_INVALID_PARAMS},
      {"fewer records than counted", ZT_SUCCESS, 2, {dram_record(0)}, ZT_ENDPOINT_INVALID_PARAMS},
      {"proxy failure", ZT_HIF_ERROR, 2, {}, ZT_ENDPOINT_GET_STATS_FAILED},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    answer(PROXY_REQ_EP_DRAM_STATS, f.records, f.counted, f.status);
    dram = reinterpret_cast<zt_endpoint_dram_statistics*>(0x1);
    EXPECT_EQ(zt_endpoint_get_dram_statistics(session(), nullptr, &dram, &count), f.expected);
    // Here every failure sets the output to null, including the inconsistent answers that leave it
    // untouched in zt_endpoint_get_statistics.
    EXPECT_EQ(dram, nullptr);
  }
  EXPECT_EQ(zt_endpoint_free_dram_statistics(nullptr), ZT_INVALID_HOST_PTR);
}

TEST_F(ApiStatisticsTest, HardwareStatisticsAreRefusedAtOnce) {
  zt_endpoint* endpoints = list();
  auto* hw = reinterpret_cast<zt_endpoint_hw_statistics*>(0x1);
  int count = 0;
  const auto start = std::chrono::steady_clock::now();
  // The refusal comes from the library itself: the output is set to null, and the count below
  // shows that no request reached the proxy.
  EXPECT_EQ(zt_endpoint_get_hw_statistics(session(), &endpoints[0], &hw, &count), ZT_OPERATION_NOT_SUPPORTED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(hw, nullptr);
  EXPECT_EQ(proxy_.count(PROXY_REQ_EP_HW_STATS), 0u);
  EXPECT_EQ(zt_endpoint_get_hw_statistics(session(), nullptr, &hw, nullptr), ZT_INVALID_HOST_PTR);
  EXPECT_EQ(zt_endpoint_free_hw_statistics(nullptr, 0), ZT_INVALID_HOST_PTR);
}

TEST_F(ApiStatisticsTest, RecordsAreReleasedAfterTheConnectionEnded) {
  answer(PROXY_REQ_EP_STATS, std::vector{stats_record(0), stats_record(1)});
  answer(PROXY_REQ_EP_DRAM_STATS, std::vector{dram_record(0), dram_record(1)});
  zt_endpoint_statistics* stats = nullptr;
  zt_endpoint_dram_statistics* dram = nullptr;
  int count = 0;
  int dram_count = 0;
  ASSERT_EQ(zt_endpoint_get_statistics(session(), nullptr, &stats, &count), ZT_SUCCESS);
  ASSERT_EQ(zt_endpoint_get_dram_statistics(session(), nullptr, &dram, &dram_count), ZT_SUCCESS);
  // Taken before the connection is dropped, since the polling and the last call both use it.
  zt_session* handle = session();
  proxy_.fake().close_connections();
  ASSERT_TRUE(eventually([&] { return !tvx::wox::client_lib::Client::get_instance()->get_session_obj(handle); }));
  // The release functions take no session, and the records stay valid until they are freed, even
  // though their session has ended.
  EXPECT_EQ(zt_endpoint_free_statistics(stats, count), ZT_SUCCESS);
  EXPECT_EQ(zt_endpoint_free_dram_statistics(dram), ZT_SUCCESS);
  EXPECT_EQ(zt_endpoint_get_statistics(handle, nullptr, &stats, &count), ZT_SESSION_INVALID_HANDLE);
}

}  // namespace
}  // namespace zel::api_test
