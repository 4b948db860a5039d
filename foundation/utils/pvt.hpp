#pragma once
// Conversion between the chip's 10-bit temperature-sensor codes and degrees Celsius.

namespace tvx::wox::utils::pvt {

// Only the low 10 bits count; the result carries three decimals and rises
// strictly from -62.861 (code 0) to 155.263 (code 1023).
float pvt_decode(unsigned code);
// The code whose decoded temperature is nearest (a tie goes to the higher
// code); 0 below the range, 1023 above it.
unsigned pvt_encode(float celsius);

}  // namespace tvx::wox::utils::pvt
