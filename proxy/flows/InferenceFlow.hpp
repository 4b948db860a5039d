#pragma once
// The process-wide inference barrier of the CNN inference flow: while it is
// set, inferences that start wait at it (the host is about to sleep, or the
// devices are being recovered).
//
// Only the barrier exists so far; the inference flow itself arrives with the
// flow engine.

namespace tvx::wox::proxy::flows {

class InferenceFlow {
 public:
  static void set_inference_barrier();
  static void clear_inference_barrier();
  static bool is_inference_barrier_set();
};

}  // namespace tvx::wox::proxy::flows
