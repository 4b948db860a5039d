/*
 * Random integers and doubles come from a generator owned by the calling thread, so draws take no
 * lock. The mutex serves the one-time choice of the process seed in init, which may read or write
 * the seed file while holding it. init seeds just the thread that calls it; another thread draws
 * the default sequence until it calls init_thr_rand.
 */
#include "rand/Random.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "logger/Logger.hpp"
#include "utils/fs.hpp"

namespace tvx::wox::rand {

std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("random");
std::string random_seed_file = (std::filesystem::current_path() / "random_seed").string();

namespace {

std::mutex rand_seed_mtx;
bool rand_seed_valid = false;
int rand_seed_value = 0;

// Created on a thread's first use with the standard default seed (5489).
thread_local std::mt19937 engine;

constexpr const char* kSeedKey = "random_seed";

// An unbiased draw in [min, max] by multiply-and-shift with rejection of the
// few low products that would favour some values.
int draw_uniform(int min, int max) {
  // Widened to 64 bits first because max - min can overflow int. The full int range gives
  // 0xFFFFFFFF, for which e would wrap to 0, so the next line takes the raw 32-bit output as the
  // offset.
  const uint64_t range = static_cast<uint64_t>(static_cast<int64_t>(max) - static_cast<int64_t>(min));
  if (range == 0xFFFFFFFFull) return static_cast<int>(static_cast<int64_t>(min) + engine());
  const uint32_t e = static_cast<uint32_t>(range + 1);
  uint64_t m = static_cast<uint64_t>(engine()) * e;
  if (static_cast<uint32_t>(m) < e) {
    // t is 2^32 mod e, hence below e, so the outer test spares this division when the low word is
    // already e or more. For 1 to 6, e is 6 and t is 4: low words 0 to 3 are redrawn. An output of
    // 3000000000 gives the product 18000000000, whose high word 4 yields 5.
    const uint32_t t = static_cast<uint32_t>(-e) % e;
    while (static_cast<uint32_t>(m) < t) m = static_cast<uint64_t>(engine()) * e;
  }
  return static_cast<int>(static_cast<int64_t>(min) + static_cast<int64_t>(m >> 32));
}

}  // namespace

void init(bool specified, int seed) {
  std::lock_guard<std::mutex> lock(rand_seed_mtx);
  L->set_log_level(spdlog::level::warn);
  if (rand_seed_valid) return;
  int chosen = 0;
  if (specified) {
    chosen = seed;
    L->info("random_seed : specified : {}", chosen);
  } else if (retrieve(chosen)) {
    L->info("random_seed : retrieved : {}", chosen);
  } else {
    save(0);
    chosen = 0;
  }
  engine.seed(static_cast<uint32_t>(chosen));
  std::srand(static_cast<unsigned>(chosen));
  // Set after the seeding: if save throws, the flag stays false and a later call chooses again.
  rand_seed_valid = true;
  rand_seed_value = chosen;
}

void init_thr_rand(int seed) { engine.seed(static_cast<uint32_t>(seed)); }

uint32_t generate() {
  std::random_device device("default");
  const uint32_t words[] = {
      device(),
      static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()),
      device(), device(), device(), device()};
  // Mixes five device words and one clock word down to a single 32-bit seed.
  std::seed_seq sequence(std::begin(words), std::end(words));
  uint32_t out = 0;
  sequence.generate(&out, &out + 1);
  return out;
}

void save(int seed) { json::write_json(random_seed_file, nlohmann::json{{kSeedKey, seed}}); }

// Leaves seed untouched when it returns false; an exception while reading or converting counts as
// no seed, which sends init to its default.
bool retrieve(int& seed) {
  try {
    const nlohmann::json doc = json::read_json(random_seed_file);
    if (!doc.is_object()) return false;
    const auto it = doc.find(kSeedKey);
    if (it == doc.end()) return false;
    if (it->is_boolean()) {
      seed = it->get<bool>() ? 1 : 0;
    } else if (it->is_number_float()) {
      // Tested before is_number, which accepts floats too; 7.9 becomes 7 and -7.9 becomes -7.
      seed = static_cast<int>(std::trunc(it->get<double>()));
    } else if (it->is_number()) {
      seed = it->get<int>();
    } else {
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

int rand_int32_uniform(int min, int max) {
  if (max < min) {
    L->error("rand: incorrect range({} - {})", min, max);
    return -1;
  }
  return draw_uniform(min, max);
}

std::set<int> rand_int32_n_uniq(int min, int max, int n) {
  std::set<int> values;
  // 64-bit because the full int range holds 2^32 values. A reversed range counts as 0, so a
  // positive n fails there, while n of 0 or less returns an empty set without logging.
  const int64_t available = max < min ? 0 : static_cast<int64_t>(max) - static_cast<int64_t>(min) + 1;
  if (n > available) {
    L->error("rand: can't find n uniq from smaller range, min:{}, max:{}, num:{}", min, max, n);
    return values;
  }
  while (static_cast<int64_t>(values.size()) < n) values.insert(draw_uniform(min, max));
  return values;
}

double rand_double_uniform(double min, double max) {
  const double x0 = engine();
  const double x1 = engine();
  // Joins two 32-bit draws into a 64-bit fraction, x0 being the low word. Near the top the sum
  // rounds up to 2^64 and u to 1.0, which the next line pulls back below 1.
  double u = (x0 + x1 * 4294967296.0) / 18446744073709551616.0;
  if (u >= 1.0) u = std::nextafter(1.0, 0.0);
  return std::fma(max - min, u, min);
}

}  // namespace tvx::wox::rand
