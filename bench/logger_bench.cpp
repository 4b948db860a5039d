// Cost of a filtered-out log call and of an emitted line (into a null buffer).
#include <benchmark/benchmark.h>

#include <iostream>

#include "logger/Logger.hpp"

using tvx::wox::logger::LoggerFactory;

static void BM_FilteredDebugCall(benchmark::State& state) {
  auto log = LoggerFactory::make("bench");
  LoggerFactory::get_instance()->set_global_level(spdlog::level::info);
  // Debug lies below the info level set above, so the call is dropped, but its arguments are still
  // passed.
  for (auto _ : state) log->debug("filtered", 42, "value");
}
BENCHMARK(BM_FilteredDebugCall);

static void BM_EmittedInfoLine(benchmark::State& state) {
  auto log = LoggerFactory::make("bench");
  LoggerFactory::get_instance()->set_global_level(spdlog::level::info);
  std::ostringstream sink;
  auto* previous = std::cerr.rdbuf(sink.rdbuf());
  for (auto _ : state) {
    log->info("emitted", 42, "value");
    // Emptied after about 1 MiB, so memory stays bounded however many iterations run.
    if (sink.tellp() > (1 << 20)) sink.str("");
  }
  // Must happen before sink is destroyed, or std::cerr would keep a dangling buffer.
  std::cerr.rdbuf(previous);
}
BENCHMARK(BM_EmittedInfoLine);
