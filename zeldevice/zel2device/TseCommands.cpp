/*
 * Stands behind the engine's hand-over calls with argument checks alone, so the handle and the
 * values that are not checked stay unnamed.
 */
#include "TseCommands.hpp"

#include "sysapi/SysapiCommon.hpp"
#include "sysapi/TseRegisters.hpp"

namespace {

int32_t check_qid(uint32_t qid) {
  return tvx::wox::zeldevice::sysapi::check_max(qid, tvx::wox::zeldevice::sysapi::tse::MAX_STREAM);
}

}  // namespace

int32_t tse_set_base_address(zelio_handle, uint32_t, uint32_t) { return SYSAPI_OK; }

int32_t tse_set_param(zelio_handle, uint32_t) { return SYSAPI_OK; }

int32_t tse_config_queue(zelio_handle, uint32_t, const uint8_t* desc, uint32_t desc_qid) {
  // A null descriptor is reported before the queue id is looked at.
  if (desc == nullptr) return SYSAPI_BAD_ARG;
  return check_qid(desc_qid);
}

int32_t tse_submit(zelio_handle, uint32_t qid, uint32_t, uint32_t, int32_t) { return check_qid(qid); }
