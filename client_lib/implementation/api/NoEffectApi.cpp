// Functions kept for applications built against them. None reads its
// arguments, sends anything, logs or changes state. Those that would hand
// out a result or complete an effect say that they cannot.
#include <cstdint>

#include "zelclient.h"

extern "C" {

// Devices are brought up, taken down and switched by the proxy alone, and
// no power-state or fault event ever reaches a client.
zt_status_code zt_endpoint_bringup(zt_session*, zt_endpoint*) { return ZT_OPERATION_NOT_SUPPORTED; }

zt_status_code zt_endpoint_bringup_with_flags(zt_session*, zt_endpoint*, unsigned) {
  return ZT_OPERATION_NOT_SUPPORTED;
}

zt_status_code zt_endpoint_takedown(zt_session*, zt_endpoint*) { return ZT_OPERATION_NOT_SUPPORTED; }

zt_status_code zt_endpoint_takedown_with_options_flags(zt_session*, zt_endpoint*, void*, unsigned) {
  return ZT_OPERATION_NOT_SUPPORTED;
}

zt_status_code zt_endpoint_enter_power_state(zt_session*, zt_endpoint*, int) { return ZT_OPERATION_NOT_SUPPORTED; }

zt_status_code zt_endpoint_enter_power_state_with_flags(zt_session*, zt_endpoint*, int, unsigned) {
  return ZT_OPERATION_NOT_SUPPORTED;
}

zt_status_code zt_register_endpoint_power_state_callback(zt_session*, zt_endpoint*, zt_endpoint_power_state_callback,
                                                         void*) {
  return ZT_OPERATION_NOT_SUPPORTED;
}

zt_status_code zt_register_fault_callback(zt_session*, zt_fault_callback, void*) { return ZT_OPERATION_NOT_SUPPORTED; }

// Only zt_session_close closes a session.
zt_status_code zt_session_close_abrupt(zt_session*) { return ZT_OPERATION_NOT_SUPPORTED; }

zt_status_code zt_session_close_with_flags(zt_session*, unsigned) { return ZT_OPERATION_NOT_SUPPORTED; }

zt_status_code zt_model_load_from_file_cache(zt_session*, zt_endpoint*, const char*, const char*, void**) {
  return ZT_OPERATION_NOT_SUPPORTED;
}

zt_status_code zt_model_load_from_blob_cache(zt_session*, zt_endpoint*, zt_blob*, const char*, void**) {
  return ZT_OPERATION_NOT_SUPPORTED;
}

zt_status_code zt_model_load_from_blob_with_flags(zt_session*, zt_endpoint*, zt_blob*, const char*, void**, unsigned) {
  return ZT_OPERATION_NOT_SUPPORTED;
}

zt_status_code zt_model_load_wait_for_completion(void*, int) { return ZT_OPERATION_NOT_SUPPORTED; }

zt_status_code zt_model_get_loaded_endpoint_list(void*, zt_endpoint**, int*) { return ZT_OPERATION_NOT_SUPPORTED; }

zt_status_code zt_get_dynamic_op_size(void*, int, uint64_t*) { return ZT_OPERATION_NOT_SUPPORTED; }

zt_status_code zt_mem_read_with_flags(zt_session*, zt_endpoint*, uint32_t, uint32_t*, uint32_t) {
  return ZT_OPERATION_NOT_SUPPORTED;
}

uint64_t zt_get_req_id(void*) { return UINT64_MAX; }

}  // extern "C"
