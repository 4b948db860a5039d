// Per-endpoint statistics, DRAM statistics and hardware statistics, and the
// functions that release what they hand out.
#include <cstdlib>
#include <memory>
#include <new>
#include <span>

#include "api/ClientApi.hpp"
#include "api/StatisticsConversions.hpp"
#include "api/StatisticsRecords.hpp"
#include "client/Client.hpp"
#include "common/printers.hpp"
#include "endpoints/SessionEndpoints.hpp"

using namespace tvx::wox::client_lib;
using namespace tvx::wox::client_lib::api;

namespace {

// The all-endpoints group for a call without a group; the table is filled
// from the proxy first when it is empty.
zt_endpoint* default_group(const std::shared_ptr<Session>& session, ZtEndpoint& table, zt_session* handle,
                           bool log_count) {
  // The table is asked for its count first, so a session whose endpoints are already cached sends
  // no extra request. The list request takes its id from the process-wide counter in Client.
  if (table.get_endpoint_count() == 0)
    cacheEndpointFromServer(*session, table, handle, Client::get_instance()->get_next_request_id());
  if (log_count) clientapi_logger()->debug("ep count: ", table.get_endpoint_count());
  return table.get_endpoint_default_all_group();
}

// The records of a response whose header counts `expected` of them, or
// empty when the payload is missing or too short to hold them all.
std::span<const uint8_t> response_records(const Request& request, int expected, size_t record_size) {
  auto bytes = response_bytes(request);
  // Dividing the length rounds down, so a cut-off last record does not count: 10495 bytes at 5248
  // a record give 1, and an expected 2 yields the empty span. Callers reject counts of zero or
  // less beforehand, since a negative one would turn into a huge size_t here.
  if (bytes.size() / record_size < static_cast<size_t>(expected)) return {};
  return bytes;
}

// A missing response header counts as 0. Callers compare this with a group count above zero, so
// that case ends on their mismatch path.
uint16_t response_count(const Request& request) {
  auto header = request.get_resp_header();
  return header ? header->args.ep.ep_count : 0;
}

// Frees what hangs off the handle before the handle itself. owner_ref points to a heap-allocated
// shared_ptr, so deleting it drops one reference rather than the object; a null one is harmless.
// The blob goes through std::free, so a handle may set owns_blob_data only for malloc-family
// memory.
void release_model_handle(zt_model_handle_t* handle) {
  delete static_cast<std::shared_ptr<void>*>(handle->owner_ref);
  if (handle->owns_blob_data != 0) std::free(handle->blob.data);
  delete handle;
}

// Also works on an entry that fill_entry left half done, because unfilled pointers are still null.
// Both pointers are reset, so a second call on the same entry finds nothing to free. The endpoint
// pointer belongs to the table and is left alone.
void release_entry(zt_endpoint_statistics& entry) {
  delete[] entry.inference_queues;
  entry.inference_queues = nullptr;
  if (entry.models != nullptr) {
    // A null handle marks a model whose allocation failed or was not reached.
    for (int32_t j = 0; j < entry.num_active_models; ++j)
      if (entry.models[j].model != nullptr) release_model_handle(entry.models[j].model);
    delete[] entry.models;
    entry.models = nullptr;
  }
}

// The order of sizes is fixed by the wire record, so the indices here must change together with
// it. No memory is allocated, which is why this step has no failure result.
void fill_dram(zt_endpoint_dram_statistics& dram, const proxy_ep_dram_stats& wire, ZtEndpoint& table) {
  dram.endpoint = table.get_endpoint(wire.ep_mask);
  dram.ep_total_dram_size = wire.sizes[0];
  dram.ep_total_dram_occupancy_size = wire.sizes[1];
  dram.ep_total_free_size_remaining = wire.sizes[2];
  dram.ep_total_reserved_occupancy_size = wire.sizes[3];
  dram.ep_total_model_occupancy_size = wire.sizes[4];
  dram.ep_total_tensor_occupancy_size = wire.sizes[5];
}

// Counts beyond what the record carries make the record inconsistent (231).
zt_status_code fill_entry(zt_endpoint_statistics& entry, const proxy_resp_ep_stats_payload& record, ZtEndpoint& table) {
  // Checked before anything is allocated or copied: a count of 129 models would otherwise read
  // past models[127] of the record. Passing the check also keeps both counts well inside int32_t.
  if (record.num_inference_queues > proxy_resp_ep_stats_payload::kMaxInferenceQueues ||
      record.num_models > proxy_resp_ep_stats_payload::kMaxModels) {
    clientapi_logger()->error("ep stats record counts more entries than it holds, queues=", record.num_inference_queues,
                              "models=", record.num_models);
    return ZT_ENDPOINT_INVALID_PARAMS;
  }
  entry.endpoint = table.get_endpoint(record.ep_mask);
  entry.state = map_device_state(static_cast<ENDPOINT_STATE>(record.ep_state));
  entry.core_clk = record.core_clk;
  entry.dram_clk = record.dram_clk;
  entry.aux_clk[0] = record.aux_clk[0];
  entry.aux_clk[1] = record.aux_clk[1];
  // Both sensors are converted and then averaged: raw 400 and 500 give 0.74946 V and 0.80906 V, so
  // about 0.779 V is stored.
  entry.core_voltage = core_voltage(record.raw_voltage[0], record.raw_voltage[1]);
  // Two raw readings of 300 come out as about 24.3 degrees.
  entry.temperature = core_temperature(record.raw_temperature[0], record.raw_temperature[1]);

  entry.num_inference_queues = static_cast<int32_t>(record.num_inference_queues);
  // With a count of zero this still returns a non-null pointer to an empty array, so null means an
  // allocation failure and nothing else.
  entry.inference_queues = new (std::nothrow) zt_inference_queue[record.num_inference_queues]();
  if (entry.inference_queues == nullptr) return ZT_HOST_OUT_OF_MEMORY;
  // The empty array has no element 0 to write. Since the limit is one queue, element 0 is also the
  // last.
  if (record.num_inference_queues != 0)
    for (int w = 0; w < 3; ++w) entry.inference_queues[0].words[w] = record.inference_queue[w];

  // Set before the handles are allocated, because release_entry walks this many models. If the
  // handle for model 5 cannot be allocated, the handles of models 0 to 4 are still found and
  // freed.
  entry.num_active_models = static_cast<int32_t>(record.num_models);
  entry.models = new (std::nothrow) zt_model_statistics[record.num_models]();
  if (entry.models == nullptr) return ZT_HOST_OUT_OF_MEMORY;
  for (uint32_t j = 0; j < record.num_models; ++j) {
    const proxy_ep_model_stats& wire = record.models[j];
    zt_model_statistics& model = entry.models[j];
    // The entry owns this handle, which receives just the model id; release_entry deletes it
    // together with the statistics.
    model.model = new (std::nothrow) zt_model_handle_t{};
    if (model.model == nullptr) return ZT_HOST_OUT_OF_MEMORY;
    model.model->model_id = wire.model_id;
    for (int w = 0; w < 3; ++w) model.words[w] = wire.words[w];
    // The wire holds these three as 64-bit numbers and the casts keep the low 32 bits, so
    // 4294967301 would be stored as 5.
    model.words[3] = static_cast<uint32_t>(wire.value);
    model.input_size = static_cast<uint32_t>(wire.input_size);
    model.output_size = static_cast<uint32_t>(wire.output_size);
  }

  fill_dram(entry.dram, record.dram, table);
  entry.reserved = record.reserved;
  entry.soft_reset_count = record.soft_reset_count;
  return ZT_SUCCESS;
}

// Shared body of the per-endpoint statistics calls: resolve the group, send its mask, check the
// reply's size, then convert record by record. On ZT_SUCCESS the caller owns *out and must return
// it with *count to zt_endpoint_free_statistics. On other results *out must not be used, although
// *count may already have been written.
zt_status_code get_statistics(zt_session* session, zt_endpoint* group, zt_endpoint_statistics** out, int* count,
                              uint16_t option) {
  if (session == nullptr || out == nullptr || count == nullptr) return ZT_INVALID_HOST_PTR;
  auto sess = find_session(session);
  if (!sess) {
    clientapi_logger()->error("no valid client found");
    return ZT_SESSION_INVALID_HANDLE;
  }
  auto table = endpoint_table(sess);
  if (group == nullptr) group = default_group(sess, *table, session, false);
  // Tested after the fallback, so it also catches a default group that came back null.
  if (group == nullptr) return ZT_INVALID_HOST_PTR;

  *count = group->count;
  clientapi_logger()->debug("dev_count=", *count);
  if (*count <= 0) return ZT_ENDPOINT_INVALID_PARAMS;
  // The trailing parentheses zero the entries. release_entry depends on that, since it tells
  // allocated parts from missing ones by null pointers.
  auto* stats = new (std::nothrow) zt_endpoint_statistics[*count]();
  if (stats == nullptr) return ZT_HOST_OUT_OF_MEMORY;

  auto request = make_request(PROXY_REQ_EP_STATS);
  request->get_header()->ep_id = group->mask;
  request->get_header()->flag = option;
  clientapi_logger()->debug("req_id= ", request->get_id(), " for ep stats request prepared");
  const zt_status_code status = send_and_wait(*sess, request);
  if (status != ZT_SUCCESS) {
    clientapi_logger()->error("wait for stats failed");
    // No entry has been filled yet, so deleting the array is enough here and in the two checks
    // below.
    delete[] stats;
    *out = nullptr;
    return status;
  }
  const uint16_t reported = response_count(*request);
  // The caller will index the result by the group's count, so a reply for 1 endpoint to a group of
  // 2 is refused rather than partly converted.
  if (reported != *count) {
    clientapi_logger()->error("mismatch in ep value ep->num_ep = ", *count, ", resp->ep_count = ", reported);
    delete[] stats;
    return ZT_ENDPOINT_INVALID_PARAMS;
  }
  // The header's count says nothing about the bytes that arrived, so the length is checked
  // separately: 2 endpoints need 10496 bytes.
  auto bytes = response_records(*request, *count, sizeof(proxy_resp_ep_stats_payload));
  if (bytes.empty()) {
    delete[] stats;
    return ZT_ENDPOINT_INVALID_PARAMS;
  }
  // The records are packed, so they can be read at any byte address. The span owns nothing;
  // request has to stay alive until the loop ends.
  const auto* records = reinterpret_cast<const proxy_resp_ep_stats_payload*>(bytes.data());
  for (int i = 0; i < *count; ++i) {
    const zt_status_code filled = fill_entry(stats[i], records[i], *table);
    if (filled != ZT_SUCCESS) {
      // Entry i is included because fill_entry may have stopped after allocating part of it. A
      // failure at i = 2 releases entries 0, 1 and 2; later ones were never filled.
      for (int k = 0; k <= i; ++k) release_entry(stats[k]);
      delete[] stats;
      return filled;
    }
  }
  *out = stats;
  return ZT_SUCCESS;
}

}  // namespace

extern "C" {

zt_status_code zt_endpoint_get_statistics(zt_session* session, zt_endpoint* group, zt_endpoint_statistics** stats,
                                          int* count) try {
  return get_statistics(session, group, stats, count, 0);
} catch (...) {
  // Turns an exception into a status code, so that none leaves through the C interface. The other
  // entry points end the same way.
  return api::exception_result<zt_status_code>();
}

zt_status_code zt_endpoint_get_statistics_with_options(zt_session* session, zt_endpoint* group,
                                                       zt_endpoint_statistics** stats, int* count, int* options) try {
  if (options == nullptr) return ZT_INVALID_HOST_PTR;
  // The option travels in a 16-bit header field, so 0x10001 is sent as 1. The caller's value is
  // read, not written.
  return get_statistics(session, group, stats, count, static_cast<uint16_t>(*options));
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_code zt_endpoint_get_statistics_with_flags(zt_session* session, zt_endpoint* group,
                                                     zt_endpoint_statistics** stats, int* count, unsigned flags) try {
  // Upper flag bits are dropped here, so the narrowing in the options variant loses nothing more.
  int options = static_cast<int>(flags & 0xffffu);
  return zt_endpoint_get_statistics_with_options(session, group, stats, count, &options);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// count must be the one handed out with the array. A smaller value, or zero, still deletes the
// array but leaves the queues and models of the remaining entries allocated.
zt_status_code zt_endpoint_free_statistics(zt_endpoint_statistics* stats, int count) try {
  if (stats == nullptr) return ZT_INVALID_HOST_PTR;
  for (int i = 0; i < count; ++i) release_entry(stats[i]);
  delete[] stats;
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// Follows the same path as get_statistics with the smaller DRAM record, and needs no per-entry
// cleanup because the entries are flat. The caller releases the array with
// zt_endpoint_free_dram_statistics.
zt_status_code zt_endpoint_get_dram_statistics(zt_session* session, zt_endpoint* group,
                                               zt_endpoint_dram_statistics** stats, int* count) try {
  if (session == nullptr || stats == nullptr || count == nullptr) return ZT_INVALID_HOST_PTR;
  auto sess = find_session(session);
  if (!sess) {
    clientapi_logger()->error("no valid client found");
    *stats = nullptr;
    return ZT_SESSION_INVALID_HANDLE;
  }
  auto table = endpoint_table(sess);
  if (group == nullptr) group = default_group(sess, *table, session, true);
  if (group == nullptr) return ZT_INVALID_HOST_PTR;

  *count = group->count;
  clientapi_logger()->debug("dev_count= ", *count);
  *stats = nullptr;
  if (*count <= 0) return ZT_ENDPOINT_INVALID_PARAMS;
  auto* dram = new (std::nothrow) zt_endpoint_dram_statistics[*count]();
  if (dram == nullptr) return ZT_HOST_OUT_OF_MEMORY;

  auto request = make_request(PROXY_REQ_EP_DRAM_STATS);
  request->get_header()->ep_id = group->mask;
  clientapi_logger()->debug("req_id=", request->get_id(), " for ep dram stats request prepared");
  // Whatever status the wait gives, the caller sees ZT_ENDPOINT_GET_STATS_FAILED; the per-endpoint
  // call passes the original status on.
  if (send_and_wait(*sess, request) != ZT_SUCCESS) {
    clientapi_logger()->error("waiting on req failed");
    delete[] dram;
    return ZT_ENDPOINT_GET_STATS_FAILED;
  }
  const uint16_t reported = response_count(*request);
  if (reported != *count) {
    clientapi_logger()->error("mismatch in ep value ep->num_ep = ", *count, " resp->ep_count = ", reported);
    delete[] dram;
    return ZT_ENDPOINT_INVALID_PARAMS;
  }
  // At 56 bytes a record, 3 endpoints need at least 168 bytes.
  auto bytes = response_records(*request, *count, sizeof(proxy_ep_dram_stats));
  if (bytes.empty()) {
    delete[] dram;
    return ZT_ENDPOINT_INVALID_PARAMS;
  }
  const auto* records = reinterpret_cast<const proxy_ep_dram_stats*>(bytes.data());
  for (int i = 0; i < *count; ++i) fill_dram(dram[i], records[i], *table);
  *stats = dram;
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// Takes no count, since the entries hold no allocations of their own.
zt_status_code zt_endpoint_free_dram_statistics(zt_endpoint_dram_statistics* stats) try {
  if (stats == nullptr) return ZT_INVALID_HOST_PTR;
  delete[] stats;
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_code zt_endpoint_get_hw_statistics(zt_session* session, zt_endpoint* group, zt_endpoint_hw_statistics** stats,
                                             int* count) try {
  (void)group;
  if (session == nullptr || stats == nullptr || count == nullptr) return ZT_INVALID_HOST_PTR;
  *stats = nullptr;
  // Looked up although nothing is sent, so a closed or disconnected handle is reported as such and
  // not as an unsupported operation.
  if (!find_session(session)) {
    clientapi_logger()->error("no valid client found");
    return ZT_SESSION_INVALID_HANDLE;
  }
  // The proxy serves no hardware-statistics request: asking would only wait
  // out the time-out.
  return ZT_OPERATION_NOT_SUPPORTED;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// Each entry owns two arrays, which have to go before the array that holds their pointers. Null
// ones are harmless to delete[].
zt_status_code zt_endpoint_free_hw_statistics(zt_endpoint_hw_statistics* stats, int count) try {
  if (stats == nullptr) return ZT_INVALID_HOST_PTR;
  for (int i = 0; i < count; ++i) {
    delete[] stats[i].voltages;
    delete[] stats[i].temperatures;
  }
  delete[] stats;
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

}  // extern "C"
