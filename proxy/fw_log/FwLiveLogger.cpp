/*
 * Runs one reader per configured processor, each copying that processor's firmware log to a text
 * file until stopped. init() turns the configured names into ids and stores unstarted tasks, run()
 * starts them with a shared pointer to the logger, and stop() aborts them and waits.
 * FwLogReadRequest does the reading and asks a callback whether to go on.
 */
#include "fw_log/FwLiveLogger.hpp"

#include <map>

#include "fw_log/FwLogReadRequest.hpp"
#include "fw_log/SafeFiles.hpp"

namespace tvx::wox::proxy::FwLiveLog {

namespace {
constexpr unsigned kLogDirMode = 0755;
}

// logger_ is declared first and so initialised first: it reads name before name_ moves it away.
// Reordering the members would break this.
FwLiveLogger::FwLiveLogger(std::shared_ptr<zeldevice::IZelIO> io, std::string name,
                           conf_mgmnt::proxy::FwLoggerConfigParams config)
    : logger_(logger::LoggerFactory::make("FwLiveLogger_" + name)),
      io_(std::move(io)),
      name_(std::move(name)),
      config_(std::move(config)) {
  logger_->info("Firmware logger instance created");
}

int32_t FwLiveLogger::get_proc_id(const std::string& proc_name) {
  static const std::map<std::string, int32_t> ids{
      {"mcp0", 0}, {"nnp0", 2}, {"nnp1", 3}, {"nnp2", 4},  {"nnp3", 5},  {"nnp4", 6},  {"nnp5", 7},
      {"nnp6", 8}, {"nnp7", 9}, {"vpu0", 10}, {"vpu1", 11}, {"rwcp", 12}, {"sbp", 13}};
  const auto it = ids.find(proc_name);
  return it == ids.end() ? -1 : it->second;
}

void FwLiveLogger::init() {
  logger_->info("setting fw log level as", config_.ddr_log_level);
  for (const auto& proc : config_.proc_list) {
    logger_->info("creating logging task for ", proc);
    // An unknown name gives -1, which becomes 0xFFFFFFFF. Its task is still made; the reader ends
    // it with an error while the others run on.
    const int32_t id = get_proc_id(proc);
    logger_->info("proc_id ", id);
    create_tasks(static_cast<uint32_t>(id), proc);
  }
}

void FwLiveLogger::create_tasks(uint32_t proc_id, const std::string& proc_name) {
  logger_->info("launching thread for fw_logging for proc", proc_id);
  const bool ddr = config_.ddr_log_en;
  // The closure captures plain values only. Capturing the logger would let tasks_ keep its own
  // owner alive.
  tasks_.push_back(TaskT::make(name_ + "_device_live_logging_" + proc_name,
                               [proc_id, ddr](TaskT::Ptr task, std::shared_ptr<FwLiveLogger> self) -> int32_t {
                                 const std::string dir = "./fw_log/" + self->name_ + "/";
                                 // The reader does not create directories, so this has to come
                                 // first.
                                 if (!fw_log::open_directory(dir, true, kLogDirMode)) {
                                   self->logger_->error("cannot create the firmware log directory", dir);
                                 }
                                 runner::FwLogReadRequest reader(self->io_, proc_id, "./log_info", ddr, dir);
                                 // Each round counts as progress, so the watchdog sees a live loop.
                                 return reader.execute([&task] {
                                   task->advance();
                                   return !task->is_aborted();
                                 });
                               }));
}

void FwLiveLogger::run() {
  auto self = shared_from_this();
  for (const auto& task : tasks_) task->run(self);
}

void FwLiveLogger::stop() {
  // Abort all before waiting for one, so the loops wind down together.
  for (const auto& task : tasks_) task->abort();
  for (const auto& task : tasks_) {
    if (auto done = task->get_completion(); done.valid()) done.wait();
  }
}

}  // namespace tvx::wox::proxy::FwLiveLog
