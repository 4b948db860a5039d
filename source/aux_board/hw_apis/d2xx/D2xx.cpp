/*
 * Keeps the process-wide bridge layer: the installed one, or else a LibFtdiD2xx built on first use
 * and then kept.
 */
#include "D2xx.hpp"

#include <atomic>

#include "LibFtdiD2xx.hpp"

namespace tvx::wox::aux::d2xx {

namespace {
std::atomic<ID2xx*> installed{nullptr};
}

ID2xx& d2xx_layer() {
  if (ID2xx* layer = installed.load()) return *layer;
  static LibFtdiD2xx production;
  return production;
}

ID2xx* d2xx_set_layer(ID2xx* layer) { return installed.exchange(layer); }

}  // namespace tvx::wox::aux::d2xx
