/*
 * Compares two byte buffers either position by position or by hash. The vector overloads first
 * settle sizes, with null treated as empty, and then pass raw pointers on. The bytewise path logs
 * the first difference, while the hash path gives only a yes or no.
 */
#include "utils/data_comparison.hpp"

#include <fmt/format.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "logger/Logger.hpp"

namespace tvx::wox::utils::data_comparison {

namespace {

std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("UtilsDataComparison");

// The little-endian word at `i`, cut short at the end of the buffer.
uint32_t word_at(const uint8_t* bytes, size_t i, size_t length) {
  uint32_t word = 0;
  // For bytes 01 02 03 with i = 1 and length 3, this takes 02 and 03 and yields 0x302; the bound
  // on i + k keeps the read inside the buffer.
  for (size_t k = 0; k < 4 && i + k < length; ++k) word |= static_cast<uint32_t>(bytes[i + k]) << (8 * k);
  return word;
}

size_t size_of(const std::shared_ptr<std::vector<uint8_t>>& v) { return v ? v->size() : 0; }
const uint8_t* data_of(const std::shared_ptr<std::vector<uint8_t>>& v) { return v ? v->data() : nullptr; }

}  // namespace

bool compare_buffers(const uint8_t* actual, const uint8_t* expected, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (actual[i] != expected[i]) {
      L->warn("data mismatch happened at i: ", static_cast<int>(i), ", act: ",
              fmt::format("{:x}", word_at(actual, i, length)), ", exp:",
              fmt::format("{:x}", word_at(expected, i, length)));
      return false;
    }
  }
  return true;
}

bool compare_buffers(const std::shared_ptr<std::vector<uint8_t>>& actual,
                     const std::shared_ptr<std::vector<uint8_t>>& expected) {
  if (size_of(actual) != size_of(expected)) {
    L->error("buffer size mismatch");
    return false;
  }
  // The sizes are equal by now, so one length serves both sides. For two null vectors it is 0 and
  // neither null pointer is dereferenced.
  return compare_buffers(data_of(actual), data_of(expected), size_of(actual));
}

bool compare_buffers_checksum(const std::shared_ptr<std::vector<uint8_t>>& actual,
                              const std::shared_ptr<std::vector<uint8_t>>& expected) {
  if (size_of(actual) != size_of(expected)) {
    L->error("buffer size mismatch");
    return false;
  }
  return XXH64(data_of(actual), size_of(actual), 0) == XXH64(data_of(expected), size_of(expected), 0);
}

}  // namespace tvx::wox::utils::data_comparison
