#pragma once
// What the synchronous and the batched asynchronous applications share: the
// busyness samplers, the temperature read before a submission and the buffer
// sets chosen by the connection settings.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "concurrent/Monitor.hpp"
#include "config/ConnectionParameters.hpp"
#include "logger/Logger.hpp"
#include "mode/IApp.hpp"
#include "zelclient.h"

namespace tvx::wox::modelrun::mode {

// One thread per active endpoint, asking every 50 microseconds whether the
// endpoint is busy. The destructor stops and joins them, so an exception
// leaving the run cannot leave a sampler behind.
class BusynessSamplers {
 public:
  BusynessSamplers(zt_session* session, int32_t count, zt_endpoint* list, bool enabled);
  ~BusynessSamplers();
  BusynessSamplers(const BusynessSamplers&) = delete;
  BusynessSamplers& operator=(const BusynessSamplers&) = delete;

  bool started() const { return !threads_.empty(); }
  // Clears every flag, then joins every thread, in list order.
  void stop();
  // One info line per endpoint; only after stop().
  void report(logger::LoggerFacade& log) const;
  static void report_line(logger::LoggerFacade& log, size_t position, uint64_t busy, uint64_t samples);

  // The body of one sampler thread.
  static void sample(zt_session* session, zt_endpoint* endpoint, const std::atomic<bool>& running, uint64_t& busy,
                     uint64_t& samples);

 private:
  std::vector<std::unique_ptr<std::atomic<bool>>> running_;
  std::vector<uint64_t> busy_;
  std::vector<uint64_t> samples_;
  std::vector<std::thread> threads_;
};

// The temperature of the group's first statistics record; the statistics
// are released before returning.
zt_status_code read_temperature(zt_session* session, zt_endpoint* group, float& temperature);

// A named map of an application's run state, watched by the process monitor.
template <typename MapT>
std::shared_ptr<MapT> observed_map(const std::string& member) {
  auto map = std::make_shared<MapT>("map_" + member);
  if (const auto monitor = concurrent::Monitor::get_instance()) monitor->observe(map);
  return map;
}

// Nanoseconds of the system (wall) clock.
int64_t wall_ns();

// Sleeps the whole duration even when a signal interrupts it.
void sleep_us(int64_t microseconds);
void sleep_ms(int64_t milliseconds);

enum class BufferRow { none, raw, shm, sfd };

// The buffer kind of a connection; descriptor passing only where the mode
// offers it.
BufferRow buffer_row(const config::ConnectionParameters& connection, bool sfd_allowed);

// One element's buffer arrays, in the order the client library takes them.
struct BufferSet {
  zt_blob* input_blobs = nullptr;
  zt_blob* output_blobs = nullptr;
  void** input_buffers = nullptr;
  void** output_buffers = nullptr;
  char** output_handles = nullptr;
};

// False when a buffer of the set could not be had: the set is freed again
// and `reason` says why.
bool allocate_buffer_set(const zt_model* model, BufferSet& set, BufferRow row, zt_shm_descriptor* shm,
                         const config::ConnectionParameters& connection, std::string& reason);
void free_buffer_set(const zt_model* model, BufferSet& set, BufferRow row);

// Bytes of the shared-memory area that one set of the model takes (blocks
// are whole pages); 0 for raw buffers.
uint64_t shm_bytes_of_set(const zt_model* model, BufferRow row);
// Whether the area holds `sets` sets of the model beside the `reserved`
// bytes that sets of other models may hold at the same time; when it does,
// they are added to `reserved`, otherwise `reason` says why not.
bool shm_holds(const zt_model* model, BufferRow row, uint64_t sets, uint64_t& reserved, std::string& reason);

// The connect step's status: a session opened without its shared-memory
// area cannot run a model (one error line). A session that was not opened
// at all is left to the version exchange to report.
bool connected(const IApp& app, logger::LoggerFacade& log);

// Unloads every model of the map, in key order; a failed unload is an error
// line. The models whose unload failed are returned: they leave with the
// session, and their records are freed with free_kept_models once it closed.
std::vector<std::pair<uint64_t, zt_model*>> unload_models(const std::shared_ptr<ModelHandleMap>& handles,
                                                          logger::LoggerFacade& log);
void free_kept_models(const std::shared_ptr<ModelHandleMap>& handles,
                      const std::vector<std::pair<uint64_t, zt_model*>>& kept);

// The name of an input set: the folder two levels above its first file
// (".../<name>/quantized/<tensor>").
std::string input_set_name(const std::vector<std::string>& files);

}  // namespace tvx::wox::modelrun::mode
