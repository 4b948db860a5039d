#pragma once
// One reproducible source of random numbers for the process: a seed chosen
// once (given, or read back from the "random_seed" file of the working
// directory) seeds one Mersenne Twister per thread; named tasks hand each new
// thread a seed drawn from their creator, so a run repeats from its one seed.
#include <cstdint>
#include <set>
#include <string>

namespace tvx::wox::rand {

// The seed file: the working directory at program start joined with "random_seed".
extern std::string random_seed_file;

// Chooses the process seed on the first call only (specified, else read back,
// else 0, which is then stored) and seeds the calling thread and srand with it.
void init(bool specified, int seed);
// Seeds the calling thread's generator.
void init_thr_rand(int seed);
// A fresh non-deterministic seed; touches no generator.
uint32_t generate();
// Stores the seed in the seed file.
void save(int seed);
// True when the seed file held a usable seed, which is then stored into `seed`.
bool retrieve(int& seed);

// Uniform in [min, max] from the calling thread's generator; -1 (logged) when max < min.
int rand_int32_uniform(int min, int max);
// n distinct values from [min, max], ascending; empty (logged) when the range is too small.
std::set<int> rand_int32_n_uniq(int min, int max, int n);
// Uniform in [min, max).
double rand_double_uniform(double min, double max);

}  // namespace tvx::wox::rand
