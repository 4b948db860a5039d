/*
 * Times bulk reads and writes of rising sizes, from 4 bytes to 16 MiB, on one endpoint or on
 * several at once, and reports counts and throughput. init() has to come before run(), as it
 * connects and sets the session handle and the endpoint list. For each rung of a ladder, run_loop
 * fills a Stats record, and insert_result turns it into a row of both table_ and csv_. The rows
 * are printed and written to files after both ladders. The shared flag session_gone_ lets a
 * session loss seen by one thread end the loops of the others and the remaining rungs.
 */
#include "app/InterfacePerf.hpp"

#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "logger/Logger.hpp"
#include "utils/misc_utils.hpp"

namespace tvx::wox::modelrun::mode {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("ifc_perf");

// The order is shared with kMinWidths below and with the cells built in insert_log; a column added
// or moved here has to change in all three places.
const char* const kColumns[] = {"ep:[if:bid:did]",     "test_name",        "total_reads",    "total_writes",
                                "total_bytes_xferred", "total_time_in_ms", "avg_time_in_ms", "throughput(MB/s)"};
// add_header indexes this array by the column count of kColumns, so a shorter list would be read
// past its end.
const size_t kMinWidths[] = {17, 30, 13, 14, 21, 18, 16, 18};

void pause_1ms() {
  timespec left{0, 1'000'000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::string float_text(float value) {
  // Large enough for any finite float: the largest has 39 digits before the point, and "%f" adds
  // the point, six decimals, perhaps a sign, and the terminator.
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
  return text;
}

// The one 16 MiB buffer of a ladder, filled with the fixed pattern so that
// no uninitialised memory reaches the device.
struct LadderBuffer {
  // Has to cover the largest rung, because the rung size goes to the transfer call without a check
  // against the buffer. Running out of memory ends the process, so users of the buffer need no
  // null test.
  LadderBuffer() : data(static_cast<uint8_t*>(std::malloc(InterfacePerf::kBufferSize))) {
    if (data == nullptr) {
      L->error("failed to allocate memory of size=", InterfacePerf::kBufferSize);
      std::exit(1);
    }
    std::memset(data, InterfacePerf::kWritePattern, InterfacePerf::kBufferSize);
  }
  ~LadderBuffer() { std::free(data); }
  // A copy would free the same memory twice.
  LadderBuffer(const LadderBuffer&) = delete;
  LadderBuffer& operator=(const LadderBuffer&) = delete;
  uint8_t* data;
};

// One loop of transfers; `transfer` gives a status and the device-side time.
template <typename Transfer>
void run_loop(int32_t count, InterfacePerf::Stats& stats, Transfer&& transfer) {
  // The minimum starts at the largest float so that the first completed transfer replaces it.
  float minimum = FLT_MAX, maximum = 0, total = 0;
  for (int32_t i = 0; i < count; ++i) {
    float t = 0;
    const zt_status_code status = transfer(&t);
    // Nothing later can pass on a session that is gone, nor on another
    // thread's when it found it gone.
    const bool gone = stats.session_gone != nullptr && stats.session_gone->load();
    // A transfer that succeeded is dropped as well once the shared flag is set, because the whole
    // rung is then discarded by insert_result.
    if (status == ZT_SESSION_INVALID_HANDLE || gone) {
      // Publishes the loss to the other endpoint threads, which test the flag after their current
      // transfer, and to the ladder loops, which test it before the next rung.
      if (stats.session_gone != nullptr) stats.session_gone->store(true);
      stats.session_lost = true;
      break;
    }
    // A failed transfer does not end the loop and its time is left out of the sums. Just the last
    // failing status is kept, beside the number of failures.
    if (status != ZT_SUCCESS) {
      ++stats.failed;
      stats.last_failure = status;
      continue;
    }
    ++stats.completed;
    if (t > maximum) maximum = t;
    total += t;
    if (t < minimum) minimum = t;
  }
  stats.total = total;
  // Divides by the completed transfers, not by `count`: three that took 1, 2 and 3 ms average 2 ms
  // even if a fourth one failed. Without a completed transfer the result is 0 rather than a
  // division by zero.
  stats.average = stats.completed > 0 ? total / static_cast<float>(stats.completed) : 0.0f;
  // Keeps the FLT_MAX start value out of the result when nothing completed.
  stats.minimum = stats.completed > 0 ? minimum : 0.0f;
  stats.maximum = maximum;
}

}  // namespace

// Sizes are in bytes and rise from rung to rung. The names are typed by hand, not derived from the
// sizes, and appear as test_name in the reports, so both have to be changed together. The list is
// built on the first call and then shared by reference.
const std::vector<InterfacePerf::Rung>& InterfacePerf::read_ladder() {
  static const std::vector<Rung> rungs{
      {4, "multiple_bulk_read_4B"},         {32, "multiple_bulk_read_32B"},
      {64, "multiple_bulk_read_64B"},       {84, "multiple_bulk_read_84B"},
      {256, "multiple_bulk_read_256B"},     {1024, "multiple_bulk_read_1KB"},
      {4096, "multiple_bulk_read_4KB"},     {5604, "multiple_bulk_read_5.6KB"},
      {8192, "multiple_bulk_read_8KB"},     {16384, "multiple_bulk_read_16KB"},
      {65536, "multiple_bulk_read_64kB"},   {131072, "multiple_bulk_read_128kB"},
      {262144, "multiple_bulk_read_256kB"}, {524288, "multiple_bulk_read_512KB"},
      {786432, "multiple_bulk_read_768KB"}, {1048576, "multiple_bulk_read_1MB"},
      {2097152, "multiple_bulk_read_2MB"},  {4194304, "multiple_bulk_read_4MB"},
      {8388608, "multiple_bulk_read_8MB"},  {16777216, "multiple_bulk_read_16MB"},
  };
  return rungs;
}

// Has one rung more than the read ladder, 24300 bytes between 16 KiB and 64 KiB, so read and write
// rows cannot be paired by position.
const std::vector<InterfacePerf::Rung>& InterfacePerf::write_ladder() {
  static const std::vector<Rung> rungs{
      {4, "multiple_bulk_write_4B"},         {32, "multiple_bulk_write_32B"},
      {64, "multiple_bulk_write_64B"},       {84, "multiple_bulk_write_84B"},
      {256, "multiple_bulk_write_256B"},     {1024, "multiple_bulk_write_1KB"},
      {4096, "multiple_bulk_write_4KB"},     {5604, "multiple_bulk_write_5.6KB"},
      {8192, "multiple_bulk_write_8KB"},     {16384, "multiple_bulk_write_16KB"},
      {24300, "multiple_bulk_write_24300B"}, {65536, "multiple_bulk_write_64kB"},
      {131072, "multiple_bulk_write_128kB"}, {262144, "multiple_bulk_write_256kB"},
      {524288, "multiple_bulk_write_512KB"}, {786432, "multiple_bulk_write_768KB"},
      {1048576, "multiple_bulk_write_1MB"},  {2097152, "multiple_bulk_write_2MB"},
      {4194304, "multiple_bulk_write_4MB"},  {8388608, "multiple_bulk_write_8MB"},
      {16777216, "multiple_bulk_write_16MB"},
  };
  return rungs;
}

InterfacePerf::InterfacePerf(std::string instance_name, config::ModelrunParameters* params)
    : BaseApp(std::move(instance_name), params) {}

InterfacePerf::~InterfacePerf() = default;

int InterfacePerf::init() {
  L->trace("InterfacePerf::init");
  connect();
  // Valid only after connect(); the transfer calls use this stored handle from here on.
  session_handle_ = get_telvix_proxy_session();
  // A failed version exchange returns before the endpoint list is set, so run() must not follow a
  // non-zero result.
  if (!show_versions(*L)) return 1;
  set_end_point_list();
  return 0;
}

// "all" maps to 0, the first active endpoint. This fits the case where "all" finds a single
// endpoint and run() takes the single-endpoint path.
int32_t InterfacePerf::selected_index() const {
  const std::string& end_points = get_config()->mode.ifc_perf.end_points;
  if (end_points == "all") return 0;
  return misc_utils::parse_leading_int(end_points).value;
}

// Gives a count and a pointer into the active list, not a copy. With four active endpoints, a
// setting of 2 returns one record starting at list[2], while 4 ends the process.
std::pair<int32_t, zt_endpoint*> InterfacePerf::get_ep_list() {
  L->trace("InterfacePerf::get_ep_list");
  const auto [count, list] = get_active_endpoint_list();
  if (get_config()->mode.ifc_perf.end_points == "all") return {count, list};
  const int32_t index = selected_index();
  // A negative index names no endpoint either.
  if (index < 0 || index >= count) {
    L->error("invalid ep index=", index);
    std::exit(1);
  }
  return {1, &list[index]};
}

// The index counts in the full active list, not in the selection of get_ep_list. A PCIe endpoint
// at index 1 on bus 3, device 0 reads "1:[pci:003:000]"; without interface details the text falls
// back to "usb" and zeros.
std::string InterfacePerf::construct_ep_info_str(int32_t index) const {
  const auto [count, list] = get_active_endpoint_list();
  const zt_endpoint_iface_info* iface = nullptr;
  if (index >= 0 && index < count && list[index].details != nullptr && list[index].details[0] != nullptr)
    iface = list[index].details[0]->iface;
  char text[96];
  std::snprintf(text, sizeof text, "%d:[%s:%03u:%03u]", index,
                iface != nullptr && iface->type == ZT_ENDPOINT_HOST_INTERFACE_PCIE ? "pci" : "usb",
                iface != nullptr ? iface->bus_num : 0u, iface != nullptr ? iface->device_num : 0u);
  return text;
}

double InterfacePerf::time_diff(const timespec& start, const timespec& end) {
  // The nanosecond part may be negative and is made up for by the seconds: from 1 s 900000000 ns
  // to 2 s 100000000 ns is 1e9 - 8e8 = 2e8 ns, or 200 ms.
  return (static_cast<double>(end.tv_sec - start.tv_sec) * 1e9 + static_cast<double>(end.tv_nsec - start.tv_nsec)) /
         1e6;
}

int InterfacePerf::run() {
  L->trace("InterfacePerf::run");
  L->info("running tests, this might take couple of minutes to complete.");
  // An invalid endpoint setting ends the process here, before any transfer.
  const int32_t n = get_ep_list().first;
  L->info("number of endpoints=", n);
  // The tests run inside the report functions, so with the report switched off no transfer takes
  // place.
  if (get_config()->mode.ifc_perf.report) {
    // Decided by the number of endpoints, not by the setting: "all" with one active endpoint is a
    // single run too. With none active, the other branch writes a report that holds just the
    // header.
    if (n == 1) {
      L->info("running on single ep=", selected_index());
      generate_single_ep_report();
    } else {
      L->info("running on all ep(s)");
      generate_multi_ep_report();
    }
  }
  L->info("test completed");
  return 0;
}

void InterfacePerf::generate_single_ep_report() {
  add_header();
  bulk_read_ops();
  pause_1ms();
  bulk_write_ops();
  pause_1ms();
  // Has to come before dump_log_output, because it is what renders the table into log_, the text
  // that goes to the file.
  display_log();
  const std::string log_path = dump_log_output();
  dump_csv_output();
  // An empty path means that the file could not be written.
  if (!log_path.empty()) L->info("report saved in file=", log_path);
}

void InterfacePerf::generate_multi_ep_report() {
  add_header();
  // The same sequence as for one endpoint, except that a rung runs on the endpoints at the same
  // time and gives one row for each.
  multi_ep_read_ops();
  pause_1ms();
  multi_ep_write_ops();
  pause_1ms();
  display_log();
  const std::string log_path = dump_log_output();
  dump_csv_output();
  if (!log_path.empty()) L->info("report saved in file=", log_path);
}

void InterfacePerf::bulk_read_ops() {
  L->trace("InterfacePerf::bulk_read_ops");
  LadderBuffer buffer;
  for (const Rung& rung : read_ladder()) {
    // After a lost session the remaining rungs are skipped, and the report is still made from the
    // rows gathered so far.
    if (session_gone_.load()) return;
    bulk_read_multiple_ops(rung.name, address_, buffer.data, rung.size, kTransfers);
  }
}

void InterfacePerf::bulk_write_ops() {
  L->trace("InterfacePerf::bulk_write_ops");
  // A fresh buffer, so the writes send the fixed pattern and not what the read ladder left behind.
  LadderBuffer buffer;
  // The write call takes the address of a buffer pointer, which needs a void* variable that lives
  // as long as the transfers.
  void* data = buffer.data;
  for (const Rung& rung : write_ladder()) {
    if (session_gone_.load()) return;
    bulk_write_multiple_ops(rung.name, address_, &data, rung.size, kTransfers);
  }
}

void InterfacePerf::multi_ep_read_ops() {
  L->trace("InterfacePerf::multi_ep_read_ops");
  // Shared by the endpoint threads. It outlives them because thread_row joins them before a rung
  // returns; the data read is not looked at, just timed.
  LadderBuffer buffer;
  for (const Rung& rung : read_ladder()) {
    if (session_gone_.load()) return;
    bulk_read_thread_ops(rung.name, kTransfers, buffer.data, rung.size, address_);
  }
}

void InterfacePerf::multi_ep_write_ops() {
  L->trace("InterfacePerf::multi_ep_write_ops");
  LadderBuffer buffer;
  void* data = buffer.data;
  for (const Rung& rung : write_ladder()) {
    if (session_gone_.load()) return;
    bulk_write_thread_ops(rung.name, kTransfers, &data, rung.size, address_);
  }
}

// Serves as a plain call for one endpoint and as a thread body in thread_row, so its results leave
// through `stats` alone.
void InterfacePerf::bulk_read_thread(zt_session* session, zt_endpoint* endpoint, uint32_t address, void* buffer,
                                     uint32_t size, int32_t count, Stats* stats) {
  run_loop(count, *stats,
           [&](float* t) { return zt_bulk_read(session, endpoint, address, size, buffer, 1, t); });
}

void InterfacePerf::bulk_write_thread(zt_session* session, zt_endpoint* endpoint, uint32_t address, void** buffer,
                                      uint32_t size, int32_t count, Stats* stats) {
  run_loop(count, *stats,
           [&](float* t) { return zt_bulk_write(session, endpoint, address, size, buffer, 1, t); });
}

void InterfacePerf::bulk_read_multiple_ops(const std::string& test_name, uint32_t address, void* buffer,
                                           uint32_t size, int32_t count) {
  L->trace("InterfacePerf::bulk_read_multiple_ops");
  // selected_index and get_ep_list read the same setting, so the label and the endpoint used below
  // belong together.
  const std::string label = construct_ep_info_str(selected_index());
  Stats stats;
  // Without this pointer run_loop would still stop on a lost session, but the ladder would go on
  // to the next rung.
  stats.session_gone = &session_gone_;
  bulk_read_thread(session_handle_, get_ep_list().second, address, buffer, size, count, &stats);
  insert_result(test_name, label, true, size, stats);
}

void InterfacePerf::bulk_write_multiple_ops(const std::string& test_name, uint32_t address, void** buffer,
                                            uint32_t size, int32_t count) {
  L->trace("InterfacePerf::bulk_write_multiple_ops");
  const std::string label = construct_ep_info_str(selected_index());
  Stats stats;
  stats.session_gone = &session_gone_;
  bulk_write_thread(session_handle_, get_ep_list().second, address, buffer, size, count, &stats);
  insert_result(test_name, label, false, size, stats);
}

// Reads pass a void* and writes a void**, hence the template; `body` must take the argument order
// of bulk_read_thread.
template <typename Buffer, typename Body>
void InterfacePerf::thread_row(const std::string& test_name, int32_t count, Buffer buffer, uint32_t size,
                               uint32_t address, bool reads, Body body) {
  const auto [n, records] = get_ep_list();
  // Sized before the threads start, since each keeps a pointer to its own element; the vector must
  // not grow afterwards.
  std::vector<Stats> stats(static_cast<size_t>(n));
  for (Stats& s : stats) s.session_gone = &session_gone_;
  std::vector<std::thread> threads;
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  // Every thread starts before the first is joined.
  for (int32_t i = 0; i < n; ++i)
    threads.emplace_back(body, session_handle_, &records[i], address, buffer, size, count, &stats[i]);
  // An element of `stats` is read only after its thread was joined. Joining in list order also
  // keeps the rows in endpoint order, whichever thread finishes first. The loop index is a valid
  // label index because more than one endpoint is returned only for "all", where the list is
  // complete.
  for (int32_t i = 0; i < n; ++i) {
    threads[i].join();
    insert_result(test_name, construct_ep_info_str(i), reads, size, stats[i]);
  }
  // This span is host time for the whole rung, including thread start and row building, so it is
  // not comparable with the times in the rows, which add up what the transfers reported.
  clock_gettime(CLOCK_MONOTONIC, &end);
  L->debug("test_name=", test_name, " size=", size, " time=", time_diff(start, end), " ms");
}

void InterfacePerf::bulk_read_thread_ops(const std::string& test_name, int32_t count, void* buffer, uint32_t size,
                                         uint32_t address) {
  L->trace("InterfacePerf::bulk_read_thread_ops");
  thread_row(test_name, count, buffer, size, address, true, bulk_read_thread);
}

void InterfacePerf::bulk_write_thread_ops(const std::string& test_name, int32_t count, void** buffer, uint32_t size,
                                          uint32_t address) {
  L->trace("InterfacePerf::bulk_write_thread_ops");
  thread_row(test_name, count, buffer, size, address, false, bulk_write_thread);
}

void InterfacePerf::insert_result(const std::string& test_name, const std::string& label, bool reads, uint32_t size,
                                  const Stats& stats) {
  // One line for the lost session; the rung it cut short is no result.
  if (stats.session_lost) {
    note_session_lost(ZT_SESSION_INVALID_HANDLE);
    return;
  }
  // Failures do not suppress the row: it shows the completed transfers, or zeros if there were
  // none.
  if (stats.failed > 0)
    L->error("transfers failed: test_name=", test_name, " ep=", label, " failed=", stats.failed,
             " status=", stats.last_failure);
  // The product has 32 bits, so at the 16 MiB rung it can represent at most 255 completed
  // transfers.
  const uint32_t bytes = size * static_cast<uint32_t>(stats.completed);
  // Bytes per millisecond divided by 1000 are megabytes of 10^6 bytes per second: 10485760 bytes
  // in 5 ms give 10485760 / 5000, about 2097 MB/s. A total time of 0 gives 0 instead of a division
  // by zero.
  const float throughput =
      stats.total > 0 ? static_cast<float>(bytes) / (stats.total * 1000.0f) : 0.0f;
  insert_log(test_name, label, reads ? stats.completed : 0, reads ? 0 : stats.completed, bytes, stats.total,
             stats.average, throughput);
}

void InterfacePerf::add_header() {
  table_.set_border_style(table::BorderStyle::Double2);
  // Fields are written without quotes, so a column or test name must not contain a comma.
  for (size_t i = 0; i < std::size(kColumns); ++i) csv_ << (i == 0 ? "" : ", ") << kColumns[i];
  csv_ << '\n';
  table_.add_row(std::vector<std::string>(std::begin(kColumns), std::end(kColumns)), true);
  for (size_t i = 0; i < std::size(kColumns); ++i) {
    table_.set_column_min_width(i, kMinWidths[i]);
    // The alignment is set per cell and needs the row to exist, so it follows add_row and
    // addresses the last row.
    table_.set_cell_align(table_.row_count() - 1, i, table::Align::Center);
  }
}

void InterfacePerf::insert_log(const std::string& test_name, const std::string& label, int32_t reads,
                               int32_t writes, uint32_t bytes, float total_ms, float average_ms, float throughput) {
  // Same order as kColumns; the CSV line and the table row are both built from this list, so they
  // cannot drift apart.
  const std::vector<std::string> cells{label,
                                       test_name,
                                       std::to_string(reads),
                                       std::to_string(writes),
                                       std::to_string(bytes),
                                       float_text(total_ms),
                                       float_text(average_ms),
                                       float_text(throughput)};
  for (size_t i = 0; i < cells.size(); ++i) csv_ << (i == 0 ? "" : ", ") << cells[i];
  csv_ << '\n';
  table_.add_row(cells);
  for (size_t i = 0; i < cells.size(); ++i) table_.set_cell_align(table_.row_count() - 1, i, table::Align::Center);
}

void InterfacePerf::display_log() {
  const std::string text = table_.to_string();
  if (text.empty()) throw std::runtime_error("Error during table to string conversion");
  // Appends to log_, so a second call would print and store the table twice.
  log_ << text;
  std::cout << log_.str() << '\n' << std::flush;
}

// With no dump path and the tag "a" this gives "./ifc_perf_a_", the timestamp and the extension.
// The time is taken on each call, so the .log and .csv names of one run can differ.
std::string InterfacePerf::report_path(const std::string& extension) const {
  const config::LogParameters& log = get_config()->log;
  const std::string dir = log.dump_path.empty() ? "." : log.dump_path;
  return dir + "/ifc_perf_" + log.tag + "_" + misc_utils::get_timestamp() + extension;
}

namespace {
// Returns the path as the sign of success and an empty string when the write failed.
std::string write_report(const std::string& path, const std::string& text) {
  return misc_utils::write_whole_file(path, text) ? path : std::string();
}
}  // namespace

std::string InterfacePerf::dump_log_output() { return write_report(report_path(".log"), log_.str()); }

std::string InterfacePerf::dump_csv_output() { return write_report(report_path(".csv"), csv_.str()); }

// Nothing is left to wait for: run() works synchronously and thread_row has joined its threads.
int InterfacePerf::wait() {
  L->trace("InterfacePerf::wait");
  return 0;
}

int InterfacePerf::exit() {
  L->trace("InterfacePerf::exit");
  return 0;
}

}  // namespace tvx::wox::modelrun::mode
