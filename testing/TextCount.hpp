#pragma once
// How often a fragment stands in a log or an output, overlaps counted.
#include <cstddef>
#include <string>

namespace zel::testing {

inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace zel::testing
