#pragma once
// The device-side work item that Zel2Device's submitter and waiter tasks move
// through their two queues: begin when started, then wait and finish when
// collected, in that order. The base does nothing in any of the three.
#include "Endpoint.hpp"
#include "common/zt_status_code.h"

namespace tvx::wox::zeldevice::zel2device::flows {

class Flow {
 public:
  virtual ~Flow() = default;
  virtual zt_status_code begin() = 0;
  virtual zt_status_code wait() = 0;
  virtual zt_status_code finish() = 0;
};

class BaseInferenceFlow : public Flow, public lb::WorkItem {
 public:
  zt_status_code begin() override { return ZT_SUCCESS; }
  zt_status_code wait() override { return ZT_SUCCESS; }
  zt_status_code finish() override { return ZT_SUCCESS; }
};

}  // namespace tvx::wox::zeldevice::zel2device::flows
