/*
 * Samples the process's own figures from /proc at an interval and records them in metric
 * collectors. The task started by run repeats sample, which counts open descriptors and then walks
 * the process's threads: the main thread's entry gives faults and memory, the others give CPU
 * times. Both kinds pass through parse_stat and then get_collector, which creates a collector on
 * first use and returns the same one afterwards. get_instance also starts the instance it makes;
 * one made directly needs a call to run.
 */
#include "stats/SelfMonitor.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <exception>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "concurrent/Monitor.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::common::stats {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("SelfMonitor");

std::mutex instance_mutex;
std::shared_ptr<SelfMonitor> instance;

// On failure the caller's text is left as it was.
bool read_file(const std::string& path, std::string& text) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream os;
  os << in.rdbuf();
  if (in.bad()) return false;
  text = os.str();
  return true;
}

// The whole token must be a number that fits: "12a" stops before the end, "-1" is refused for an
// unsigned type, and an overflow sets ec.
bool to_u64(const std::string& token, uint64_t& value) {
  const char* end = token.data() + token.size();
  auto [p, ec] = std::from_chars(token.data(), end, value);
  return ec == std::errc() && p == end;
}

}  // namespace

std::shared_ptr<SelfMonitor> SelfMonitor::get_instance() {
  // Held across creation and run, so callers racing for the first use get one instance, already
  // started.
  std::lock_guard<std::mutex> lock(instance_mutex);
  if (!instance) {
    instance = std::make_shared<SelfMonitor>();
    instance->run();
  }
  return instance;
}

SelfMonitor::SelfMonitor(std::chrono::milliseconds interval) : interval_(interval) {}

void SelfMonitor::run() {
  // Needs an object owned by a shared_ptr, otherwise this throws. The task receives this
  // reference, so the monitor stays alive while the worker uses it.
  auto self = shared_from_this();
  task_ = TaskT::make("statsd_publisher", &SelfMonitor::body);
  task_->run(std::move(self));
}

void SelfMonitor::stop() {
  if (!task_) return;
  task_->abort();
  // The worker looks at the abort flag only between sleeps, so this can block for about one
  // interval.
  if (auto done = task_->get_completion(); done.valid()) done.wait();
}

std::shared_ptr<MetricCollector> SelfMonitor::get_collector(const std::string& name,
                                                            const std::vector<std::string>& tags) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The key is the tags followed by the name, such as {"pid", "9", "pname", "unknown",
  // "user_time"}. The same tags in another order make a different key.
  std::vector<std::string> key = tags;
  key.push_back(name);
  if (auto it = collectors_.find(key); it != collectors_.end()) return it->second;
  auto collector = std::make_shared<MetricCollector>(name, tags);
  collector->enable_statsd_flush();
  collectors_.emplace(std::move(key), collector);
  return collector;
}

std::vector<std::vector<std::string>> SelfMonitor::collector_keys() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::vector<std::string>> keys;
  for (const auto& [key, collector] : collectors_) keys.push_back(key);
  return keys;
}

std::optional<SelfMonitor::StatFields> SelfMonitor::parse_stat(const std::string& text) {
  // The command name stands in parentheses and may itself hold blanks or ')'. In "7 (a) b) S 1"
  // the last ')' ends the name, so the fields after it split correctly.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text.substr(close + 1));
  std::vector<std::string> tokens;  // tokens[0] is field 3, the state letter
  for (std::string t; in >> t;) tokens.push_back(std::move(t));
  // Field 14 is tokens[11]. The size check makes a short line fail; field 24 needs at least 22
  // tokens.
  auto field = [&](size_t number, uint64_t& value) { return number - 3 < tokens.size() && to_u64(tokens[number - 3], value); };
  StatFields f;
  if (tokens.empty() || tokens[0].size() != 1) return std::nullopt;
  if (!field(10, f.minflt) || !field(12, f.majflt) || !field(14, f.utime) || !field(15, f.stime) ||
      !field(23, f.vsize) || !field(24, f.rss)) {
    return std::nullopt;
  }
  return f;
}

std::optional<uint64_t> SelfMonitor::count_open_fds(const std::string& fd_dir) {
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return std::nullopt;
  uint64_t count = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Entries in a /proc fd directory are links, so stat is asked about what they point to. DT_REG
    // here stands for anything that is not a directory.
    if (type == DT_UNKNOWN || type == DT_LNK) {
      struct stat st {};
      // The target's type; a descriptor closed since the listing is not counted.
      if (::stat((fd_dir + "/" + name).c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    // Leaving out directories also leaves out the descriptor that opendir itself holds while it
    // lists the process's own fd directory.
    if (type != DT_DIR) ++count;
  }
  ::closedir(dir);
  return count;
}

void SelfMonitor::process_sample(const std::string& entry) {
  std::string text;
  if (!read_file(entry + "/stat", text)) return;
  const auto f = parse_stat(text);
  if (!f) return;
  get_collector("minor_faults", {})->record_sample(static_cast<float>(f->minflt));
  get_collector("major_faults", {})->record_sample(static_cast<float>(f->majflt));
  // Recorded in the kernel's units: vsize is in bytes, rss in pages.
  get_collector("vmsize", {})->record_sample(static_cast<float>(f->vsize));
  get_collector("rss", {})->record_sample(static_cast<float>(f->rss));
}

void SelfMonitor::thread_sample(const std::string& entry) {
  // "/proc/7/task/9" gives "9".
  const std::string tid = entry.substr(entry.rfind('/') + 1);
  std::string name = "unknown";
  int32_t id = 0;
  const auto [p, ec] = std::from_chars(tid.data(), tid.data() + tid.size(), id);
  if (ec == std::errc() && p == tid.data() + tid.size()) {
    if (auto known = concurrent::Monitor::get_instance()->get_name_for_pid(id)) name = *known;
  }
  std::string text;
  if (!read_file(entry + "/stat", text)) return;  // the thread has ended since the listing
  const auto f = parse_stat(text);
  if (!f) return;
  const std::vector<std::string> tags{"pid", tid, "pname", name};
  get_collector("user_time", tags)->record_sample(static_cast<float>(f->utime));
  get_collector("system_time", tags)->record_sample(static_cast<float>(f->stime));
}

void SelfMonitor::sample() {
  const pid_t pid = ::getpid();
  const std::string task_dir = fmt::format("/proc/{}/task/", pid);
  const std::string main_entry = fmt::format("/proc/{}/task/{}", pid, pid);

  // When the directory cannot be opened no sample is recorded, rather than a zero.
  if (const auto fds = count_open_fds(fmt::format("/proc/{}/fd", pid))) {
    get_collector("fds_open", {})->record_sample(static_cast<float>(*fds));
  }

  // The names are collected first, so the directory is closed again before any entry is read.
  std::vector<std::string> entries;
  if (DIR* dir = ::opendir(task_dir.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") entries.push_back(task_dir + n);
    }
    ::closedir(dir);
  }
  for (const auto& entry : entries) {
    // Inside the loop, so an entry that throws is logged and the remaining ones are still sampled.
    try {
      // The main thread's id equals the process id, as in /proc/7/task/7.
      if (entry == main_entry) {
        process_sample(entry);
      } else {
        thread_sample(entry);
      }
    } catch (const std::exception& e) {
      L->error(fmt::format("failed to get stats for={} what={}", entry, e.what()));
    }
  }
}

int32_t SelfMonitor::body(TaskT::Ptr task, std::shared_ptr<SelfMonitor> self) {
  for (;;) {
    task->advance();
    if (task->is_aborted()) return 0;
    self->sample();
    task->notify_submission_halt();
    // The interval is the pause between samples, so a full round takes that long plus the sampling
    // itself.
    std::this_thread::sleep_for(self->interval_);
    task->notify_submission_continue();
  }
}

}  // namespace tvx::wox::common::stats
