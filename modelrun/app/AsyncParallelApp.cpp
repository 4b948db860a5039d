/*
 * Runs every loaded model on two tasks that meet at a shared request list: one fills buffers and
 * submits until the model's time is up, the other takes the oldest request, waits for it, dumps,
 * compares and counts it, then frees its buffers. The calls come in the order init, run, wait,
 * exit, since init fills the maps and per-model states that the later steps and the tasks look up.
 * Three flags steer a model's end: finished (no more submissions), stopped (a task ended by an
 * exception) and drained (the completion task is through). The factory test runs the same code
 * with fixed limits, its own model table and a different exit.
 */
#include "app/AsyncParallelApp.hpp"

#include <chrono>
#include <filesystem>

#include "app/stats/Stats.hpp"
#include "logger/RepeatedWarnings.hpp"

namespace tvx::wox::modelrun::mode {

namespace {

// 1500000 ms is 25 minutes, granted to each request separately; a request that is not completed by
// then counts as failed.
constexpr int kWaitTimeoutMs = 1500000;
constexpr uint32_t kCompleted = ZT_INFERENCE_STATUS_COMPLETED;
// How long a completion task sleeps on an empty list before it counts its
// progress again (the watchdog watches it); a new request wakes it at once.
constexpr auto kIdleWake = std::chrono::milliseconds(100);

// The steady clock does not jump when the system time is set. The value is subtracted from the
// start time stamped in the model attributes, so both must be nanoseconds of the same clock.
int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Takes the list's mutex itself, so a caller that already holds it would deadlock;
// wait_for_completion reads the deque's size directly under its own lock for that reason.
size_t AsyncParallelApp::RequestList::size() {
  std::lock_guard<std::mutex> lock(mutex);
  return requests.size();
}

AsyncParallelApp::AsyncParallelApp(std::string instance_name, config::ModelrunParameters* params)
    : AsyncParallelApp(std::move(instance_name), params, "AsyncParallelApp", false) {}

// Members are initialised in the order of their declaration, name_ before log_. The logger must be
// made from name_, because log_name has been moved from by then.
AsyncParallelApp::AsyncParallelApp(std::string instance_name, config::ModelrunParameters* params,
                                   std::string log_name, bool factory)
    : BaseApp(std::move(instance_name), params),
      name_(std::move(log_name)),
      factory_(factory),
      log_(logger::LoggerFactory::make(name_)) {}

AsyncParallelApp::~AsyncParallelApp() {
  log_->trace(name_ + "::~" + name_);
  // A task still running holds `this`: finished models let it end.
  for (const auto& [key, state] : states_) finish_model(key);
  // Submission tasks are joined before completion tasks, so no request can join a list while the
  // latter are being waited for. The completion body does not test for an abort: it ends when its
  // model is finished and its list is empty, so this wait can last as long as the requests in
  // flight need.
  for (const auto* tasks : {&inference_tasks, &wait_tasks})
    for (const auto& task : *tasks) {
      task->abort();
      auto completion = task->get_completion();
      if (completion.valid()) completion.wait();
    }
}

FactoryTest::FactoryTest(std::string instance_name, config::ModelrunParameters* params)
    : AsyncParallelApp(std::move(instance_name), params, "FactoryTest", true) {}

// Turns the configured seconds into milliseconds, 10 becoming 10000, and widens before multiplying
// so that a long duration does not overflow 32 bits. A negative threshold becomes 0 instead of
// wrapping to a huge unsigned window.
AsyncParallelApp::Limits AsyncParallelApp::limits_of(const config::ModelParameters& model) const {
  Limits limits;
  limits.duration_ms = static_cast<int64_t>(model.duration) * 1000;
  limits.inflight = model.inflight_request_threshold > 0 ? static_cast<uint64_t>(model.inflight_request_threshold) : 0;
  limits.inflight_sleep_ms = model.inflight_req_sleep_time;
  limits.thermal_temp = model.infer_thermal_runaway_temp;
  limits.thermal_sleep_us = model.infer_thermal_runaway_sleep;
  return limits;
}

// Ignores the model's own settings: two seconds of submissions with at most 500 requests
// outstanding. With the thermal guard off, the temperature fields keep their defaults and are not
// read.
AsyncParallelApp::Limits FactoryTest::limits_of(const config::ModelParameters&) const {
  Limits limits;
  limits.duration_ms = 2000;
  limits.inflight = 500;
  limits.inflight_sleep_ms = 100;
  limits.show_inflight_size = false;
  limits.submit_attempts = 10;
  limits.queue_full_sleep_ms = 100;
  limits.thermal_guard = false;
  return limits;
}

const config::ModelMap& AsyncParallelApp::models() const {
  return factory_ ? get_config()->mode.factory_test.models : get_config()->mode.infer.async_parallel.models;
}

BufferRow AsyncParallelApp::row() const { return buffer_row(get_config()->connection, false); }

// Returns 1 only when the connection or the version check fails, before any state exists, so that
// wait then returns at once. A model that cannot be prepared is logged and skipped while the
// others go on, and the result is 0 even if none is left.
int AsyncParallelApp::init() {
  log_->trace(name_ + "::init");
  connect();
  session = get_telvix_proxy_session();
  if (!connected(*this, *log_)) return 1;
  if (!show_versions(*log_)) return 1;
  set_end_point_list();
  create_endpoint_group();
  init_stats();
  load_models();
  input_blob_names = get_input_blob_names();
  output_blob_names = get_output_blob_names();
  ep_handles = get_ep_handle();
  model_handles = get_model_handle();
  request_lists = observed_map<RequestListMap>("proxy_requests");
  model_attributes = observed_map<AttributesMap>("model_attributes");

  const config::ModelrunParameters& params = *get_config();
  // Every model may hold its in-flight limit of sets at the same time.
  uint64_t reserved = 0;
  for (const auto& [key, model] : models()) {
    const auto group = ep_handles != nullptr ? ep_handles->at(key) : std::nullopt;
    const auto handle = model_handles != nullptr ? model_handles->at(key) : std::nullopt;
    const auto inputs = input_blob_names != nullptr ? input_blob_names->at(key) : std::nullopt;
    const auto outputs = output_blob_names != nullptr ? output_blob_names->at(key) : std::nullopt;
    // A handle can be absent from the map or present but null, hence the two tests on it.
    // Everything dereferenced further down in this loop is covered here.
    if (!group || !handle || *handle == nullptr || !inputs || !outputs) {
      log_->error("model is not loaded, skipped: model_id=", key, "name=", model.name);
      continue;
    }
    std::string reason;
    // Each submission allocates a buffer set of its own that lives until its request is released,
    // so the check is for the whole in-flight window and not for one set. limits_of is virtual, so
    // the factory test is checked with its 500.
    if (!shm_holds(*handle, row(), limits_of(model).inflight, reserved, reason)) {
      log_->error("buffer set cannot be made, model skipped: model_id=", key, " name=", model.name, " reason: ",
                  reason);
      continue;
    }
    auto source = input_source::InputSourceFactory::create(model.input_stream, *inputs, *outputs, false);
    // Inputs go into the buffers themselves: this mode passes no descriptors.
    config::ConnectionParameters form = params.connection;
    form.sfd_connection.clear();
    auto fs_utils = std::make_shared<utils::FsUtils>(*handle, form);
    model_attributes->insert(
        key, std::make_shared<utils::ModelAttributes>(*group, *handle, *inputs, *outputs, source, model, fs_utils));
    // An entry in states_ marks a model as accepted: the loops below create lists and tasks for
    // these keys only. The map is not changed after init, which lets the tasks look up their entry
    // without a lock.
    states_[key] = std::make_unique<ModelState>();
    // Counted before any task draws from the source, because counting rewinds it.
    states_[key]->input_sets = source != nullptr ? source->count_input_sets() : 0;
  }
  for (const auto& [key, state] : states_) {
    log_->info("creating proxy requests");
    request_lists->insert(key, std::make_shared<RequestList>());
  }
  for (const auto& [key, state] : states_) {
    log_->info("creating tasks");
    const config::ModelParameters model = (*model_attributes->at(key))->get_model_parameters();
    log_->info("creating inference tasks");
    // Worked out once here and copied into the task's closure, so the limits stay fixed for the
    // whole run.
    const Limits limits = limits_of(model);
    // An exception ending a body (the error limit's, a file that cannot be
    // written) must still end the model: wait() waits for both tasks.
    inference_tasks.push_back(AppTask::make(
        model.name + "_inference",
        [this, key = key, limits](const AppTask::Ptr& task, const std::shared_ptr<BaseApp>&) {
          try {
            inference_task(key, limits, task.get());
          } catch (const std::exception& e) {
            // The stop flag goes up before the model is marked finished, so a completion task
            // woken by the latter already sees it and only releases what it holds.
            stop_model(key, "inference", e);
            finish_model(key);
          }
        }));
    log_->info("creating wait for completion tasks");
    wait_tasks.push_back(AppTask::make(
        model.name + "_wait_for_completion",
        [this, key = key](const AppTask::Ptr& task, const std::shared_ptr<BaseApp>&) {
          try {
            wait_for_completion(key, task.get());
          } catch (const std::exception& e) {
            // What is still in flight is left to the session's end.
            stop_model(key, "wait_for_completion", e);
            // The body did not reach its own last step, which sets this flag; without it wait
            // would poll forever. Requests left in the list do not hold wait up either, since it
            // ignores them for a stopped model.
            states_.at(key)->drained.store(true, std::memory_order_release);
          }
        }));
  }
  return 0;
}

int AsyncParallelApp::run() {
  log_->trace(name_ + "::run");
  // Statistics start first, as the completion tasks feed them from their first completed request
  // on.
  utils::Stats::get_instance().run();
  // The tasks do not hold the application: its destructor ends and joins
  // them, which it could not do on a task's own thread.
  for (const auto& task : inference_tasks) task->run(nullptr);
  for (const auto& task : wait_tasks) task->run(nullptr);
  return 0;
}

void AsyncParallelApp::finish_model(uint64_t key) {
  if (model_attributes == nullptr || request_lists == nullptr) return;
  const auto attributes = model_attributes->at(key);
  const auto list = request_lists->at(key);
  if (!attributes || !list) return;
  {
    // The flag changes under the list's mutex because the completion task tests it under the same
    // mutex before sleeping. Otherwise the change could fall between its test and its sleep, and
    // the wake-up would be missed until the idle timeout. Several paths may call this for one
    // model, the destructor among them.
    std::lock_guard<std::mutex> lock((*list)->mutex);
    (*attributes)->set_finished();
  }
  (*list)->ready.notify_all();
}

void AsyncParallelApp::stop_model(uint64_t key, const char* task, const std::exception& e) {
  // Only raises the flag and logs; it does not mark the model finished. After a failure in the
  // completion task, the submission task sees the flag on its next round and calls finish_model
  // itself.
  states_.at(key)->stopped.store(true);
  std::string name;
  if (model_attributes != nullptr)
    if (const auto attributes = model_attributes->at(key)) name = (*attributes)->get_model_parameters().name;
  // The error limit has been passed already when it raised `e`; the line
  // still counts toward the run's status.
  try {
    log_->error("task ended by an exception, model stopped: model=", name, " task=", task, " exception: ", e.what());
  } catch (...) {
  }
}

bool AsyncParallelApp::is_stopped(uint64_t key) const {
  const auto state = states_.find(key);
  return state != states_.end() && state->second->stopped.load();
}

// Submits while the list is shorter than the limit and sleeps otherwise: with a limit of 500, a
// list of 499 gets one more request and a list of 500 gets a pause. Each return is preceded by
// finish_model, without which the completion task would wait for more requests endlessly. The key
// must be one that init accepted, as the map lookups are dereferenced unchecked.
void AsyncParallelApp::inference_task(uint64_t key, const Limits& limits, AppTask* self) {
  const std::shared_ptr<utils::ModelAttributes> attributes = *model_attributes->at(key);
  const std::shared_ptr<RequestList> list = *request_lists->at(key);
  // This stamp is the zero point of the duration and also of the throughput, which therefore
  // includes the time spent draining after the last submission.
  attributes->stamp_start_time();
  const int64_t start = attributes->get_start_time();
  for (;;) {
    if (self != nullptr) {
      self->advance();
      // Only the destructor aborts a submission task.
      if (self->is_aborted()) {
        finish_model(key);
        return;
      }
    }
    // The completion task stopped the model, or the run was stopped.
    if (is_stopped(key) || run_stopped()) {
      finish_model(key);
      return;
    }
    const size_t n = list->size();
    // This task alone adds to the list, so between this test and the push the length can only
    // shrink, and the limit is not exceeded.
    if (n < limits.inflight) {
      // Only stop ends the loop. An attempt that sent nothing is treated like an accepted one: the
      // time is checked and the next attempt follows.
      if (submit_inference(key, limits) == Submitted::stop) {
        // The model ends early; its completion task drains what was sent.
        finish_model(key);
        return;
      }
      // The time is checked after an attempt, not before, so even a duration of 0 gives one
      // attempt. For 2000 ms, a difference of 1999999999 ns divides down to 1999 and goes on,
      // while 2000000000 ns ends the submissions.
      const int64_t elapsed_ms = (steady_ns() - start) / 1000000;
      if (elapsed_ms < limits.duration_ms) continue;
      log_->info("inference submissions done. elpased time=", elapsed_ms, " milliseconds");
      finish_model(key);
      return;
    }
    // Lines of every submission, completion and full window belong to DEBUG:
    // a run of a few seconds makes hundreds of thousands.
    if (limits.show_inflight_size)
      log_->debug("inflight requests have reached threshold: size=", n);
    else
      log_->debug("inflight requests have reached threshold");
    // A completion does not cut this sleep short, so a freed slot, a stop or an abort is noticed
    // only when it is over.
    sleep_ms(limits.inflight_sleep_ms);
  }
}

// Has three outcomes: an empty list means the source gave nothing, which ends the model; a list
// with failed set means this input set could not be loaded, and the caller asks for another; a
// list with failed clear means the buffers are filled.
std::vector<std::string> AsyncParallelApp::load_image(uint64_t key, void** input_buffers, bool& failed) {
  log_->trace("loading image");
  failed = false;
  const std::shared_ptr<utils::ModelAttributes> attributes = *model_attributes->at(key);
  const auto source = attributes->get_input_source();
  std::vector<std::string> files = source != nullptr ? source->get_next_ip_file() : std::vector<std::string>{};
  if (files.empty()) {
    log_->error("input files empty: model=", attributes->get_model_parameters().name);
    return files;
  }
  const auto [loaded, name] = attributes->get_fs_utils()->load_int8pp_raw_image(files, input_buffers);
  if (!loaded) {
    log_->error("image load failed: file=", name.empty() ? files.front() : name);
    failed = true;
  }
  return files;
}

// Allocates a buffer set, fills it, submits it and hands it to the list. On accepted the set
// belongs to the request record; on none or stop nothing was queued. The loop goes round again
// only after a failed load or a full queue, each time with a new set.
AsyncParallelApp::Submitted AsyncParallelApp::submit_inference(uint64_t key, const Limits& limits) {
  log_->trace("submitting inference");
  const std::shared_ptr<utils::ModelAttributes> attributes = *model_attributes->at(key);
  const config::ModelParameters& model = attributes->parameters();
  const std::shared_ptr<RequestList> list = *request_lists->at(key);
  // Only a full queue uses up attempts. With 10 attempts and a pause of 100 ms, one call gives up
  // after about a second and returns none, and the caller then tries anew while time remains.
  int32_t attempts = limits.submit_attempts;
  // Input sets that keep failing are not retried forever: once every set
  // of the source has failed in a row, the model ends.
  const uint64_t sets = states_.at(key)->input_sets;
  uint64_t failed_loads = 0;
  while (attempts > 0) {
    BufferSet set;
    log_->trace(name_ + "::allocate_mmeory");
    std::string reason;
    if (!allocate_buffer_set(attributes->get_model(), set, row(), get_shm_descriptor(), get_config()->connection,
                             reason)) {
      log_->error("buffer set cannot be made, model stopped: model=", model.name, " reason: ", reason);
      return Submitted::stop;
    }
    bool kept = false;  // the set now belongs to its request record
    // The kept flag is raised both by the hand-over to a record and by the release itself, so an
    // explicit release followed by the guard at the end of the scope frees the set once.
    auto release = [&] {
      if (kept) return;
      kept = true;
      log_->trace(name_ + "::free_memory");
      free_buffer_set(attributes->get_model(), set, row());
    };
    // A step below that throws (the logger's error limit) frees the set too.
    struct ReleaseOnExit {
      // Holds a reference to the lambda, which works because the guard is declared after it and
      // after the set, and so is destroyed before both.
      decltype(release)& f;
      ~ReleaseOnExit() { f(); }
    } release_on_exit{release};
    std::vector<std::string> files;
    // Without an input path the set is submitted as allocated and its record carries no file
    // names; dump_output and compare_output return early for such a model.
    if (!model.input_path.empty()) {
      bool failed = false;
      files = load_image(key, set.input_buffers, failed);
      if (files.empty()) {
        release();
        return Submitted::stop;
      }
      if (failed) {
        release();
        // With three sets in the source, the third failure in a row ends the model. A count of
        // zero is raised to one, so the first failure ends it.
        if (++failed_loads >= std::max<uint64_t>(sets, 1)) {
          log_->error("no input set could be loaded: model=", model.name, " failed loads=", failed_loads);
          return Submitted::stop;
        }
        continue;
      }
    }
    failed_loads = 0;
    if (limits.thermal_guard) {
      log_->debug("thermal threshold: ", limits.thermal_temp);
      log_->debug("time to sleep: ", limits.thermal_sleep_us);
      // A threshold of 0 turns the temperature query off. A query that fails only gives a warning,
      // and the submission goes ahead.
      if (limits.thermal_temp > 0) {
        float temperature = 0.0f;
        if (read_temperature(session, attributes->get_endpoint(), temperature) != ZT_SUCCESS) {
          logger::repeated_warnings::warn(log_, "stats faield");
        } else {
          log_->debug("temp value =", temperature);  // one per inference
          if (static_cast<float>(limits.thermal_temp) <= temperature) {
            log_->info("thermal hit.. sleeping for a while");
            // The temperature is not read again after the pause, so the request goes out even if
            // the device is still hot. With a threshold of 90, a reading of 90.0 pauses and 89.5
            // does not.
            sleep_us(limits.thermal_sleep_us);
          }
        }
      }
    }
    zt_infer_request* request = nullptr;
    const zt_status_info status =
        submit_async(attributes->get_endpoint(), attributes->get_model(), set.input_blobs, set.output_blobs, &request);
    if (status.status == ZT_SUCCESS) {
      auto record = std::make_shared<utils::ProxyRequest>();
      record->init(files, set.input_blobs, set.output_blobs, set.input_buffers, set.output_buffers, request);
      {
        std::lock_guard<std::mutex> lock(list->mutex);
        list->requests.push_back(std::move(record));
      }
      // Must come before the log line below: if that line threw, the guard would otherwise free
      // buffers that the session is still using.
      kept = true;
      // One wake-up is enough, as a list has a single completion task waiting on it.
      list->ready.notify_one();
      attributes->count_submission();
      log_->debug("inference submission successful: model=", model.name, " count=", attributes->get_submit_counter());
      return Submitted::accepted;
    }
    // The refused set is given back before the pause for a full queue, so its memory is not held
    // meanwhile.
    release();
    // The model ends; its completion task drains what was sent.
    if (note_session_lost(static_cast<zt_status_code>(status.status))) return Submitted::stop;
    // Any other refusal costs only this attempt; the submission task carries on with the next one.
    if (status.status != ZT_INFER_QUEUE_FULL) {
      log_->error("inference submission failed: model=", model.name, " status=", static_cast<int>(status.status));
      return Submitted::none;
    }
    log_->error("inference submission failed. inference queue full: model=", model.name);
    sleep_ms(limits.queue_full_sleep_ms);
    --attempts;
  }
  return Submitted::none;
}

zt_status_info AsyncParallelApp::submit_async(zt_endpoint* endpoint, zt_model* model, zt_blob* inputs,
                                              zt_blob* outputs, zt_infer_request** request) {
  return zt_infer_async_s(session, endpoint, model, inputs, outputs, 1, request);
}

// Works through the list strictly from the front until the model is finished and the list is
// empty, so requests sent before an early end are still awaited and released. A request that fails
// does not end the loop.
void AsyncParallelApp::wait_for_completion(uint64_t key, AppTask* self) {
  const std::shared_ptr<utils::ModelAttributes> attributes = *model_attributes->at(key);
  const std::shared_ptr<RequestList> list = *request_lists->at(key);
  const config::ModelParameters& model = attributes->parameters();
  for (;;) {
    std::shared_ptr<utils::ProxyRequest> oldest;
    size_t size = 0;
    {
      std::unique_lock<std::mutex> lock(list->mutex);
      // The condition is tested again after every wake-up, whether it came from a new request, the
      // end of the model, the timeout or nothing at all.
      while (list->requests.empty() && !attributes->is_finished()) {
        list->ready.wait_for(lock, kIdleWake);
        if (self) self->advance();
      }
      if (list->requests.empty()) break;
      // The record stays in the list while it is awaited, so the submission task keeps counting it
      // against the limit.
      oldest = list->requests.front();
      size = list->requests.size();
    }
    log_->debug("size of the proxy requests for model=", key, " is ", size);
    bool completed = false;
    try {
      completed = wait_for_inference(key, *oldest);
      // A failed inference has no outputs to dump, compare or count, and a
      // stopped model only gives back what it still holds.
      if (completed && !is_stopped(key)) {
        // These steps read the request and its buffers, so they must run before both are released
        // below. The completion count passed as the iteration already includes this request,
        // because wait_for_inference has raised it.
        dump_output(key, *oldest);
        compare_output(key, *oldest);
        update_stats(key, oldest->get_request(), static_cast<int32_t>(attributes->get_completed_count()), false, 0,
                     0.0);
      }
    } catch (const std::exception& e) {
      // This request is released below like any other; its partner task
      // sees the stop before its next submission.
      stop_model(key, "wait_for_completion", e);
    }
    // The request is detached from the session before its buffers go: a
    // timed-out request may still be answered into them until then.
    const zt_status_code freed = zt_infer_free(oldest->get_request());
    // Buffers are given back if either condition holds: a completed request has delivered its
    // outputs, even when releasing it fails. They are kept only when the request neither completed
    // nor could be released.
    if (completed || freed == ZT_SUCCESS) {
      BufferSet set{oldest->get_input_blobs(), oldest->get_output_blobs(), oldest->get_input_buffers(),
                    oldest->get_output_buffers(), nullptr};
      log_->trace(name_ + "::free_memory");
      free_buffer_set(attributes->get_model(), set, row());
    } else {
      logger::repeated_warnings::warn(log_, "request could not be released, its buffers are kept: model=", model.name);
    }
    {
      std::lock_guard<std::mutex> lock(list->mutex);
      // Only this task removes records, and new ones join at the back, so the front is still the
      // request handled above. Removing it after its buffers are freed keeps the memory in use
      // within the window that init checked.
      list->requests.pop_front();
    }
    if (self) self->advance();
  }
  log_->info("inferences are done and proxy requests are empty: model=", model.name);
  const int64_t elapsed = steady_ns() - attributes->get_start_time();
  log_->info("total time elapsed: model=", model.name, " time=", static_cast<double>(elapsed) / 1e9, " seconds");
  attributes->set_throughput(throughput(attributes->get_completed_count(), elapsed));
  // The throughput is stored before this release store. wait loads the flag with acquire, so once
  // it sees true it also sees the throughput.
  states_.at(key)->drained.store(true, std::memory_order_release);
}

// For example, 1000 completions in 2000000000 ns give 500 per second. An elapsed time of zero or
// less gives 0 instead of a division by zero.
float AsyncParallelApp::throughput(uint64_t completed, int64_t elapsed_ns) {
  if (elapsed_ns <= 0) return 0.0f;
  return static_cast<float>(static_cast<double>(completed) / (static_cast<double>(elapsed_ns) / 1e9));
}

// Returns true, and counts the completion, only if the wait succeeded and the request itself
// reports completed; a wait that succeeds on a request in another state is a failure.
bool AsyncParallelApp::wait_for_inference(uint64_t key, utils::ProxyRequest& request) {
  log_->trace("wait for inference");
  const std::shared_ptr<utils::ModelAttributes> attributes = *model_attributes->at(key);
  const std::string& name = attributes->parameters().name;
  zt_infer_request* completed = nullptr;
  const zt_status_info status =
      zt_infer_wait_for_completion_s(session, &request.get_request(), 1, kWaitTimeoutMs, &completed);
  // The call may leave its result pointer null, for instance on a timeout; the state is then read
  // from the submitted request.
  const zt_infer_request* done = completed != nullptr ? completed : request.get_request();
  if (status.status == ZT_SUCCESS && done != nullptr && static_cast<uint32_t>(done->status) == kCompleted) {
    attributes->count_completion();
    log_->debug("inference successful: model=", name, " count=", attributes->get_completed_count());
    return true;
  }
  // A lost session gets no error line for the single request here, as it would otherwise repeat
  // for everything still in flight.
  if (status.status != ZT_SUCCESS && note_session_lost(static_cast<zt_status_code>(status.status))) return false;
  log_->error("inference failed: model=", name, " status=", static_cast<int>(status.status),
              " request state=", done != nullptr ? static_cast<int>(done->status) : -1);
  return false;
}

void AsyncParallelApp::dump_output(uint64_t key, const utils::ProxyRequest& request) {
  log_->trace("dumping output");
  const std::shared_ptr<utils::ModelAttributes> attributes = *model_attributes->at(key);
  const config::ModelParameters& model = attributes->parameters();
  if (model.input_path.empty()) return;
  // The dump is named after the input set, so a request without file names has nothing to be
  // written under.
  const std::string image = input_set_name(request.get_file_names());
  if (image.empty()) return;
  if (model.output_path.empty()) {
    log_->debug("unspecified dump output directory: model=", model.name);
    return;
  }
  attributes->get_fs_utils()->dump_output(model.output_path, image, attributes->get_output_names(),
                                          request.get_output_buffers(), request.get_output_blobs(),
                                          model.dump_with_timestamp);
}

void AsyncParallelApp::compare_output(uint64_t key, const utils::ProxyRequest& request) {
  log_->trace("comparing output");
  const std::shared_ptr<utils::ModelAttributes> attributes = *model_attributes->at(key);
  const config::ModelParameters& model = attributes->parameters();
  if (model.input_path.empty()) return;
  if (model.golden_output_path.empty()) {
    log_->debug("unspecified golden output directory: model=", model.name);
    return;
  }
  // The input set's name is the key by which the source finds the matching golden files.
  const std::string image = input_set_name(request.get_file_names());
  const auto source = attributes->get_input_source();
  const std::vector<std::string> golden = source != nullptr ? source->get_op_file(image) : std::vector<std::string>{};
  // One error per sample: there is nothing to compare with.
  if (golden.empty()) {
    log_->error("file not present in output directory: file=", image, " model=", model.name);
    return;
  }
  const config::ModelrunParameters& params = *get_config();
  if (attributes->get_fs_utils()->compare_outputs(golden, request.get_output_buffers(), request.get_output_blobs(),
                                                  params.log.dump_path, params.log.tag, request.get_request()))
    log_->debug("golden output matches with inferred output: file=", image, " model=", model.name);
  else
    log_->error("compare output check failed: file=", image, " model=", model.name);
}

// Passes the values on to the process-wide statistics. This mode has no batches, so its caller
// gives false, 0 and 0.0 for the last three.
void AsyncParallelApp::update_stats(uint64_t key, zt_infer_request* request, int32_t iteration, bool end_of_batch,
                                    int32_t batch_size, double app_time_ms) {
  log_->trace(name_ + "::update_stats");
  utils::Stats::get_instance().update_model_stats(key, request, iteration, end_of_batch, batch_size, app_time_ms);
}

// The result is the mean over the models, not their sum: 300 and 100 give 200. An empty map gives
// 0 and avoids the division.
float AsyncParallelApp::combined_throughput(const std::map<uint64_t, float>& throughputs) {
  if (throughputs.empty()) return 0.0f;
  float sum = 0.0f;
  for (const auto& [key, ips] : throughputs) sum += ips;
  return sum / static_cast<float>(throughputs.size());
}

int AsyncParallelApp::wait() {
  log_->trace(name_ + "::wait");
  // Without models (init ended early or loaded none) there is nothing to wait for.
  if (states_.empty()) return 0;
  const uint64_t pause = get_config()->sleep.async_parallel_app_wait_sleep_time;
  for (;;) {
    bool all = true;
    for (uint64_t key : model_attributes->keys()) {
      const auto attributes = model_attributes->at(key);
      const auto list = request_lists->at(key);
      const auto state = states_.find(key);
      if (!attributes || !list || state == states_.end()) continue;
      // A completion task that ended by an exception may leave requests.
      const bool stopped = state->second->stopped.load();
      // A model is done when submissions have ended, its list is empty and its completion task has
      // drained it; a stopped model is excused from the empty list only.
      if (!(*attributes)->is_finished() || ((*list)->size() != 0 && !stopped) ||
          !state->second->drained.load(std::memory_order_acquire)) {
        all = false;
        break;
      }
      // A pass that breaks off at a later model visits the earlier ones again; emplace then leaves
      // their first entry in place.
      throughputs_.emplace(key, (*attributes)->get_throughput());
    }
    sleep_ms(static_cast<int64_t>(pause));
    if (all) break;
  }
  const float combined = combined_throughput(throughputs_);
  log_->info("combined throughput: IPS=", combined);
  utils::Stats::get_instance().set_combined_throughput(combined);
  return 0;
}

// The order matters: statistics are printed first, models are unloaded while the session is open,
// and the session is closed last. Failures are logged, but the result stays 0.
int AsyncParallelApp::exit() {
  utils::Stats::get_instance().print_stats();
  const auto kept = unload_models(model_handles, *log_);
  // The factory test leaves the shared memory and the groups to the session's end.
  if (!factory_) BaseApp::exit();
  if (get_config()->kill_proxy_after_run && zt_kill_proxy(session) != ZT_SUCCESS) log_->error("zt_kill_proxy failed!");
  if (owns_proxy_session() && session != nullptr) {
    // Closing a session that is already lost is expected to fail and is not reported as an error.
    if (zt_session_close(session) != ZT_SUCCESS && !session_lost()) log_->error("zt_session_close failed!");
    // Whatever unload_models reported as kept is freed only after the close.
    free_kept_models(model_handles, kept);
  }
  // The factory test leaves its groups and its registration to the session's
  // end; once that has come, their records are only memory.
  if (factory_) {
    if (owns_proxy_session()) forget_closed_shm();
    // The base exit runs here only when no shared memory descriptor is left, so a session this
    // application does not own keeps its registration.
    if (get_shm_descriptor() == nullptr) BaseApp::exit();
  }
  return 0;
}

}  // namespace tvx::wox::modelrun::mode
