// Endpoint functions through a fake proxy: the list, the default and custom
// groups, an endpoint's state and its busyness.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "ApiFixture.hpp"

namespace zel::api_test {
namespace {

// Checks how the endpoint functions turn the proxy's list records into endpoints and groups, and
// how they query one endpoint's state and busyness. Each test calls open with the interface types
// it wants, which scripts the list and creates the session, then takes endpoint pointers from
// list. The endpoint at index i has mask 1 << i, and the expected group masks follow from that.
// Tests script a new reply for a request type midway to imitate a changed list or a failing proxy,
// and count frames to prove that bad arguments are refused locally.
constexpr uint32_t kPcie = 1;
constexpr uint32_t kUsb = 2;

class ApiEndpointTest : public ::testing::Test {
 protected:
  // Must run before session() or list(), since session_ is empty until then. ASSERT in here only
  // leaves this helper, not the calling test.
  void open(const std::vector<uint32_t>& types) {
    proxy_.answer_endpoints(endpoint_records(types));
    session_ = std::make_unique<ApiSession>(proxy_);
    ASSERT_EQ(session_->status(), ZT_SUCCESS);
  }
  zt_session* session() { return session_->get(); }

  // Sends a new list request on each call, which matters to tests that count those requests. It
  // uses EXPECT because GoogleTest's ASSERT macros need a function returning void.
  std::vector<zt_endpoint*> list() {
    zt_endpoint* endpoints = nullptr;
    int count = 0;
    EXPECT_EQ(zt_endpoint_get_list(session(), &endpoints, &count), ZT_SUCCESS);
    std::vector<zt_endpoint*> out;
    for (int i = 0; i < count; ++i) out.push_back(&endpoints[i]);
    return out;
  }

  // Comes before session_ so that the session is closed first, with the proxy still present.
  ApiProxy proxy_;
  std::unique_ptr<ApiSession> session_;
};

TEST_F(ApiEndpointTest, ListsEndpointsAndTheDefaultGroups) {
  open({kPcie, kUsb, kPcie});
  auto endpoints = list();
  ASSERT_EQ(endpoints.size(), 3u);
  for (size_t i = 0; i < endpoints.size(); ++i) {
    EXPECT_EQ(endpoints[i]->mask, uint64_t{1} << i);
    EXPECT_EQ(endpoints[i]->session, session());
    EXPECT_STREQ(endpoints[i]->details[0]->chip->id, ("ZEL2-" + std::to_string(i)).c_str());
  }
  EXPECT_EQ(field(proxy_.frames(PROXY_REQ_EP_LIST)[0].header.payload_size), 0u);

  // PCIe devices sit at index 0 and 2, so their group mask is 1 + 4 = 0x5; the USB device at index
  // 1 gives 0x2, and all three together give 0x7.
  const struct {
    int type;
    uint64_t mask;
    int32_t count;
  } cases[] = {{ZT_ENDPOINT_DEFAULT_GROUP_ALL, 0x7, 3},
               {ZT_ENDPOINT_DEFAULT_GROUP_PCIE, 0x5, 2},
               {ZT_ENDPOINT_DEFAULT_GROUP_USB, 0x2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    zt_endpoint* group = nullptr;
    ASSERT_EQ(zt_endpoint_get_default_group(session(), c.type, &group), ZT_SUCCESS);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->mask, c.mask);
    EXPECT_EQ(group->count, c.count);
  }
  // Another type keeps the group that is already there; every call refreshes the table.
  zt_endpoint* kept = endpoints[1];
  ASSERT_EQ(zt_endpoint_get_default_group(session(), 9, &kept), ZT_SUCCESS);
  EXPECT_EQ(kept, endpoints[1]);
  // One request from list, three from the table of cases and one from type 9 make five, so opening
  // the session asked for no list.
  EXPECT_EQ(proxy_.count(PROXY_REQ_EP_LIST), 5u);
}

TEST_F(ApiEndpointTest, DefaultGroupWithoutMembersIsNotAvailable) {
  open({kUsb});
  // A non-null marker, so that the null check below proves the call wrote the pointer.
  zt_endpoint* group = reinterpret_cast<zt_endpoint*>(0x1);
  EXPECT_EQ(zt_endpoint_get_default_group(session(), ZT_ENDPOINT_DEFAULT_GROUP_PCIE, &group),
            ZT_ENDPOINT_NOT_AVAILABLE);
  EXPECT_EQ(group, nullptr);
  EXPECT_EQ(zt_endpoint_get_default_group(session(), 0, nullptr), ZT_INVALID_HOST_PTR);

  proxy_.answer_status(PROXY_REQ_EP_LIST, ZT_INTERNAL_ERROR);
  // A failing list request decides the result before group membership matters; the proxy's status
  // comes back unchanged.
  EXPECT_EQ(zt_endpoint_get_default_group(session(), 0, &group), ZT_INTERNAL_ERROR);
}

TEST_F(ApiEndpointTest, ListWhoseCountChangesBetweenCalls) {
  open({kPcie, kPcie});
  EXPECT_EQ(list().size(), 2u);
  // The list first grows from two to three endpoints, then shrinks to one, to show that nothing of
  // the previous table lingers.
  for (const auto& types : {std::vector<uint32_t>{kPcie, kUsb, kUsb}, std::vector<uint32_t>{kUsb}}) {
    proxy_.answer_endpoints(endpoint_records(types));
    auto endpoints = list();
    ASSERT_EQ(endpoints.size(), types.size());
    // The last of three endpoints has mask 1 << 2 = 4, and a single one has mask 1.
    EXPECT_EQ(endpoints.back()->mask, uint64_t{1} << (types.size() - 1));
    EXPECT_EQ(endpoints.back()->details[0]->iface->type, types.back());
    zt_endpoint* all = nullptr;
    ASSERT_EQ(zt_endpoint_get_default_group(session(), ZT_ENDPOINT_DEFAULT_GROUP_ALL, &all), ZT_SUCCESS);
    EXPECT_EQ(all->count, static_cast<int32_t>(types.size()));
  }
}

TEST_F(ApiEndpointTest, ListCountingMoreRecordsThanArrivedFails) {
  open({kPcie});
  const auto records = endpoint_records({kPcie, kPcie});
  // Uses answer_with because answer_endpoints would set a matching count; here the header claims
  // three records while the payload holds two.
  proxy_.answer_with(PROXY_REQ_EP_LIST, ZT_SUCCESS, bytes_of(records),
                     [](proxy_resp& response) { response.args.ep.ep_count = 3; });
  zt_endpoint* endpoints = reinterpret_cast<zt_endpoint*>(0x1);
  int count = 17;
  EXPECT_EQ(zt_endpoint_get_list(session(), &endpoints, &count), ZT_ENDPOINT_GET_LIST_FAILED);

  proxy_.answer_status(PROXY_REQ_EP_LIST, ZT_SUCCESS);  // no payload at all
  EXPECT_EQ(zt_endpoint_get_list(session(), &endpoints, &count), ZT_ENDPOINT_GET_LIST_FAILED);
  proxy_.answer_status(PROXY_REQ_EP_LIST, ZT_HIF_ERROR);
  EXPECT_EQ(zt_endpoint_get_list(session(), &endpoints, &count), ZT_HIF_ERROR);
  EXPECT_EQ(zt_endpoint_get_list(session(), nullptr, &count), ZT_INVALID_HOST_PTR);
  zt_session foreign{};
  EXPECT_EQ(zt_endpoint_get_list(&foreign, &endpoints, &count), ZT_SESSION_INVALID_HANDLE);
}

TEST_F(ApiEndpointTest, CustomGroupsListTheirMembersInOrder) {
  open({kPcie, kPcie, kUsb});
  auto endpoints = list();
  ASSERT_EQ(endpoints.size(), 3u);
  // Deliberately not in index order: the mask is the same either way, 4 | 1 = 0x5, but the details
  // must follow the order given here.
  zt_endpoint* members[] = {endpoints[2], endpoints[0]};
  zt_endpoint* group = nullptr;
  ASSERT_EQ(zt_endpoint_create_group(session(), members, 2, &group), ZT_SUCCESS);
  EXPECT_EQ(group->mask, 0x5u);
  EXPECT_EQ(group->count, 2);
  EXPECT_EQ(group->group_type, ZT_ENDPOINT_GROUP_TYPE_CUSTOM);
  EXPECT_EQ(group->session, session());
  // Compared by address: the group refers to the same detail records as its member endpoints.
  EXPECT_EQ(group->details[0], endpoints[2]->details[0]);
  EXPECT_EQ(group->details[1], endpoints[0]->details[0]);
  EXPECT_EQ(zt_endpoint_free_group(group), ZT_SUCCESS);

  // Groups of the table and endpoint records are not the caller's to free.
  zt_endpoint* all = nullptr;
  ASSERT_EQ(zt_endpoint_get_default_group(session(), ZT_ENDPOINT_DEFAULT_GROUP_ALL, &all), ZT_SUCCESS);
  EXPECT_EQ(zt_endpoint_free_group(all), ZT_SUCCESS);
  // Succeeds without releasing anything, which the reads of all and endpoints[0] just below depend
  // on.
  EXPECT_EQ(zt_endpoint_free_group(endpoints[0]), ZT_SUCCESS);
  EXPECT_EQ(all->count, 3);
  // 8 MiB is the value endpoint_record writes, so the details are intact after the custom group
  // and both no-op frees.
  EXPECT_EQ(endpoints[0]->details[0]->chip->l2_memory_size, 8u << 20);

  zt_endpoint* out = reinterpret_cast<zt_endpoint*>(0x1);
  EXPECT_EQ(zt_endpoint_create_group(session(), members, -1, &out), ZT_ENDPOINT_INVALID_PARAMS);
  // A refused count also clears the output pointer, so the 0x1 marker is gone.
  EXPECT_EQ(out, nullptr);
  zt_endpoint* with_null[] = {endpoints[0], nullptr};
  EXPECT_EQ(zt_endpoint_create_group(session(), with_null, 2, &out), ZT_ENDPOINT_INVALID_PARAMS);
  EXPECT_EQ(zt_endpoint_create_group(session(), nullptr, 1, &out), ZT_INVALID_HOST_PTR);
  EXPECT_EQ(zt_endpoint_free_group(nullptr), ZT_INVALID_HOST_PTR);
}

TEST_F(ApiEndpointTest, CheckStatusSendsTheMaskAndMapsTheState) {
  open({kPcie, kPcie});
  auto endpoints = list();
  proxy_.answer_with(PROXY_REQ_EP_STATUS, ZT_SUCCESS, {},
                     [](proxy_resp& response) { response.args.ep.ep_state = ENDPOINT_STATE_ACTIVE; });
  // The marker -1 tells a state that was written from one left alone.
  int state = -1;
  ASSERT_EQ(zt_endpoint_check_status(session(), endpoints[1], &state), ZT_SUCCESS);
  EXPECT_EQ(state, ZT_ENDPOINT_STATE_ACTIVE);
  auto frames = proxy_.frames(PROXY_REQ_EP_STATUS);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(field(frames[0].header.ep_id), 2u);
  EXPECT_EQ(field(frames[0].header.payload_size), 0u);

  proxy_.answer_status(PROXY_REQ_EP_STATUS, ZT_HIF_TIMEOUT);
  state = -1;
  EXPECT_EQ(zt_endpoint_check_status(session(), endpoints[0], &state), ZT_HIF_TIMEOUT);
  // On a failed request the proxy's status is returned and the state is not touched.
  EXPECT_EQ(state, -1);

  // An endpoint whose mask is 0 names no device and is refused like a null pointer.
  zt_endpoint no_mask{};
  EXPECT_EQ(zt_endpoint_check_status(session(), &no_mask, &state), ZT_INVALID_HOST_PTR);
  EXPECT_EQ(zt_endpoint_check_status(session(), endpoints[0], nullptr), ZT_INVALID_HOST_PTR);
  // One answered request and one that timed out; the two calls with bad arguments sent nothing.
  EXPECT_EQ(proxy_.count(PROXY_REQ_EP_STATUS), 2u);
}

TEST_F(ApiEndpointTest, BusynessOfOneEndpoint) {
  open({kPcie, kPcie});
  auto endpoints = list();
  proxy_.answer_with(PROXY_REQ_EP_BSY_STATS, ZT_SUCCESS,
                     bytes_of(std::vector<proxy_resp_ep_busy_payload>{{2, 1, {0, 0, 0}}}));
  bool busy = false;
  ASSERT_EQ(zt_get_endpoint_busyness(session(), endpoints[1], &busy), ZT_SUCCESS);
  EXPECT_TRUE(busy);
  EXPECT_EQ(field(proxy_.frames(PROXY_REQ_EP_BSY_STATS)[0].header.ep_id), 2u);

  // Refused before anything is sent.
  zt_endpoint* all = nullptr;
  ASSERT_EQ(zt_endpoint_get_default_group(session(), ZT_ENDPOINT_DEFAULT_GROUP_ALL, &all), ZT_SUCCESS);
  // The group covers two endpoints, while busyness is asked for one at a time.
  EXPECT_EQ(zt_get_endpoint_busyness(session(), all, &busy), ZT_ENDPOINT_INVALID_PARAMS);
  EXPECT_EQ(zt_get_endpoint_busyness(session(), endpoints[0], nullptr), ZT_INVALID_HOST_PTR);
  EXPECT_EQ(zt_get_endpoint_busyness(session(), nullptr, &busy), ZT_INVALID_HOST_PTR);
  EXPECT_EQ(proxy_.count(PROXY_REQ_EP_BSY_STATS), 1u);

  // An incomplete success is an unknown response. A proxy error becomes the statistics failure
  // code, unlike in zt_endpoint_check_status, which hands the proxy's status through.
  const struct {
    uint32_t status;
    std::vector<uint8_t> payload;
    zt_status_code expected;
  } cases[] = {
      {ZT_SUCCESS, {}, ZT_CLIENT_RECEIVED_UNKNOWN_RESPONSE},
      {ZT_SUCCESS, std::vector<uint8_t>(8, 0), ZT_CLIENT_RECEIVED_UNKNOWN_RESPONSE},
      {ZT_HIF_ERROR, {}, ZT_ENDPOINT_GET_STATS_FAILED},
  };
  for (const auto& c : cases) {
    proxy_.answer_with(PROXY_REQ_EP_BSY_STATS, c.status, c.payload);
    // Set to true each time, so a false written on a failure would be caught.
    busy = true;
    EXPECT_EQ(zt_get_endpoint_busyness(session(), endpoints[0], &busy), c.expected);
    EXPECT_TRUE(busy);
  }
}

}  // namespace
}  // namespace zel::api_test
