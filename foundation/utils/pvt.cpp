#include "utils/pvt.hpp"

#include <cmath>

namespace tvx::wox::utils::pvt {

namespace {
constexpr unsigned kMaxCode = 1023;
}

float pvt_decode(unsigned code) {
  const double n = static_cast<double>(code & 0x3ffu);
  // The evaluation order is fixed so that every code decodes to the same
  // three-decimal value on every build.
  const double a = ((n * 1.6034e-11) * n) * n;
  const double b = ((n * 1.5608e-8) * n) * n;
  double s = std::fma(n, a, b);
  s = std::fma(n, n * -1.5089e-4, s);
  s = std::fma(n, 0.33408, s);
  const double t = s - 62.861;
  return std::round(static_cast<float>(t) * 1000.0f) / 1000.0f;
}

unsigned pvt_encode(float celsius) {
  float a = pvt_decode(0);
  for (unsigned i = 0; i < kMaxCode; ++i) {
    const float b = pvt_decode(i + 1);
    if (celsius == a) return i;
    if (a < celsius && celsius < b) return std::fabs(a - celsius) < std::fabs(b - celsius) ? i : i + 1;
    a = b;
  }
  return celsius < pvt_decode(0) ? 0 : kMaxCode;
}

}  // namespace tvx::wox::utils::pvt
