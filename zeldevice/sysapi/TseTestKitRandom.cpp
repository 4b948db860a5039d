// The test kit's random parts: memory slots, transfer sizes and geometries.
#include <algorithm>
#include <array>
#include <climits>
#include <numeric>
#include <vector>

#include "sysapi/Tse.hpp"
#include "sysapi/TseDesc.hpp"
#include "sysapi/TseDescLayout.hpp"
#include "sysapi/TseTestKit.hpp"

namespace kit = tvx::wox::zeldevice::sysapi::tse_kit;
namespace layout = tvx::wox::zeldevice::sysapi::tse_desc;

namespace {

// Upper bound for the run and for each count while factors are being placed; place refuses a
// larger first dimension and tse_distribute_factors never multiplies beyond it.
constexpr uint32_t MAX_DIM = layout::MAX_RUN_OR_COUNT;
constexpr uint32_t DIMS = 5;   // L, C1..C4
constexpr uint32_t LEVELS = 4;
constexpr uint32_t BLOCK_2K = 2048;
// The largest count of one walk level.
constexpr uint32_t MAX_DIMENSION = 65536;
constexpr uint32_t PROCESSORS = 8;
constexpr uint64_t SHM_BASE = 0x12000000;
constexpr uint64_t DDR_BASE = 0x80000000;
constexpr uint64_t LOCAL_SLOT_BASE = 0x40000;
// Bounds the 2K stride search, which may otherwise try every candidate of every level.
constexpr uint64_t STRIDE_2K_TRIALS = uint64_t{1} << 20;
// Size lists longer than this are refused rather than allocated.
constexpr uint64_t SIZE_LIST_MAX = uint64_t{1} << 24;

// Per program, like the PRBS: the side being built.
struct FactorScratch {
  // Only the first `count` entries are valid. A 64-bit number has at most 63 prime factors, so 64
  // entries are enough.
  std::array<uint32_t, 64> factors{};
  uint32_t count = 0;
  // Number of leading dimensions that may not grow: 1 when the run is given, else 0. Factors go to
  // dims[fixed] up to dims[used - 1].
  uint32_t fixed = 0;
  uint32_t used = DIMS;
  std::array<uint32_t, DIMS> dims{1, 1, 1, 1, 1};
};
FactorScratch scratch;

// An n of 0 returns 0 without stepping the PRBS. The state has 31 bits, so results stay below 2^31
// even for a larger n. Every draw advances the shared state, so adding, dropping or reordering
// draws changes what a given seed produces.
uint32_t random_below(uint64_t n) { return n == 0 ? 0 : static_cast<uint32_t>(tse_prbs_next() % n); }
bool random_bit() { return tse_prbs_next() & 1u; }

// Prime factors with repetition, by trial division; at most 32 for 32 bits.
uint32_t factorise(uint64_t n, std::array<uint32_t, 64>& out) {
  uint32_t count = 0;
  // Factors come out in ascending order. For 12, d = 2 is taken twice and leaves 3; 2 * 2 > 3 ends
  // the loop and the remaining 3 is appended below. Inputs 0 and 1 yield no factors.
  for (uint64_t d = 2; d * d <= n; ++d) {
    while (n % d == 0) {
      out[count++] = static_cast<uint32_t>(d);
      n /= d;
    }
  }
  if (n > 1) out[count++] = static_cast<uint32_t>(n);
  return count;
}

// ---- Slots -----------------------------------------------------------------

int32_t free_in(const uint8_t* pool, uint64_t from, uint64_t to) {
  int32_t n = 0;
  // Any non-zero entry counts as taken; a range with to <= from counts 0.
  for (uint64_t i = from; i < to; ++i) n += pool[i] == 0;
  return n;
}

// The values index the caller's 3 x 3 pair table and are drawn by random_below(3), so they must
// stay 0..2.
enum Kind : uint32_t { LOCAL = 0, SHARED = 1, DDR = 2 };

// Borrowed views of the caller's arrays. The entries are marked through these pointers even where
// the struct itself is passed as const.
struct Pools {
  uint8_t* local;
  uint32_t rows;
  uint32_t local_size;
  uint8_t* multicast;
  uint8_t* shm;
  uint32_t shm_count;
  uint32_t shm_size;
  uint8_t* ddr;
  uint32_t ddr_count;
  uint32_t ddr_size;
};

// The part of the DDR pool that serves a pair of kinds.
struct Range {
  // Half open: `from` is included, `to` is not.
  uint64_t from;
  uint64_t to;
};
Range ddr_part(const Pools& p, uint32_t a, uint32_t b) {
  // With 16 entries, local/DDR pairs use 0..3, shared/DDR pairs 4..7 and DDR/DDR pairs 8..15. The
  // divisions round down, so a pool of 3 leaves nothing for local/DDR. The result is the same with
  // a and b swapped, which lets the check in enough and both calls of take_end agree on the range.
  const uint64_t r = p.ddr_count;
  if (a == DDR && b == DDR) return {r / 2, r};
  if (a == SHARED || b == SHARED) return {r / 4, r / 2};
  return {0, r / 4};
}

bool enough(const Pools& p, uint32_t s, uint32_t d) {
  // A pair of equal kinds needs two free entries of that kind, one for each end. Testing both ends
  // before anything is marked keeps a failed pair from leaving its source entry set.
  const auto need = [&](uint32_t kind) { return uint32_t{s == kind} + uint32_t{d == kind}; };
  const Range part = ddr_part(p, s, d);
  return tse_slots_free_local(p.local, p.rows) >= static_cast<int32_t>(need(LOCAL)) &&
         free_in(p.shm, 0, p.shm_count) >= static_cast<int32_t>(need(SHARED)) &&
         free_in(p.ddr, part.from, part.to) >= static_cast<int32_t>(need(DDR));
}

// First free entry of [from, to) from a random start, cycling; marks it.
bool take_from(uint8_t* pool, Range r, uint64_t& index) {
  // An empty range gives n = 0: nothing is drawn, the loop does not run and the modulo is never
  // evaluated.
  const uint64_t n = r.to - r.from;
  const uint64_t start = random_below(n);
  for (uint64_t i = 0; i < n; ++i) {
    // For the range 4..7 and start 3 the order is 7, 4, 5, 6. The index handed back counts from
    // the start of the pool, not of the range, as the address computation needs.
    const uint64_t at = r.from + (start + i) % n;
    if (pool[at] == 0) {
      pool[at] = 1;
      index = at;
      return true;
    }
  }
  return false;
}

// Rows from a random row, processors from a fresh random one in each row.
bool take_local(const Pools& p, uint32_t& row, uint32_t& proc) {
  const uint32_t first = random_below(p.rows);
  for (uint32_t i = 0; i < p.rows; ++i) {
    const uint32_t x = (first + i) % p.rows;
    // Drawn again for each row visited, so the number of PRBS steps depends on how many full rows
    // were passed.
    const uint32_t z0 = random_below(PROCESSORS);
    for (uint32_t j = 0; j < PROCESSORS; ++j) {
      const uint32_t z = (z0 + j) % PROCESSORS;
      if (p.local[x * PROCESSORS + z] == 0) {
        p.local[x * PROCESSORS + z] = 1;
        row = x;
        proc = z;
        return true;
      }
    }
  }
  return false;
}

struct End {
  uint64_t addr = 0;
  // Stays 0 for sources and for shared or DDR destinations; non-zero only for a local destination.
  uint32_t mask = 0;
};

bool take_end(const Pools& p, uint32_t kind, uint32_t other, bool destination, End& end) {
  uint64_t index = 0;
  switch (kind) {
    case LOCAL: {
      uint32_t x = 0;
      uint32_t z = 0;
      if (!take_local(p, x, z)) return false;
      if (!destination) {
        // A local source is one processor's memory, so the processor is part of the address. A
        // local destination instead keeps the address relative to the local memory and names its
        // processors in the mask.
        end.addr = layout::LOCAL_BASE + z * layout::LOCAL_STRIDE + LOCAL_SLOT_BASE + uint64_t{p.local_size} * x;
        return true;
      }
      // For example row 2 with slots of 0x1000 bytes gives 0x40000 + 0x2000 = 0x42000, and
      // processor 3 gives mask 8.
      end.addr = LOCAL_SLOT_BASE + uint64_t{p.local_size} * x;
      end.mask = 1u << z;
      // In a multicast row each other free processor joins on a random bit, and its entry is
      // marked as well. A source taken earlier from the same row is already marked, so it cannot
      // join. A null multicast array means single destinations.
      if (p.multicast != nullptr && p.multicast[x] != 0) {
        for (uint32_t k = 0; k < PROCESSORS; ++k) {
          uint8_t& entry = p.local[x * PROCESSORS + k];
          if (k == z || entry != 0) continue;
          if (random_bit()) {
            entry = 1;
            end.mask |= 1u << k;
          }
        }
      }
      return true;
    }
    case SHARED:
      if (!take_from(p.shm, {0, p.shm_count}, index)) return false;
      end.addr = SHM_BASE + uint64_t{p.shm_size} * index;
      return true;
    default:
      // `other` selects the part of the pool, so the source and the destination of one pair must
      // each pass the other's kind.
      if (!take_from(p.ddr, ddr_part(p, kind, other), index)) return false;
      end.addr = DDR_BASE + uint64_t{p.ddr_size} * index;
      return true;
  }
}

// ---- Geometry --------------------------------------------------------------

// One side as built: L, C1..C4 and the four strides.
struct Shape {
  std::array<uint32_t, DIMS> dims{1, 1, 1, 1, 1};
  // stride[n - 1] belongs to the count in dims[n]; dims[0] is the run and has no stride.
  std::array<int64_t, LEVELS> stride{};
  uint64_t raise = 0;  // added to the base for negative strides
  uint64_t total() const {
    uint64_t t = 1;
    for (uint32_t d : dims) t *= d;
    return t;
  }
};

enum class Strides { random, round16, dense, round4 };

// Places `count` over the dimensions after a first dimension of `first`.
bool place(uint32_t type, uint32_t first, bool fixed, uint64_t count, Shape& shape) {
  if (first == 0 || first > MAX_DIM) return false;
  // The scratch is shared by both sides, so the dimensions are copied out before the next call
  // overwrites them.
  kit::prepare_factors(count, type, first, fixed);
  if (tse_distribute_factors(0) != 0) return false;
  std::copy_n(kit::factor_dims(), DIMS, shape.dims.begin());
  return true;
}

// Strides from the outermost level inwards inside the extent.
bool choose_strides(Shape& shape, uint64_t extent, Strides rule, bool draw_single) {
  // `space` is the room for the level at hand: the whole extent for the outermost, then the stride
  // just chosen, so that the inner levels fit within one outer step. With dims 4, 3, 2 and extent
  // 100, the count of 2 may draw 12..50; if it draws 20, the count of 3 may draw 4..6.
  uint64_t space = extent;
  for (uint32_t n = LEVELS; n >= 1; --n) {
    const uint64_t c = shape.dims[n];
    uint64_t dense = 1;
    // Bytes moved by everything inside this level. A smaller stride would make consecutive steps
    // overlap, so this is the lower bound.
    for (uint32_t i = 0; i < n; ++i) dense *= shape.dims[i];
    // A level of count 1 never steps, so unless draw_single asks for a draw it takes the whole
    // space and passes it inwards unchanged.
    uint64_t s = space;
    if (rule == Strides::dense) {
      s = dense;
    } else if (c > 1 || draw_single) {
      const uint64_t hi = space / c;
      if (hi < dense) return false;
      s = dense + random_below(hi - dense + 1);
      if (rule == Strides::round16 || rule == Strides::round4) {
        const uint64_t unit = rule == Strides::round16 ? 16 : 4;
        // Rounding down keeps the stride within hi. With dense 32 and unit 16, a draw of 45
        // becomes 32.
        s = s / unit * unit;
        if (s < dense) s += unit;
      }
    }
    // write_geometry hands strides on as int32_t, so a larger one would be cut.
    if (s > INT32_MAX) return false;
    shape.stride[n - 1] = static_cast<int64_t>(s);
    space = s;
  }
  // Dense strides need the extent to hold the whole walk.
  return rule != Strides::dense || shape.total() <= extent;
}

// Four random bits negate S4, S3, S2 and S1, in that order.
void negate_strides(Shape& shape) {
  for (uint32_t n = LEVELS; n >= 1; --n) {
    // One bit is drawn for every level, even one of count 1, so a negated side always takes four
    // PRBS steps.
    if (!random_bit()) continue;
    shape.stride[n - 1] = -shape.stride[n - 1];
    // The walk now runs downwards from the raised base. Stride 100 and count 5 become -100 with a
    // raise of 400, so the last step lands on the old base and the same addresses are visited in
    // reverse. A count of 1 adds nothing.
    shape.raise += static_cast<uint64_t>(-shape.stride[n - 1]) * (shape.dims[n] - 1);
  }
}

int32_t write_geometry(uint8_t* desc, const Shape& src, const Shape& dst) {
  // tse_random_geometry may lower the count of each side on its own, so the two totals can differ;
  // such a pair is refused before the descriptor is touched.
  if (src.total() != dst.total()) return SYSAPI_FAIL;
  const auto& a = src.dims;
  const auto& b = dst.dims;
  const auto s = [](const Shape& sh, uint32_t level) { return static_cast<int32_t>(sh.stride[level]); };
  int32_t r = SYSAPI_FAIL;
  // A type N below 5 passes the run, N - 1 counts and their strides. prepare_factors opens only N
  // dimensions and leaves the others at 1, so no part of the total is dropped.
  switch (desc[layout::TYPE]) {
    case 2:
      r = tse_desc_set_dims(desc, a[0], s(src, 0), a[1], b[0], s(dst, 0), b[1]);
      break;
    case 3:
      r = tse_desc_set_dims_3d(desc, a[0], s(src, 0), a[1], s(src, 1), a[2], b[0], s(dst, 0), b[1], s(dst, 1), b[2]);
      break;
    case 4:
      r = tse_desc_set_dims_4d(desc, a[0], s(src, 0), a[1], s(src, 1), a[2], s(src, 2), a[3], b[0], s(dst, 0), b[1],
                               s(dst, 1), b[2], s(dst, 2), b[3]);
      break;
    default:
      r = tse_desc_set_dims_5d(desc, a[0], s(src, 0), a[1], s(src, 1), a[2], s(src, 2), a[3], s(src, 3), a[4], b[0],
                               s(dst, 0), b[1], s(dst, 1), b[2], s(dst, 2), b[3], s(dst, 3), b[4]);
      break;
  }
  if (r != SYSAPI_OK) return SYSAPI_FAIL;
  // Moved only after the dimensions were accepted, so a refused geometry leaves both addresses as
  // they were.
  tse_desc_set_src_address(desc, static_cast<uint64_t>(tse_desc_get_src_address(desc)) + src.raise);
  tse_desc_set_dst_address(desc, static_cast<uint64_t>(tse_desc_get_dst_address(desc)) + dst.raise);
  return SYSAPI_OK;
}

// How one side's run starts: fixed to a given length, at 16 or 4 and free to
// grow, or left wholly to the factors.
struct RunStart {
  uint32_t first;
  bool fixed;
};
constexpr RunStart FREE{1, false};
// A run of 0 means not given. A given run is fixed, so factors go only to the counts.
RunStart given_or(uint32_t run, RunStart otherwise) { return run != 0 ? RunStart{run, true} : otherwise; }

struct SidePlan {
  RunStart run;
  uint32_t extent;
  Strides rule;
};

// Places and strides one side moving `total` bytes; negative strides on request.
bool build_side(uint32_t type, uint64_t total, const SidePlan& plan, bool negative, Shape& shape) {
  // The start length is taken out of the total and the rest is spread as factors, so the product
  // of the dimensions is exactly `total`. For 96 bytes with an open start of 16, the rest 6 = 2 *
  // 3 may give a run of 32 and a count of 3.
  if (total % plan.run.first != 0) return false;
  if (!place(type, plan.run.first, plan.run.fixed, total / plan.run.first, shape)) return false;
  if (!choose_strides(shape, plan.extent, plan.rule, false)) return false;
  if (negative) negate_strides(shape);
  return true;
}

int32_t build(uint8_t* desc, uint64_t total, const SidePlan& src_plan, const SidePlan& dst_plan, bool negative) {
  const uint32_t type = desc[layout::TYPE];
  Shape src;
  Shape dst;
  // The source is built before the destination; both draw from the same PRBS, so this order is
  // part of what a seed reproduces.
  if (!build_side(type, total, src_plan, negative, src)) return SYSAPI_FAIL;
  if (!build_side(type, total, dst_plan, negative, dst)) return SYSAPI_FAIL;
  return write_geometry(desc, src, dst);
}

bool bad_generator_args(const uint8_t* desc, uint32_t negative) {
  return tse_check_transfer_type(desc) != SYSAPI_OK || negative > 1;
}

// The test for 0 comes first and guards the modulo.
bool divides(uint32_t run, uint32_t total) { return run != 0 && total % run == 0; }

// ---- 2K strides ------------------------------------------------------------

struct Walk2k {
  uint32_t base;
  uint32_t run;
  std::array<int32_t, LEVELS> stride{};
  std::array<uint32_t, LEVELS> count{};
  // Counts the candidates of all levels together, so the bound covers the whole search and not
  // each level.
  uint64_t trials = 0;
};

// Levels from `level` up are fixed; the ones inside count 1.
bool fits_from(const Walk2k& w, uint32_t level) {
  std::array<uint32_t, LEVELS> c{1, 1, 1, 1};
  // Counting the inner levels as 1 keeps only their first step, and those starts belong to the
  // full walk whatever inner strides follow. A misfit here therefore cannot be repaired further
  // in, and the candidate can be dropped at once.
  for (uint32_t n = level; n < LEVELS; ++n) c[n] = w.count[n];
  return tse_runs_fit_2k(w.base, w.run, w.stride[0], c[0], w.stride[1], c[1], w.stride[2], c[2], w.stride[3], c[3]) ==
         1;
}

// Depth first from the outermost level: the first complete set wins.
bool strides_2k(Walk2k& w, uint32_t level, uint64_t space) {
  if (level == 0) return true;
  const uint32_t n = level - 1;
  const uint32_t c = w.count[n];
  // Strides 1..space / c are tried cyclically from a random one, each once. A count of 1 has the
  // single candidate `space` and draws nothing.
  const uint64_t candidates = c == 1 ? 1 : space / c;
  if (candidates == 0) return false;
  const uint64_t start = c == 1 ? 0 : random_below(candidates);
  for (uint64_t i = 0; i < candidates; ++i) {
    // Once the bound is passed, the outer levels fail at their next candidate too, so the whole
    // search unwinds quickly.
    if (++w.trials > STRIDE_2K_TRIALS) return false;
    const uint64_t s = c == 1 ? space : 1 + (start + i) % candidates;
    if (s > INT32_MAX) return false;
    w.stride[n] = static_cast<int32_t>(s);
    // The inner levels get what remains after the last step of this one. With space 10000, count 4
    // and stride 2048 that is 10000 - 3 * 2048 = 3856. The stride is at most space / c, so the
    // remainder cannot go negative.
    if (fits_from(w, n) && strides_2k(w, level - 1, space - (c - 1) * s)) return true;
  }
  w.stride[n] = 0;
  return false;
}

}  // namespace

namespace tvx::wox::zeldevice::sysapi::tse_kit {

void prepare_factors(uint64_t count, uint32_t type, uint32_t first, bool first_fixed) {
  // Discards the previous side's state; this must run before tse_distribute_factors(0).
  scratch.count = factorise(count, scratch.factors);
  scratch.fixed = first_fixed ? 1 : 0;
  scratch.used = std::min(type, DIMS);
  scratch.dims = {first, 1, 1, 1, 1};
}

// The pointer stays valid, but the values change with the next prepare_factors or distribution.
const uint32_t* factor_dims() { return scratch.dims.data(); }

}  // namespace tvx::wox::zeldevice::sysapi::tse_kit

// Backtracking search: puts one factor into a randomly chosen open dimension, then recurses for
// the rest. On 0 the scratch holds the complete placement; on 1 the dimensions are as they were on
// entry.
int32_t tse_distribute_factors(uint32_t depth) {
  if (depth >= scratch.count) return 0;
  if (scratch.used <= scratch.fixed) return 1;
  const uint32_t slots = scratch.used - scratch.fixed;
  // Cut branches that cannot succeed: the search is exponential in the
  // number of factors when it fails, as for 2^33 in two dimensions.
  unsigned __int128 rest = 1;
  // Five open dimensions of up to 2^16 make a room of 2^80, more than 64 bits hold.
  unsigned __int128 room = 1;
  for (uint32_t i = depth; i < scratch.count; ++i) rest *= scratch.factors[i];
  for (uint32_t i = scratch.fixed; i < scratch.used; ++i) room *= MAX_DIM / scratch.dims[i];
  // Necessary but not sufficient: passing it only means that the product could fit, and the loop
  // below still has to find a place for each single factor.
  if (rest > room) return 1;
  const uint32_t factor = scratch.factors[depth];
  // Drawn at every depth reached, so abandoned branches advance the PRBS as well.
  const uint32_t start = random_below(slots);
  std::array<uint32_t, DIMS> tried{};
  uint32_t tries = 0;
  for (uint32_t i = 0; i < slots; ++i) {
    // A reference into the scratch: the recursive call sees the enlarged dimension directly.
    uint32_t& dim = scratch.dims[scratch.fixed + (start + i) % slots];
    if (uint64_t{dim} * factor > MAX_DIM) continue;
    // A slot of a size already tried here leads to the same outcome.
    if (std::find(tried.begin(), tried.begin() + tries, dim) != tried.begin() + tries) continue;
    tried[tries++] = dim;
    dim *= factor;
    if (tse_distribute_factors(depth + 1) == 0) return 0;
    // Undone so that the next slot, and the caller after a failure, find the dimension unchanged.
    dim /= factor;
  }
  return 1;
}

int32_t tse_slots_free_local(const uint8_t* local, uint32_t rows) {
  return free_in(local, 0, uint64_t{rows} * PROCESSORS);
}

int32_t tse_slots_free_unicast(const uint8_t* local, uint32_t rows, const uint8_t* multicast) {
  int32_t n = 0;
  for (uint32_t x = 0; x < rows; ++x) {
    // Counts only rows without the multicast flag. Here the flag array must hold `rows` entries,
    // whereas tse_random_regions also takes a null one.
    if (multicast[x] == 0) n += free_in(local, uint64_t{x} * PROCESSORS, uint64_t{x + 1} * PROCESSORS);
  }
  return n;
}

int32_t tse_slots_free_count(const uint8_t* pool, uint32_t count) { return free_in(pool, 0, count); }

int32_t tse_slots_free_count_b(const uint8_t* pool, uint32_t count) { return tse_slots_free_count(pool, count); }

int32_t tse_random_regions(uint8_t* local, uint32_t rows, uint32_t local_size, uint8_t* multicast, uint8_t* shm,
                           uint32_t shm_count, uint32_t shm_size, uint8_t* ddr, uint32_t ddr_count, uint32_t ddr_size,
                           const uint8_t* pairs, uint64_t* src, uint64_t* dst, uint32_t* mask, uint32_t* src_kind,
                           uint32_t* dst_kind) {
  const Pools p{local, rows, local_size, multicast, shm, shm_count, shm_size, ddr, ddr_count, ddr_size};
  // Source kinds are tried cyclically from a random one, and for each of them the destination
  // kinds from a fresh random one, so all nine pairs are covered before giving up.
  const uint32_t d = random_below(3);
  for (uint32_t i = 0; i < 3; ++i) {
    const uint32_t s_kind = (d + i) % 3;
    const uint32_t v = random_below(3);
    for (uint32_t j = 0; j < 3; ++j) {
      const uint32_t d_kind = (v + j) % 3;
      if (pairs[3 * s_kind + d_kind] == 0 || !enough(p, s_kind, d_kind)) continue;
      End from;
      End to;
      // The source is taken and marked first, so a destination of the same kind cannot get the
      // same entry. The outputs are written only once both ends are found.
      if (!take_end(p, s_kind, d_kind, false, from) || !take_end(p, d_kind, s_kind, true, to)) continue;
      *src = from.addr;
      *dst = to.addr;
      *mask = to.mask;
      *src_kind = s_kind;
      *dst_kind = d_kind;
      return SYSAPI_OK;
    }
  }
  return SYSAPI_FAIL;
}

// The outputs are set to lo0 before anything can fail, and finding nothing still returns 0. A
// found pair of divisors is never equal, so two equal divisors tell the caller that there was no
// solution.
int32_t tse_random_sizes(uint32_t lo1, uint32_t hi1, uint32_t lo2, uint32_t hi2, uint32_t lo0, uint32_t hi0,
                         uint32_t* first_divisor, uint32_t* second_divisor, uint32_t* total) {
  *first_divisor = *second_divisor = *total = lo0;
  std::vector<uint32_t> lists[3];
  const std::array<Range, 3> ranges{{{lo0, hi0}, {lo1, hi1}, {lo2, hi2}}};
  try {
    for (uint32_t l = 0; l < 3; ++l) {
      // An empty range leaves its list empty, which ends in the no-solution result, not in an
      // error.
      if (ranges[l].to <= ranges[l].from) continue;
      if (ranges[l].to - ranges[l].from > SIZE_LIST_MAX) return SYSAPI_BAD_ARG;
      lists[l].resize(ranges[l].to - ranges[l].from);
      std::iota(lists[l].begin(), lists[l].end(), static_cast<uint32_t>(ranges[l].from));
      const auto n = static_cast<uint32_t>(lists[l].size());
      // Because the lists are shuffled, taking the first total that works is a random choice.
      kit::prbs_shuffle(lists[l].data(), n, n);
    }
  } catch (const std::bad_alloc&) {
    return SYSAPI_BAD_ARG;
  }
  // Walks a list; each divisor of h replaces the choice on a random bit.
  const auto choose = [](const std::vector<uint32_t>& list, uint32_t h, uint32_t other, uint32_t& chosen) {
    bool any = false;
    for (uint32_t d : list) {
      // The zero test guards the modulo. As 0 is never accepted as a divisor, passing 0 for
      // `other` excludes nothing.
      if (d == 0 || d == other || h % d != 0) continue;
      // The first divisor is always taken, and later ones are favoured: three divisors are chosen
      // with chances of about 1/4, 1/4 and 1/2.
      if (!any || random_bit()) chosen = d;
      any = true;
    }
    return any;
  };
  std::array<uint32_t, 64> factors{};
  for (uint32_t h : lists[0]) {
    // Repeated primes count, so 8 = 2 * 2 * 2 qualifies while 6 = 2 * 3 does not.
    if (h < 2 || factorise(h, factors) < 3) continue;
    uint32_t g = 0;
    uint32_t m = 0;
    // The first divisor is settled before the second is sought. If the second list offers nothing
    // but that same value, the search moves on to the next total and does not retry the first.
    if (choose(lists[1], h, 0, g) && choose(lists[2], h, g, m)) {
      *first_divisor = g;
      *second_divisor = m;
      *total = h;
      return SYSAPI_OK;
    }
  }
  return SYSAPI_OK;
}

int32_t tse_random_geometry(uint32_t src_run, uint32_t dst_run, uint32_t total, uint32_t src_extent,
                            uint32_t dst_extent, uint32_t seed, uint32_t negative, uint8_t* desc) {
  if (bad_generator_args(desc, negative)) return SYSAPI_BAD_ARG;
  tse_prbs_seed(seed);
  const uint32_t type = desc[layout::TYPE];
  uint64_t unit = 1;
  if (src_run != 0 && dst_run != 0) {
    // Computed in 64 bits, since the least common multiple of two 32-bit runs may not fit in 32.
    unit = std::lcm(uint64_t{src_run}, uint64_t{dst_run});
  } else if (src_run != 0 || dst_run != 0) {
    unit = std::max(src_run, dst_run);
  }
  // Rounds up so that both given runs divide the amount moved. Runs 12 and 8 give a unit of 24, so
  // 100 becomes 120 with counts 10 and 15. A total of 0 stays 0 and fails below.
  const uint64_t rounded = (uint64_t{total} + unit - 1) / unit * unit;
  if (rounded == 0) return SYSAPI_FAIL;
  // A count whose factors cannot be placed is lowered until one can.
  const auto side = [&](uint32_t run, uint32_t extent, Shape& shape) {
    const uint32_t first = run != 0 ? run : 1;
    // A prime count above the limit for one dimension cannot be split. With a limit of 65536,
    // 65537 fails and 65536 = 2^16 is placed.
    for (uint64_t count = rounded / first; count >= 1; --count) {
      if (place(type, first, run != 0, count, shape)) {
        // Strides are drawn for single counts too. If they do not fit, the side fails; lower
        // counts are tried only when the factors cannot be placed.
        if (!choose_strides(shape, extent, Strides::random, true)) return false;
        if (negative == 1) negate_strides(shape);
        return true;
      }
    }
    return false;
  };
  Shape src;
  Shape dst;
  if (!side(src_run, src_extent, src) || !side(dst_run, dst_extent, dst)) return SYSAPI_FAIL;
  return write_geometry(desc, src, dst);
}

int32_t tse_random_geometry_mode(uint32_t src_run, uint32_t dst_run, uint32_t total, uint32_t src_extent,
                                 uint32_t dst_extent, uint32_t seed, uint32_t negative, uint32_t mode, uint8_t* desc) {
  if (bad_generator_args(desc, negative) || mode > 2) return SYSAPI_BAD_ARG;
  tse_prbs_seed(seed);
  if (total == 0) return SYSAPI_FAIL;
  const bool whole16 = total % 16 == 0;
  const bool free_mode = mode == 2;
  if (!whole16 && !free_mode) return SYSAPI_FAIL;
  if ((src_run != 0 && !divides(src_run, total)) || (dst_run != 0 && !divides(dst_run, total))) return SYSAPI_FAIL;
  // A run of 0 passes here, and the open start of 16 takes its place. Every run is thus a multiple
  // of 16, and so is each product of a run and its inner counts that bounds a stride from below.
  if (!free_mode && (src_run % 16 != 0 || dst_run % 16 != 0)) return SYSAPI_FAIL;
  // In modes 0 and 1 a run left open starts at 16 and grows by the factors.
  const RunStart open = free_mode ? FREE : RunStart{16, false};
  const Strides rule = mode == 0 ? Strides::dense : mode == 1 ? Strides::round16 : Strides::random;
  return build(desc, total, {given_or(src_run, open), src_extent, rule}, {given_or(dst_run, open), dst_extent, rule},
               negative == 1);
}

int32_t tse_random_geometry_words(uint32_t src_run, uint32_t dst_run, uint32_t total, uint32_t src_extent,
                                  uint32_t dst_extent, uint32_t seed, uint32_t negative, uint8_t* desc) {
  if (bad_generator_args(desc, negative)) return SYSAPI_BAD_ARG;
  tse_prbs_seed(seed);
  if (total == 0 || total % 4 != 0) return SYSAPI_FAIL;
  if (src_run != 0 && !divides(src_run, total)) return SYSAPI_FAIL;
  // Only the destination is held to whole words, in its run and its strides; the source run and
  // strides may take any value.
  if (dst_run != 0 && (dst_run % 4 != 0 || !divides(dst_run, total))) return SYSAPI_FAIL;
  return build(desc, total, {given_or(src_run, FREE), src_extent, Strides::random},
               {given_or(dst_run, RunStart{4, false}), dst_extent, Strides::round4}, negative == 1);
}

int32_t tse_random_geometry_2k(uint32_t src_run, uint32_t dst_run, uint32_t total, uint32_t src_extent,
                               uint32_t dst_extent, uint32_t seed, uint32_t negative, uint8_t* desc) {
  if (bad_generator_args(desc, negative)) return SYSAPI_BAD_ARG;
  tse_prbs_seed(seed);
  if (total == 0 || src_run > BLOCK_2K) return SYSAPI_FAIL;
  if ((src_run != 0 && !divides(src_run, total)) || (dst_run != 0 && !divides(dst_run, total))) return SYSAPI_FAIL;
  const uint32_t type = desc[layout::TYPE];
  // An open run may grow past 2048 when the factors are spread; the stride search then finds no
  // fit and the call returns -1.
  const RunStart src_start = given_or(src_run, FREE);
  Shape src;
  if (!place(type, src_start.first, src_start.fixed, total / src_start.first, src)) return SYSAPI_FAIL;
  int32_t s[LEVELS] = {};
  // The low 16 bits are enough: 65536 is a multiple of 2048, so the place inside the block is
  // preserved.
  const auto base = static_cast<uint32_t>(static_cast<uint64_t>(tse_desc_get_src_address(desc)) & 0xFFFF);
  if (tse_random_strides_2k(base, src_extent, src.dims[0], &s[0], src.dims[1], &s[1], src.dims[2], &s[2],
                            src.dims[3], &s[3], src.dims[4]) != SYSAPI_OK) {
    return SYSAPI_FAIL;
  }
  std::copy_n(s, LEVELS, src.stride.begin());
  // Done after the search: a negated stride with its raised base visits the same starts in
  // reverse, so the runs still stay inside their blocks.
  if (negative == 1) negate_strides(src);
  Shape dst;
  if (!build_side(type, total, {given_or(dst_run, FREE), dst_extent, Strides::random}, negative == 1, dst)) {
    return SYSAPI_FAIL;
  }
  if (write_geometry(desc, src, dst) != SYSAPI_OK) return SYSAPI_FAIL;
  // Set last, so a failed call does not change this option.
  desc[layout::OPTIONS] |= 1u << 2;
  return SYSAPI_OK;
}

int32_t tse_random_strides_2k(uint32_t base, uint32_t extent, uint32_t run, int32_t* s1, uint32_t c1, int32_t* s2,
                              uint32_t c2, int32_t* s3, uint32_t c3, int32_t* s4, uint32_t c4) {
  Walk2k w{base, run, {}, {c1, c2, c3, c4}};
  // Zero counts are refused before the search, which divides by them. A -1 can also mean that the
  // trial bound was reached, not that no strides exist.
  const bool found = std::all_of(w.count.begin(), w.count.end(), [](uint32_t c) { return c != 0; }) &&
                     strides_2k(w, LEVELS, extent);
  if (!found) w.stride = {};
  *s1 = w.stride[0];
  *s2 = w.stride[1];
  *s3 = w.stride[2];
  *s4 = w.stride[3];
  return found ? SYSAPI_OK : SYSAPI_FAIL;
}

int32_t tse_runs_fit_2k(uint32_t base, uint32_t run, int32_t s1, uint32_t c1, int32_t s2, uint32_t c2, int32_t s3,
                        uint32_t c3, int32_t s4, uint32_t c4) {
  // For example base 0, run 512 and stride 768 fit for a count of 5, with starts at 0, 768, 1536,
  // 256 and 1024. A sixth start falls at 1792, where only 256 bytes are left, and the result is 0.
  if (run > BLOCK_2K) return 0;
  // No level of a transfer counts beyond 65536.
  const uint32_t counts[LEVELS] = {c1, c2, c3, c4};
  const int32_t strides[LEVELS] = {s1, s2, s3, s4};
  if (std::any_of(std::begin(counts), std::end(counts), [](uint32_t c) { return c > MAX_DIMENSION; })) return 0;
  // Only a start's place inside its block matters, and the 16-bit (and
  // 32-bit) sums keep it: the walk is followed as the set of places its
  // starts reach, level by level, each level's steps repeating after at most
  // 2048. At most 2048 x 2048 steps a level, however large the counts.
  std::vector<bool> reached(BLOCK_2K, false);
  reached[base % BLOCK_2K] = true;
  for (uint32_t level = 0; level < LEVELS; ++level) {
    // A negative stride wraps modulo 2^32, itself a multiple of 2048, so -16 becomes a step of
    // 2032, which is 16 back within the block.
    const uint32_t step = static_cast<uint32_t>(strides[level]) % BLOCK_2K;
    // Number of steps before the places repeat: step 768 has a gcd of 256 with 2048 and repeats
    // after 8. Step 0 is passed as 2048, which gives a period of 1.
    const uint32_t period = BLOCK_2K / std::gcd(step == 0 ? BLOCK_2K : step, BLOCK_2K);
    // A count of 0 takes no steps and empties the set, so a walk without runs counts as fitting.
    const uint32_t steps = std::min(counts[level], period);
    std::vector<bool> next(BLOCK_2K, false);
    for (uint32_t place = 0; place < BLOCK_2K; ++place) {
      if (!reached[place]) continue;
      for (uint32_t i = 0; i < steps; ++i) next[(place + i * step) % BLOCK_2K] = true;
    }
    reached.swap(next);
  }
  for (uint32_t place = 0; place < BLOCK_2K; ++place) {
    // A run may end exactly at the block's end; one of 2048 bytes fits only from place 0.
    if (reached[place] && BLOCK_2K - place < run) return 0;
  }
  return 1;
}
