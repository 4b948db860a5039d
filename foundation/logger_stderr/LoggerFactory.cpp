#include "logger/Logger.hpp"

#include <cstdlib>
#include <ctime>
#include <iomanip>

#include "utils/fs.hpp"

namespace tvx::wox::logger {

std::shared_ptr<LoggerFacade> global_logger = LoggerFactory::make("GlobalLogger");

namespace {

// The level the environment asks for; `unknown` names the variable and its
// text when that text is no level word (it still leaves INFO).
int level_from_env(std::string& unknown) {
  const char* variable = "ZELCLIB_LOGLEVEL";
  const char* text = std::getenv(variable);
  if (text == nullptr) text = std::getenv(variable = "ZEL_LOGLEVEL");
  if (text == nullptr) return spdlog::level::info;
  static const struct {
    const char* name;
    int level;
  } names[] = {{"TRACE", 0}, {"DEBUG", 1}, {"INFO", 2}, {"WARN", 3},
               {"CRITICAL", 5}, {"ERROR", 4}, {"OFF", 6}};
  for (const auto& n : names)
    if (std::string_view(text) == n.name) return n.level;
  // An empty value is how a variable is often cleared: no word about it.
  if (*text != '\0') unknown = std::string(variable) + "=" + text;
  return spdlog::level::info;
}

// Counts one occurrence against a maximum; false exactly when the count reaches it.
bool count_against(std::atomic<int32_t>& maximum, std::atomic<uint32_t>& counter) {
  const int32_t max = maximum.load(std::memory_order_relaxed);
  if (max == -1) return true;
  const uint32_t now = counter.fetch_add(1, std::memory_order_acq_rel) + 1;
  return static_cast<int64_t>(now) != static_cast<int64_t>(max);
}

}  // namespace

LoggerFactory::OutputStreamRedirector::OutputStreamRedirector(std::ostream& stream, std::streambuf* target)
    : stream_(stream), previous_(stream.rdbuf(target)) {}

LoggerFactory::OutputStreamRedirector::~OutputStreamRedirector() { stream_.rdbuf(previous_); }

LoggerFactory::LoggerFactory() : global_level_(std::make_shared<std::atomic<int>>(spdlog::level::info)) {
  std::string unknown;
  global_level_->store(level_from_env(unknown));
  // Said once, while the factory is made: a facade of its own, since
  // make() would ask for the factory being built.
  if (!unknown.empty())
    LoggerFacade("", "LoggerFactory", global_level_)
        .warn(unknown, "is not a level (TRACE, DEBUG, INFO, WARN, ERROR, CRITICAL, OFF); the level is INFO");
}

LoggerFactory::~LoggerFactory() = default;

LoggerFactory* LoggerFactory::get_instance() {
  // Never destroyed: detached task threads may still log while the
  // process runs its exit handlers.
  static LoggerFactory* const instance = new LoggerFactory;
  return instance;
}

std::shared_ptr<LoggerFacade> LoggerFactory::make(const std::string& name) {
  return get_instance()->_make("", name);
}

std::shared_ptr<LoggerFacade> LoggerFactory::make(const std::string& group, const std::string& name) {
  return get_instance()->_make(group, name);
}

std::shared_ptr<LoggerFacade> LoggerFactory::_make(const std::string& group, const std::string& name) {
  return std::make_shared<LoggerFacade>(group, name, global_level_);
}

void LoggerFactory::set_global_level(const std::string& level_name) {
  global_level_->store(spdlog::level::from_str(level_name));
}

void LoggerFactory::set_global_level(spdlog::level::level_enum level) { global_level_->store(level); }

spdlog::level::level_enum LoggerFactory::get_global_level() const {
  return static_cast<spdlog::level::level_enum>(global_level_->load());
}

bool LoggerFactory::increment_error_count() {
  logged_errors_.fetch_add(1, std::memory_order_relaxed);
  return count_against(max_error_count_, error_count_);
}

bool LoggerFactory::increment_warn_count() { return count_against(max_warn_count_, warn_count_); }

int LoggerFactory::init(std::shared_ptr<conf_mgmnt::LoggerConfiguration>& config) {
  if (!config) return 0;
  if (config->sink_type == conf_mgmnt::LOGGER_SINK_FILE && !stderr_redirector_) {
    const std::filesystem::path exe = utils::fs::get_current_exe_realpath(nullptr);
    const auto file_path = exe.parent_path() / "zel_proxy_stde.log";
    auto file = std::make_shared<std::ofstream>(file_path, std::ios::out | std::ios::trunc | std::ios::binary);
    // Redirect only into a file that opened; otherwise standard error keeps its terminal.
    if (file->is_open()) {
      stderr_file_ = file;
      stderr_redirector_ = std::make_shared<OutputStreamRedirector>(std::cerr, file->rdbuf());
    }
  }
  set_max_error_count(config->max_error_count);
  set_max_warn_count(config->max_warning_count);
  return 0;
}

void LoggerFacade::fill_timestamp(std::ostringstream& os) const {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  os << std::put_time(&local, "%y%m%d%OH%OM%OS");
}

void LoggerFacade::write(const std::string& line) {
  std::cerr << line;
  std::cerr.flush();
}

}  // namespace tvx::wox::logger
