#pragma once
// Runs a utility (the selector probe or a tool; its twin on emulated
// hardware, or the release program) as a subprocess in a temporary folder, with the twin's knob file
// written there and its access log read back afterwards.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "TempDir.hpp"

namespace utility_twin {

struct TwinRun {
  zel::testing::ChildResult result;
  std::string access_log;
  std::string queue_record;
  // Each file put in the run's folder first, as the run left it ("" when gone).
  std::vector<std::pair<std::string, std::string>> files_after;
  // Standard output and error together: the logger writes to one of them.
  std::string all() const { return result.out + result.err; }
  size_t count(const std::string& fragment) const {
    const std::string text = all();
    size_t n = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
  }
  bool has(const std::string& fragment) const { return all().find(fragment) != std::string::npos; }
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `knobs`: the twin's YAML without the record files (added here); empty
// knobs on the release program set no environment at all.
// `log_level`: a level word (TRACE, DEBUG, ...) for a configuration file
// with a logging section, which the level needs; `config`: more sections of
// that file; `files`: names and contents of files put in the run's folder first.
inline TwinRun run_probe(const std::string& exe, const std::vector<std::string>& args, const std::string& knobs,
                         const std::string& log_level = "", const std::string& config = "",
                         const std::vector<std::pair<std::string, std::string>>& files = {}) {
  zel::testing::TempDir dir;
  for (const auto& [name, content] : files) std::ofstream(dir.path() / name, std::ios::binary) << content;
  std::vector<std::string> environment;
  std::vector<std::string> words{exe};
  if (!log_level.empty() || !config.empty()) {
    std::ofstream file(dir.path() / "tool.yaml");
    if (!log_level.empty()) file << "logger:\n  sink_type: console\n  default_log_level: " << log_level << "\n";
    file << config;
    words.insert(words.end(), {"--config", (dir.path() / "tool.yaml").string()});
  }
  if (!knobs.empty()) {
    std::ofstream(dir.path() / "emu.yaml") << knobs << "\naccess_log: access.txt\nqueue_record: queues.txt\n";
    environment.push_back("ZEL_UTILITY_EMU=" + (dir.path() / "emu.yaml").string());
  }
  words.insert(words.end(), args.begin(), args.end());
  TwinRun run;
  run.result = zel::testing::run_child(exe, words, dir.path(), environment);
  run.access_log = read_text(dir.path() / "access.txt");
  run.queue_record = read_text(dir.path() / "queues.txt");
  for (const auto& file : files) run.files_after.emplace_back(file.first, read_text(dir.path() / file.first));
  return run;
}

#ifdef SELPROBE_EMU
inline TwinRun run_twin(const std::vector<std::string>& args, const std::string& knobs,
                        const std::string& log_level = "", const std::string& config = "") {
  return run_probe(SELPROBE_EMU, args, knobs, log_level, config);
}
#endif

}  // namespace utility_twin
