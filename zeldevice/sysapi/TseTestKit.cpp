/*
 * Generates test data for streaming-engine transfers and checks what the transfers left in device
 * memory. A descriptor is decoded into a source and a destination side; the source runs are
 * gathered into one linear stream, which is either compared with the destination runs or scattered
 * into a window that predicts them. Some checks read the real source from the device, others
 * rebuild it from a seed or take a host image. The PRBS state is one global sequence shared by
 * seeding, fills, random words and shuffles, so results repeat only when the seed and the order of
 * calls are the same.
 */
#include "sysapi/TseTestKit.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "logger/Logger.hpp"
#include "sysapi/Tse.hpp"
#include "sysapi/TseAux.hpp"
#include "sysapi/TseDesc.hpp"
#include "sysapi/TseDescLayout.hpp"
#include "sysapi/TseWalk.hpp"

namespace {

// The generator keeps 31 bits, so bit 31 of a seed is dropped.
constexpr uint32_t PRBS_MASK = 0x7FFFFFFF;
// Zero is a fixed point of the generator: until a seed with one of its low 31 bits set is given,
// each step returns 0. Access is not synchronised between threads.
uint32_t prbs_state = 0;

}  // namespace

void tse_prbs_seed(uint32_t value) { prbs_state = value & PRBS_MASK; }

uint32_t tse_prbs_next() {
  // Bits 30 and 27 are the feedback taps. State 0x08000000 has only bit 27 set, so the feedback is
  // 1 and the next state is 0x10000001.
  const uint32_t feedback = ((prbs_state >> 30) ^ (prbs_state >> 27)) & 1;
  prbs_state = ((prbs_state << 1) & PRBS_MASK) | feedback;
  return prbs_state;
}

uint32_t tse_prbs_state() { return prbs_state; }

int32_t tse_pattern_make(uint8_t* buf, uint32_t length, uint32_t seed) {
  if (seed > 0xFF) return SYSAPI_BAD_ARG;
  tvx::wox::zeldevice::sysapi::tse_desc::fill_pattern(buf, length, static_cast<uint8_t>(seed));
  return SYSAPI_OK;
}

int32_t tse_pattern_make_seeded(uint32_t seed, uint8_t* buf, uint32_t length) {
  return tse_pattern_make(buf, length, seed);
}

int32_t tse_pattern_verify(const uint8_t* buf, uint32_t length, uint32_t seed) {
  if (length == 0 || seed > 0xFF) return SYSAPI_BAD_ARG;
  // The expected byte is stepped along from the seed instead of building a second buffer, so
  // pattern_next must produce the same sequence as fill_pattern.
  uint8_t expected = static_cast<uint8_t>(seed);
  for (uint32_t i = 0; i < length; ++i) {
    if (buf[i] != expected) return SYSAPI_FAIL;
    expected = tvx::wox::zeldevice::sysapi::tse_desc::pattern_next(expected);
  }
  return SYSAPI_OK;
}

namespace {

namespace layout = tvx::wox::zeldevice::sysapi::tse_desc;
using layout::Side;
using tvx::wox::zeldevice::sysapi::tse_walk::Bytes;
using tvx::wox::zeldevice::sysapi::tse_walk::host_buffer;
using tvx::wox::zeldevice::sysapi::tse_walk::Mover;
using tvx::wox::zeldevice::sysapi::tse_walk::side_total;

// The logger is made on the first call, not during static initialisation.
const std::shared_ptr<tvx::wox::logger::LoggerFacade>& log() {
  static const auto instance = tvx::wox::logger::LoggerFactory::make("tse_kit");
  return instance;
}

constexpr uint32_t RETRY_READS = 5;
constexpr uint32_t SIGNED_BIT = 1u << 6;   // of byte 12
constexpr uint32_t REDUCE_BIT = 1u << 5;

bool bad_flag(uint32_t flag) { return tse_check_bool(flag) != SYSAPI_OK; }

// Both sides of a transfer that moves the same bufferable total on each.
struct Transfer {
  Side src;
  Side dst;
  uint64_t total = 0;
};

// Fills both sides and the total, and succeeds only if source and destination move the same number
// of bytes. On false the Transfer may be partly filled and must not be used.
bool transfer_of(const uint8_t* desc, Transfer& t) {
  if (tse_check_transfer_type(desc) != SYSAPI_OK) return false;
  t.src = layout::source_side(desc);
  t.dst = layout::destination_side(desc);
  uint64_t dst_total = 0;
  return side_total(t.src, t.total) && side_total(t.dst, dst_total) && t.total == dst_total;
}

// Gathers from an image repeated every `period` bytes by address.
void gather_periodic(const Side& side, const uint8_t* image, uint64_t period, uint8_t* out) {
  // The output pointer is captured by reference and runs on from one run to the next. With period
  // 4, a run of 3 bytes at address 6 takes image bytes 2, 3 and 0.
  side.for_each_run([&](uint64_t addr) {
    for (uint32_t i = 0; i < side.run; ++i) *out++ = image[(addr + i) % period];
  });
}

// Stores the stream into a window of `size` bytes indexed by address mod size.
void scatter_window(const Side& side, const uint8_t* stream, uint8_t* window, uint64_t size) {
  side.for_each_run([&](uint64_t addr) {
    // A run that passes the end of the window wraps to its start, and where two addresses fall on
    // one index the later byte wins.
    for (uint32_t i = 0; i < side.run; ++i) window[(addr + i) % size] = *stream++;
  });
}

// The window the golden model predicts from the seed's periodic pattern.
struct Expected {
  Transfer t;
  Bytes window;
  uint64_t base = 0;  // the destination address rounded down to a multiple of the window
  // Zero means the destination is a plain device address; otherwise bit k stands for a copy in
  // local memory k.
  uint32_t mask = 0;
};

// Checks the arguments, then runs the transfer on the host: pattern, gather, scatter. The model
// holds only if the source has pattern byte a % period at each address a it reads. A buffer that
// cannot be had is reported as a bad argument too.
int32_t expect(const uint8_t* desc, uint32_t seed, uint32_t period, uint32_t window, uint32_t flag, Expected& e) {
  if (seed == 0 || seed > 0xFF || bad_flag(flag) || period == 0 || window == 0) return SYSAPI_BAD_ARG;
  if (!transfer_of(desc, e.t)) return SYSAPI_BAD_ARG;
  Bytes pattern = host_buffer(period);
  Bytes stream = host_buffer(e.t.total);
  e.window = host_buffer(window);
  if (!pattern || !stream || !e.window) return SYSAPI_BAD_ARG;
  tvx::wox::zeldevice::sysapi::tse_desc::fill_pattern(pattern.get(), period, static_cast<uint8_t>(seed));
  gather_periodic(e.t.src, pattern.get(), period, stream.get());
  scatter_window(e.t.dst, stream.get(), e.window.get(), window);
  // Window index 0 stands for this address, matching the modulo in scatter_window: a destination
  // at 0x1005 with a window of 0x100 gives base 0x1000, and its first byte lies at index 5.
  e.base = e.t.dst.base / window * window;
  tse_desc_get_dst_mask(&e.mask, desc);
  return SYSAPI_OK;
}

uint64_t local_address(uint32_t k, uint64_t addr) { return layout::LOCAL_BASE + k * layout::LOCAL_STRIDE + addr; }

// Reads each window the transfer wrote (one, or one per local memory of the
// mask) and calls judge(window read, its device address) until one differs.
template <typename Judge>
int32_t compare_windows(zelio_handle dev, const Expected& e, uint32_t window, Judge&& judge) {
  Mover mover(dev);
  Bytes actual = host_buffer(window);
  if (!actual || !mover.reserve(std::min<uint64_t>(window, UINT32_MAX))) return SYSAPI_BAD_ARG;
  // The same host buffer is reused for each window, so judge must finish with the data before it
  // returns.
  auto one = [&](uint64_t addr) {
    mover.read(addr, actual.get(), window);
    return judge(actual.get(), addr);
  };
  if (e.mask == 0) return one(e.base);
  for (uint32_t k = 0; k < 8; ++k) {
    if ((e.mask >> k) & 1u) {
      // Here the base is an offset inside local memory k and no longer a device address of its
      // own.
      const int32_t r = one(local_address(k, e.base));
      if (r != SYSAPI_OK) return r;
    }
  }
  return SYSAPI_OK;
}

// Fills a side's runs with a stream: counting, or PRBS low bytes.
int32_t fill_walk(zelio_handle dev, const uint8_t* desc, bool source, uint32_t mode, uint32_t flag) {
  if (tse_check_transfer_type(desc) != SYSAPI_OK || bad_flag(flag)) return SYSAPI_BAD_ARG;
  const Side side = source ? layout::source_side(desc) : layout::destination_side(desc);
  uint64_t total = 0;
  Mover mover(dev);
  Bytes run = host_buffer(side.run);
  // The total is not used further; computing it refuses sides that side_total cannot accept before
  // anything is written.
  if (!side_total(side, total) || !run || !mover.reserve(side.run)) return SYSAPI_BAD_ARG;
  uint8_t counter = 0;
  side.for_each_run([&](uint64_t addr) {
    // Counter and PRBS run on across the runs, so the data follows the stream and not the address.
    // The counter wraps from 255 to 0, and each PRBS byte advances the shared state by one step.
    for (uint32_t i = 0; i < side.run; ++i) run[i] = mode == 1 ? counter++ : static_cast<uint8_t>(tse_prbs_next());
    mover.write(addr, run.get(), side.run);
  });
  return SYSAPI_OK;
}

bool signed_words(const uint8_t* desc) { return desc[layout::OPTIONS] & SIGNED_BIT; }

// Minimum and maximum of the stream's whole 32-bit words.
void minmax_words(const uint8_t* stream, uint64_t bytes, bool is_signed, uint32_t& min, uint32_t& max) {
  // A tail of 1 to 3 bytes is ignored: 10 bytes give the words at 0 and 4. The caller must have
  // set min and max, as they take part in each comparison.
  for (uint64_t at = 0; at + 4 <= bytes; at += 4) {
    uint32_t w = 0;
    std::memcpy(&w, stream + at, 4);
    tse_min32(&min, min, w, is_signed);
    tse_max32(&max, max, w, is_signed);
  }
}

// These are the neutral start values, so the first word replaces both. Without a whole word min
// stays above max.
void start_minmax(bool is_signed, uint32_t& min, uint32_t& max) {
  min = is_signed ? static_cast<uint32_t>(INT32_MAX) : UINT32_MAX;
  max = is_signed ? static_cast<uint32_t>(INT32_MIN) : 0;
}

}  // namespace

int32_t tse_pattern_fill(zelio_handle dev, uint64_t addr, uint32_t length, uint32_t seed, uint32_t flag) {
  return tse_pattern_fill_masked(dev, addr, 0, length, seed, flag);
}

// With mask 0 the address is used as it stands. Otherwise it is an offset into each selected local
// memory, so mask 0x5 writes the same pattern to memories 0 and 2.
int32_t tse_pattern_fill_masked(zelio_handle dev, uint64_t addr, uint32_t mask, uint32_t length, uint32_t seed,
                                uint32_t flag) {
  if (mask > 0xFF || seed > 0xFF || bad_flag(flag)) return SYSAPI_BAD_ARG;
  Bytes pattern = host_buffer(length);
  Mover mover(dev);
  if (!pattern || !mover.reserve(length)) return SYSAPI_BAD_ARG;
  tvx::wox::zeldevice::sysapi::tse_desc::fill_pattern(pattern.get(), length, static_cast<uint8_t>(seed));
  if (mask == 0) {
    mover.write(addr, pattern.get(), length);
    return SYSAPI_OK;
  }
  for (uint32_t k = 0; k < 8; ++k) {
    if ((mask >> k) & 1u) mover.write(local_address(k, addr), pattern.get(), length);
  }
  return SYSAPI_OK;
}

int32_t tse_pattern_check(zelio_handle dev, uint64_t addr, uint32_t length, uint32_t seed, uint32_t flag) {
  if (bad_flag(flag)) return SYSAPI_BAD_ARG;
  // An empty range passes here, while tse_pattern_verify would refuse it.
  if (length == 0) return SYSAPI_OK;
  Bytes actual = host_buffer(length);
  Mover mover(dev);
  if (!actual || !mover.reserve(length)) return SYSAPI_BAD_ARG;
  mover.read(addr, actual.get(), length);
  // The seed is cut to its low byte, so the verify cannot reject it and a failure here means
  // differing bytes.
  return tse_pattern_verify(actual.get(), length, seed & 0xFF) == SYSAPI_OK ? SYSAPI_OK : SYSAPI_FAIL;
}

int32_t tse_make_ramp(uint8_t start, uint8_t* buf, uint32_t length) {
  // The value wraps at 256: a start of 250 gives 255 at index 5 and 0 at index 6.
  for (uint32_t i = 0; i < length; ++i) buf[i] = static_cast<uint8_t>(start + i);
  return SYSAPI_OK;
}

int32_t tse_make_word_ramp(uint32_t start, uint32_t* words, uint32_t direction, uint32_t bytes) {
  // The first word is written whatever bytes says, so the buffer needs room for at least one word.
  words[0] = start;
  if (bytes > 7) {
    // Direction 1 counts up and other values count down, with unsigned wrap. Only whole words are
    // made: 10 bytes give two.
    for (uint32_t i = 1; i < bytes / 4; ++i) words[i] = direction == 1 ? words[i - 1] + 1 : words[i - 1] - 1;
  }
  return SYSAPI_OK;
}

int32_t tse_compare_buffers(zelio_handle, const uint8_t* first, const uint8_t* second, int32_t length) {
  if (length == 0) return SYSAPI_BAD_ARG;
  // This has to be settled before the cast below, which would turn a negative length into a huge
  // size.
  if (length < 0) return SYSAPI_OK;
  return std::memcmp(first, second, static_cast<size_t>(length)) == 0 ? SYSAPI_OK : SYSAPI_FAIL;
}

int32_t tse_random_words(uint32_t lo, uint32_t hi, uint32_t* words, uint32_t bytes) {
  if (lo >= hi) return SYSAPI_BAD_ARG;
  // The upper bound is exclusive: with lo 10 and hi 20 a PRBS value of 123 gives 13. The check
  // above also keeps the modulus from being 0.
  for (uint32_t i = 0; i < bytes / 4; ++i) words[i] = lo + tse_prbs_next() % (hi - lo);
  return SYSAPI_OK;
}

int32_t tse_min32(uint32_t* out, uint32_t a, uint32_t b, uint32_t is_signed) {
  // Only the low byte of is_signed counts; if it is above 1, the output is left alone.
  const auto s = static_cast<uint8_t>(is_signed);
  if (s > 1) return SYSAPI_BAD_ARG;
  // For 0xFFFFFFFF and 1 the signed minimum is 0xFFFFFFFF, read as -1, and the unsigned one is 1.
  const bool a_first = s ? static_cast<int32_t>(a) <= static_cast<int32_t>(b) : a <= b;
  *out = a_first ? a : b;
  return SYSAPI_OK;
}

int32_t tse_max32(uint32_t* out, uint32_t a, uint32_t b, uint32_t is_signed) {
  const auto s = static_cast<uint8_t>(is_signed);
  if (s > 1) return SYSAPI_BAD_ARG;
  // The same pair gives 1 as the signed maximum and 0xFFFFFFFF as the unsigned one.
  const bool a_first = s ? static_cast<int32_t>(a) >= static_cast<int32_t>(b) : a >= b;
  *out = a_first ? a : b;
  return SYSAPI_OK;
}

int32_t tse_fill_src_counting(zelio_handle dev, const uint8_t* desc, uint32_t flag) {
  return fill_walk(dev, desc, true, 1, flag);
}

int32_t tse_fill_src(zelio_handle dev, const uint8_t* desc, uint32_t mode, uint32_t flag) {
  return fill_walk(dev, desc, true, mode, flag);
}

int32_t tse_fill_dst(zelio_handle dev, const uint8_t* desc, uint32_t mode, uint32_t flag) {
  return fill_walk(dev, desc, false, mode, flag);
}

// Compares each local copy with the source as the device holds it now, so the source must not have
// changed since the transfer. A descriptor without a destination mask is refused, and the first
// copy that differs ends the check.
int32_t tse_check_transfer_copies(zelio_handle dev, const uint8_t* desc, uint32_t flag) {
  Transfer t;
  uint32_t mask = 0;
  if (bad_flag(flag) || !transfer_of(desc, t)) return SYSAPI_BAD_ARG;
  tse_desc_get_dst_mask(&mask, desc);
  if (mask == 0) return SYSAPI_BAD_ARG;
  Bytes stream = host_buffer(t.total);
  Bytes copy = host_buffer(t.total);
  Mover mover(dev);
  if (!stream || !copy || !mover.read_walk(t.src, 0, stream.get())) return SYSAPI_BAD_ARG;
  for (uint32_t k = 0; k < 8; ++k) {
    if (((mask >> k) & 1u) == 0) continue;
    mover.read_walk(t.dst, local_address(k, 0), copy.get());
    if (std::memcmp(stream.get(), copy.get(), t.total) != 0) return SYSAPI_FAIL;
  }
  return SYSAPI_OK;
}

// Needs no read of the source, since the expected window comes from the seed. The whole window is
// compared, including bytes the transfer did not reach.
int32_t tse_check_transfer(zelio_handle dev, const uint8_t* desc, uint32_t seed, uint32_t period, uint32_t window,
                           uint32_t flag) {
  Expected e;
  const int32_t r = expect(desc, seed, period, window, flag, e);
  if (r != SYSAPI_OK) return r;
  return compare_windows(dev, e, window, [&](const uint8_t* actual, uint64_t) {
    return std::memcmp(actual, e.window.get(), window) == 0 ? SYSAPI_OK : SYSAPI_FAIL;
  });
}

int32_t tse_check_transfer_count(zelio_handle dev, uint32_t* mismatches, const uint8_t* desc, uint32_t seed,
                                 uint32_t period, uint32_t window, uint32_t retry, uint32_t flag) {
  Expected e;
  if (bad_flag(retry)) return SYSAPI_BAD_ARG;
  const int32_t r = expect(desc, seed, period, window, flag, e);
  if (r != SYSAPI_OK) return r;
  uint32_t count = 0;
  compare_windows(dev, e, window, [&](const uint8_t* actual, uint64_t addr) {
    for (uint32_t i = 0; i < window; ++i) {
      if (actual[i] == e.window[i]) continue;
      bool equal = false;
      // A differing byte gets more chances only when retry is 1 and the destination is not in
      // local memories; the first matching read clears it.
      if (retry == 1 && e.mask == 0) {
        const uint64_t at = addr + i;
        for (uint32_t n = 0; n < RETRY_READS && !equal; ++n) {
          // Memory is read as aligned words: for address 0x1006 the word at 0x1004 is read and
          // shifted right by 16.
          const uint32_t word = zelio_mem_read32(dev, at & ~uint64_t{3});
          equal = static_cast<uint8_t>(word >> (8 * (at & 3))) == e.window[i];
        }
      }
      if (!equal) ++count;
    }
    // Any mismatch stops compare_windows after this window, so the count covers the first
    // differing window and not the copies behind it.
    return count == 0 ? SYSAPI_OK : SYSAPI_FAIL;
  });
  *mismatches = count;
  // The count is also the return value, so a positive result means mismatches and not an error
  // code.
  return static_cast<int32_t>(count);
}

int32_t tse_check_transfer_reduce(zelio_handle dev, const uint8_t* desc, uint32_t seed, uint32_t period,
                                  uint32_t window, uint32_t initial_min, uint32_t initial_max, uint32_t pkt_flag,
                                  uint32_t flag) {
  if (bad_flag(pkt_flag)) return SYSAPI_BAD_ARG;
  const int32_t result = tse_check_transfer(dev, desc, seed, period, window, flag);
  // Past this point the descriptor, seed and period are known to be valid, which is why
  // transfer_of is called below without a check.
  if (result == SYSAPI_BAD_ARG) return result;

  // The reduction the engine should have made of the source words, beside what it reports.
  const bool is_signed = signed_words(desc);
  uint32_t min = initial_min;
  uint32_t max = initial_max;
  // With the bit set the reduction starts afresh; without it the caller's initial values take
  // part, as if carried over from earlier transfers.
  if (desc[layout::OPTIONS] & REDUCE_BIT) start_minmax(is_signed, min, max);
  Transfer t;
  transfer_of(desc, t);
  Bytes pattern = host_buffer(period);
  Bytes stream = host_buffer(t.total);
  if (pattern && stream) {
    tvx::wox::zeldevice::sysapi::tse_desc::fill_pattern(pattern.get(), period, static_cast<uint8_t>(seed));
    gather_periodic(t.src, pattern.get(), period, stream.get());
    minmax_words(stream.get(), t.total, is_signed, min, max);
  }
  uint32_t r0 = 0;
  uint32_t r1 = 0;
  uint32_t r2 = 0;
  tse_reduce_get_r0(dev, &r0);
  tse_reduce_get_r1(dev, &r1);
  tse_reduce_get_r2(dev, &r2);
  uint32_t pkt_id = 0;
  if (pkt_flag == 1) tse_desc_get_pkt_id(&pkt_id, desc);
  // The reduction is only logged. The return value remains that of the data comparison, even when
  // the engine's values differ from the expected ones.
  log()->debug("reduction expected min 0x{:x} max 0x{:x}, engine 0x{:x} 0x{:x} 0x{:x}, packet id 0x{:x}", min, max,
               r0, r1, r2, pkt_id);
  return result;
}

// Works on host memory alone: src_image must hold period bytes and expected must hold window
// bytes.
int32_t tse_model_transfer(const uint8_t* desc, const uint8_t* src_image, const uint8_t* expected, uint32_t period,
                           uint32_t window) {
  Transfer t;
  if (period == 0 || window == 0 || !transfer_of(desc, t)) return SYSAPI_BAD_ARG;
  Bytes stream = host_buffer(t.total);
  Bytes built = host_buffer(window);
  if (!stream || !built) return SYSAPI_BAD_ARG;
  gather_periodic(t.src, src_image, period, stream.get());
  scatter_window(t.dst, stream.get(), built.get(), window);
  return std::memcmp(built.get(), expected, window) == 0 ? SYSAPI_OK : SYSAPI_FAIL;
}

int32_t tse_model_transfer_linear(const uint8_t* desc, uint8_t* src_image, uint8_t* expected, uint32_t length) {
  // Both images are ours from here on.
  const std::unique_ptr<uint8_t, decltype(&std::free)> src_owner(src_image, &std::free);
  const std::unique_ptr<uint8_t, decltype(&std::free)> expected_owner(expected, &std::free);
  Transfer t;
  if (!transfer_of(desc, t)) return SYSAPI_BAD_ARG;
  Bytes stream = host_buffer(t.total);
  Bytes built = host_buffer(length);
  if (!stream || !built) return SYSAPI_BAD_ARG;
  // Offsets from the base; the base itself does not matter.
  bool inside = true;
  uint8_t* out = stream.get();
  const uint64_t src_base = t.src.base;
  t.src.for_each_run([&](uint64_t addr) {
    // The subtraction is unsigned and the cast makes it signed: address 0xF0 with base 0x100 gives
    // -16, a run below the base.
    const auto offset = static_cast<int64_t>(addr - src_base);
    if (offset < 0) {
      inside = false;
    } else {
      std::memcpy(out, src_image + offset, t.src.run);
    }
    // The position moves on even when a run was skipped, so later runs keep their place in the
    // stream.
    out += t.src.run;
  });
  const uint8_t* in = stream.get();
  const uint64_t dst_base = t.dst.base;
  t.dst.for_each_run([&](uint64_t addr) {
    const auto offset = static_cast<int64_t>(addr - dst_base);
    // With length 64 and a run of 16, offset 48 still fits, while 56 would end at 72 and is
    // skipped.
    if (offset < 0 || static_cast<uint64_t>(offset) + t.dst.run > length) {
      inside = false;
    } else {
      std::memcpy(built.get() + offset, in, t.dst.run);
    }
    in += t.dst.run;
  });
  // A run out of range does not stop the walks; it makes the result a failure here, before the
  // comparison.
  if (!inside) return SYSAPI_FAIL;
  return std::memcmp(built.get(), expected, length) == 0 ? SYSAPI_OK : SYSAPI_FAIL;
}

int32_t tse_compare_views(zelio_handle, const uint8_t* desc, const uint8_t* first, uint32_t p1,
                          const uint8_t* second, uint32_t p2, uint32_t flag) {
  Transfer t;
  if (bad_flag(flag) || p1 == 0 || p2 == 0 || !transfer_of(desc, t)) return SYSAPI_BAD_ARG;
  Bytes stream = host_buffer(t.total);
  Bytes view = host_buffer(t.total);
  if (!stream || !view) return SYSAPI_BAD_ARG;
  gather_periodic(t.src, first, p1, stream.get());
  // The destination side is gathered as well, not scattered, so both images are read in stream
  // order and can be compared byte by byte.
  gather_periodic(t.dst, second, p2, view.get());
  return std::memcmp(stream.get(), view.get(), t.total) == 0 ? SYSAPI_OK : SYSAPI_FAIL;
}

int32_t tse_src_minmax(zelio_handle dev, const uint8_t* desc, uint32_t* min, uint32_t* max, uint32_t flag) {
  if (tse_check_transfer_type(desc) != SYSAPI_OK || bad_flag(flag)) return SYSAPI_BAD_ARG;
  const Side src = layout::source_side(desc);
  uint64_t total = 0;
  Mover mover(dev);
  if (!side_total(src, total)) return SYSAPI_BAD_ARG;
  Bytes stream = host_buffer(total);
  if (!stream || !mover.read_walk(src, 0, stream.get())) return SYSAPI_BAD_ARG;
  const bool is_signed = signed_words(desc);
  // The outputs are first written here, so a refused call leaves them as they were.
  start_minmax(is_signed, *min, *max);
  minmax_words(stream.get(), total, is_signed, *min, *max);
  return SYSAPI_OK;
}

namespace tvx::wox::zeldevice::sysapi::tse_kit {

void prbs_shuffle(uint32_t* entries, uint32_t n, uint32_t m) {
  // Takes one PRBS step per entry, so the same state gives the same order. Partners come from the
  // first m entries, so m must not be 0 and the array must hold both n and m entries; a partner
  // equal to i leaves the entry in place for that step.
  for (uint32_t i = 0; i < n; ++i) std::swap(entries[i], entries[tse_prbs_next() % m]);
}

}  // namespace tvx::wox::zeldevice::sysapi::tse_kit
