// The endpoint list, the default and custom groups, an endpoint's state and
// whether it is busy.
#include <new>

#include "api/ClientApi.hpp"
#include "api/StatisticsRecords.hpp"
#include "client/Client.hpp"
#include "common/printers.hpp"
#include "endpoints/SessionEndpoints.hpp"

using namespace tvx::wox::client_lib;
using namespace tvx::wox::client_lib::api;

extern "C" {

// Asks the proxy for the endpoints, fills the session's table from the answer and hands out the
// table's own array. The caller gets a borrowed pointer and must not free it.
zt_status_code zt_endpoint_get_list(zt_session* session, zt_endpoint** list, int* count) try {
  if (session == nullptr || list == nullptr || count == nullptr) return ZT_INVALID_HOST_PTR;
  auto sess = find_session(session);
  if (!sess) {
    clientapi_logger()->error("no valid session found");
    return ZT_SESSION_INVALID_HANDLE;
  }
  auto request = make_request(PROXY_REQ_EP_LIST);
  const zt_status_code status = send_and_wait(*sess, request);
  if (status != ZT_SUCCESS) {
    clientapi_logger()->error("request wait failed ");
    return status;
  }
  auto table = endpoint_table(sess);
  // The count comes from the response header and the records from the payload; init_ep_list needs
  // both to fill the table.
  const int n = request->get_resp_header()->args.ep.ep_count;
  if (init_ep_list(*table, session, request->get_resp_payload(), n) != ZT_SUCCESS) {
    clientapi_logger()->error("failed to init ep list");
    return ZT_ENDPOINT_GET_LIST_FAILED;
  }
  // The table is asked again rather than trusting n, so the list and the count given to the caller
  // come from the same place.
  zt_endpoint* endpoints = table->get_endpoint_list();
  if (endpoints == nullptr) {
    *count = 0;
    *list = nullptr;
    return ZT_ENDPOINT_GET_LIST_FAILED;
  }
  *list = endpoints;
  *count = table->get_endpoint_count();
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// Returns one of the groups the session's table keeps, after making sure the table has been
// filled. The group belongs to the table, and zt_endpoint_free_group leaves it alone.
zt_status_code zt_endpoint_get_default_group(zt_session* session, int type, zt_endpoint** group) try {
  if (session == nullptr || group == nullptr) return ZT_INVALID_HOST_PTR;
  auto sess = find_session(session);
  if (!sess) {
    clientapi_logger()->error("no valid session found");
    return ZT_SESSION_INVALID_HANDLE;
  }
  auto table = endpoint_table(sess);
  // This has to run before the count and the groups are read, since both come from the table it
  // fills. It is handed a fresh request id for that purpose.
  const zt_status_code status =
      cacheEndpointFromServer(*sess, *table, session, Client::get_instance()->get_next_request_id());
  if (status != ZT_SUCCESS) {
    clientapi_logger()->error("Couldnt cache endpoints");
    return status;
  }
  // An empty table ends the call before a group is chosen, with *group cleared so that the caller
  // holds no stale pointer.
  if (table->get_endpoint_count() == 0) {
    *group = nullptr;
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  switch (type) {
    case ZT_ENDPOINT_DEFAULT_GROUP_ALL:
      *group = table->get_endpoint_default_all_group();
      break;
    case ZT_ENDPOINT_DEFAULT_GROUP_PCIE:
      *group = table->get_endpoint_default_pcie_group();
      break;
    case ZT_ENDPOINT_DEFAULT_GROUP_USB:
      *group = table->get_endpoint_default_usb_group();
      break;
    default:
      break;  // the group already in *group is kept
  }
  // A group can exist and still be empty, for example the USB group when the endpoints are all on
  // PCIe. Both cases give a null group and the same status.
  if (*group == nullptr || (*group)->count == 0) {
    *group = nullptr;
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// Builds a custom group on the heap from existing endpoints. The caller owns it and releases it
// with zt_endpoint_free_group. *group is cleared before the members are checked, so a failure
// after that point leaves it null.
zt_status_code zt_endpoint_create_group(zt_session* session, zt_endpoint** members, int count, zt_endpoint** group) try {
  if (session == nullptr || members == nullptr || group == nullptr) return ZT_INVALID_HOST_PTR;
  *group = nullptr;
  if (count <= 0) return ZT_ENDPOINT_INVALID_PARAMS;
  for (int i = 0; i < count; ++i)
    if (members[i] == nullptr || members[i]->details == nullptr) return ZT_ENDPOINT_INVALID_PARAMS;

  // Neither allocation throws, so if just one of them fails the other can be released below;
  // deleting a null pointer does nothing. The braces start the group's fields at zero.
  auto* made = new (std::nothrow) zt_endpoint{};
  auto* details = new (std::nothrow) zt_endpoint_details*[count];
  if (made == nullptr || details == nullptr) {
    delete made;
    delete[] details;
    return ZT_HOST_OUT_OF_MEMORY;
  }
  uint64_t mask = 0;
  for (int i = 0; i < count; ++i) {
    // Only the pointer to the member's first detail record is taken. The record itself stays with
    // its owner, so it must outlive the group.
    details[i] = members[i]->details[0];
    // Masks 0x1 and 0x4 combine to 0x5. An endpoint listed twice adds nothing to the mask but
    // still counts twice in count and details.
    mask |= members[i]->mask;
  }
  made->mask = mask;
  made->session = session;
  made->count = count;
  // This type is what later tells zt_endpoint_free_group that the memory may be deleted.
  made->group_type = ZT_ENDPOINT_GROUP_TYPE_CUSTOM;
  made->details = details;
  *group = made;
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_code zt_endpoint_free_group(zt_endpoint* group) try {
  if (group == nullptr) return ZT_INVALID_HOST_PTR;
  // Default groups and endpoint records belong to the session's table.
  if (group->group_type == ZT_ENDPOINT_GROUP_TYPE_CUSTOM) {
    // Frees the array of pointers but not the records it points to, which the group merely
    // borrowed.
    delete[] group->details;
    delete group;
  }
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_code zt_endpoint_check_status(zt_session* session, zt_endpoint* endpoint, int* state) try {
  // An endpoint with an empty mask addresses no device, so it is refused here with the same status
  // as a null pointer.
  if (session == nullptr || endpoint == nullptr || endpoint->mask == 0 || state == nullptr) return ZT_INVALID_HOST_PTR;
  auto sess = find_session(session);
  if (!sess) {
    clientapi_logger()->error("no valid session found");
    return ZT_SESSION_INVALID_HANDLE;
  }
  auto request = make_request(PROXY_REQ_EP_STATUS);
  request->get_header()->ep_id = endpoint->mask;
  const zt_status_code status = send_and_wait(*sess, request);
  if (status != ZT_SUCCESS) {
    clientapi_logger()->error("request wait failed ");
    return status;
  }
  // The proxy reports its own state numbering; map_device_state translates it into the values the
  // caller sees.
  const auto proxy_state = static_cast<ENDPOINT_STATE>(request->get_resp_header()->args.ep.ep_state);
  *state = static_cast<int>(map_device_state(proxy_state));
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_code zt_get_endpoint_busyness(zt_session* session, zt_endpoint* endpoint, bool* busy) try {
  if (session == nullptr || endpoint == nullptr || busy == nullptr) return ZT_INVALID_HOST_PTR;
  // The answer holds a single busy flag, which could not tell the members of a group apart. The
  // check comes before the session lookup, so a group is refused even on a dead session.
  if (endpoint->count != 1) {
    clientapi_logger()->warn("api is designed only for single endpoint");
    return ZT_ENDPOINT_INVALID_PARAMS;
  }
  auto sess = find_session(session);
  if (!sess) {
    clientapi_logger()->error("no valid client found");
    return ZT_SESSION_INVALID_HANDLE;
  }
  clientapi_logger()->debug("dev_count=", endpoint->count);
  auto request = make_request(PROXY_REQ_EP_BSY_STATS);
  request->get_header()->ep_id = endpoint->mask;
  clientapi_logger()->debug("req_id= ", request->get_id(), " for ep stats request prepared");
  // Whatever the cause, a time-out included, the caller sees ZT_ENDPOINT_GET_STATS_FAILED; the
  // original status is not passed on.
  if (send_and_wait(*sess, request) != ZT_SUCCESS) {
    clientapi_logger()->error("wait for ep busy status request failed");
    return ZT_ENDPOINT_GET_STATS_FAILED;
  }
  auto bytes = response_bytes(*request);
  // The length is checked before the bytes are viewed as a record, so a short or missing payload
  // is never read past its end.
  if (bytes.size() < sizeof(proxy_resp_ep_busy_payload)) {
    clientapi_logger()->error("No response payload has been received");
    return ZT_CLIENT_RECEIVED_UNKNOWN_RESPONSE;
  }
  *busy = reinterpret_cast<const proxy_resp_ep_busy_payload*>(bytes.data())->busy != 0;
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

}  // extern "C"
