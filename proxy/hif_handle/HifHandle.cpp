/*
 * Carries one firmware request from its creation to its completion. The constructor stamps the
 * record with a command id; the response side stores the response with set_hif_rsp and then calls
 * set_promise_value, which wakes a thread in wait_for_future or get_from_future. Waiting leaves
 * the value in place, whereas get_from_future takes it, so a wait has to come first. The response
 * pointer has its own mutex because print() may run while a response arrives.
 */
#include "hif_handle/HifHandle.hpp"

#include <algorithm>
#include <cstring>

namespace tvx::wox::proxy::hif_handle {

namespace {

using zeldevice::hif_get;

// One counter for the handles of every device; wraps modulo 2^32.
std::atomic<uint32_t> next_command_id{FIRST_COMMAND_ID};

constexpr int64_t kSliceUs = 1'000'000;

// Every handle's logger takes its level from the component name alone, so
// this one answers for all of them whether a message is let through.
logger::LoggerFacade& component_logger() {
  static const std::shared_ptr<logger::LoggerFacade> shared = logger::LoggerFactory::make("HifHandle", "HifHandle");
  return *shared;
}

// Numbers are written as a pointer value is: 0x and lowercase hexadecimal, zero as 0.
std::string number(uint64_t value) {
  if (value == 0) return "0";
  std::ostringstream os;
  os << "0x" << std::hex << value;
  return os.str();
}

// The offset and type are template arguments because a field's meaning depends on the request
// type: offset 20 is a 64-bit address for the model loads but the 32-bit ios_idx for INFER.
template <size_t Offset, typename T, typename Record>
void line(std::ostringstream& out, const char* label, const Record& record) {
  out << label << number(hif_get<Offset, T>(record)) << '\n';
}

void print_request_body(std::ostringstream& out, const hif_req_t& req) {
  switch (req.type) {
    case zeldevice::MODEL_LOAD:
      out << "  MODEL_LOAD Request:\n";
      line<16, uint32_t>(out, "    model_id: ", req);
      line<20, uint64_t>(out, "    model_meta_addr: ", req);
      break;
    case zeldevice::MODEL_UNLOAD:
      out << "  MODEL_UNLOAD Request:\n";
      break;
    case zeldevice::INFER:
      out << "  INFER Request:\n";
      line<16, uint32_t>(out, "    model_idx: ", req);
      line<44, uint32_t>(out, "    dummy_en: ", req);
      line<20, uint32_t>(out, "    ios_idx: ", req);
      line<24, uint32_t>(out, "    num_loops: ", req);
      break;
    case zeldevice::LLM_MODEL_LOAD:
      out << "  LLM_MODEL_LOAD Request:\n";
      line<16, uint32_t>(out, "    model_id: ", req);
      line<20, uint64_t>(out, "    ztm_addr: ", req);
      break;
    case zeldevice::LLM_INFER:
    case zeldevice::LLM_INFER_TOKEN:
      out << "  LLM_INFER Request:\n";
      line<16, uint32_t>(out, "    model_idx: ", req);
      line<28, uint32_t>(out, "    token_idx: ", req);
      line<64, uint32_t>(out, "    token_cnt: ", req);
      break;
    default:
      out << "  Unknown request type: " << number(req.type) << '\n';
  }
}

// The layout is chosen by the type of the request, not by that of the response. It matters for the
// status, which is read at offset 40 for model loads and at 48 for inference.
void print_response_body(std::ostringstream& out, uint16_t request_type, const hif_rsp_t& rsp) {
  switch (request_type) {
    case zeldevice::MODEL_LOAD:
    case zeldevice::LLM_MODEL_LOAD:
      out << "  MODEL Response:\n";
      line<16, uint32_t>(out, "    model_id: ", rsp);
      line<40, uint32_t>(out, "    status: ", rsp);
      break;
    case zeldevice::INFER:
    case zeldevice::LLM_INFER:
    case zeldevice::LLM_INFER_TOKEN:
      out << "  INFER Response:\n";
      line<16, uint32_t>(out, "    model_idx: ", rsp);
      line<48, uint32_t>(out, "    status: ", rsp);
      line<28, uint32_t>(out, "    hw_total_cycles: ", rsp);
      line<36, uint32_t>(out, "    token_cnt: ", rsp);
      break;
    default:
      out << "  Unknown response type: " << number(rsp.type) << '\n';
  }
}

}  // namespace

// The cast is needed because a uint8_t would be written as a character. Bytes 0x0A and 0xFF give
// "a ff ". The caller's stream flags are put back at the end.
void bytes_to_hex(const uint8_t* data, size_t length, std::stringstream& stream) {
  const auto flags = stream.flags();
  stream << std::hex;
  for (size_t i = 0; i < length; ++i) stream << static_cast<unsigned>(data[i]) << ' ';
  stream.flags(flags);
}

HifHandle::HifHandle(int32_t qid, std::shared_ptr<hif_req_t> req)
    : qid(qid),
      hif_req(req ? std::move(req) : std::make_shared<hif_req_t>()),
      future(promise.get_future()),
      start_time(std::chrono::steady_clock::now()) {
  // fetch_add returns the value before the addition, so the first handle gets FIRST_COMMAND_ID
  // itself, and handles made on several threads at once get different ids. The member is used here
  // because req may have been moved from.
  hif_req->cmd_id = next_command_id.fetch_add(1);
}

logger::LoggerFacade* HifHandle::log_at(spdlog::level::level_enum level) {
  // The level is tested before the handle's own logger is made, so a dropped message costs no
  // construction. With the level at info, a debug message returns null here and a warning goes on.
  if (component_logger().get_log_level() > level) return nullptr;
  // The waiting and the completing thread may both log first; call_once lets one of them make the
  // logger while the other waits for it.
  std::call_once(logger_once, [this] {
    logger = logger::LoggerFactory::make("HifHandle", "HifHandle_" + std::to_string(hif_req->cmd_id));
  });
  return logger.get();
}

void HifHandle::set_promise_value(int32_t value) {
  if (auto* log = log_at(spdlog::level::debug)) log->debug("HifHandle::set_promise_value");
  promise.set_value(value);
}

int32_t HifHandle::get_from_future() {
  if (auto* log = log_at(spdlog::level::debug)) log->debug("HifHandle::get_from_future");
  return future.get();
}

bool HifHandle::is_complete() {
  // get() leaves the future invalid, and waiting on an invalid future is not allowed, so validity
  // is tested first. An invalid future means the value was taken, which counts as complete.
  return !future.valid() || future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Runs after a time-out as well as after a completion, and a later wait overwrites the result. The
// time counts from construction, so it includes what passed before the wait began.
void HifHandle::end_wait() {
  end_time = std::chrono::steady_clock::now();
  elapsed_us.store(std::chrono::duration_cast<std::chrono::microseconds>(end_time - start_time).count());
}

zt_status_code HifHandle::wait_for_future(int64_t timeout_us) {
  if (auto* log = log_at(spdlog::level::debug)) log->debug("HifHandle::wait_for_future");
  const auto wait_start = std::chrono::steady_clock::now();
  // A time-out of 2.5 s is waited as slices of 1 s, 1 s and about 0.5 s.
  int64_t slice = std::min(timeout_us, kSliceUs);
  for (;;) {
    // A completion that came between two slices is seen here, before the time is looked at.
    if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
    // With a time-out of 0 or less the slice is not positive, so no waiting is done and the check
    // above is the only look at the future.
    if (slice > 0 && future.wait_for(std::chrono::microseconds(slice)) == std::future_status::ready) break;
    const int64_t waited =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - wait_start).count();
    if (waited >= timeout_us) {
      end_wait();
      if (auto* log = log_at(spdlog::level::warn)) log->warn("timeout detail=" + print());
      return ZT_HIF_TIMEOUT;
    }
    // What remains is above zero here because waited is less than timeout_us, so the last slice is
    // cut to end at the deadline.
    slice = std::min(slice, timeout_us - waited);
  }
  end_wait();
  return ZT_SUCCESS;
}

void HifHandle::set_hif_rsp(std::shared_ptr<hif_rsp_t> rsp) {
  std::lock_guard<std::mutex> lock(rsp_mutex);
  hif_rsp = std::move(rsp);
}

std::shared_ptr<hif_rsp_t> HifHandle::get_hif_rsp() {
  std::lock_guard<std::mutex> lock(rsp_mutex);
  // The returned copy shares ownership, so the record stays alive for the caller even if another
  // response is stored afterwards.
  return hif_rsp;
}

std::string HifHandle::print() {
  std::ostringstream out;
  const hif_req_t& req = *hif_req;
  out << "HIF Request Header:\n"
      << "  cmd_id: " << number(req.cmd_id) << '\n'
      << "  type: " << number(req.type) << '\n'
      << "  qid: " << number(req.qid) << '\n'
      << "  no_rsp: " << number(req.no_rsp) << '\n'
      << "HIF Request Data:\n";
  print_request_body(out, req);
  // The pointer is fetched once, so a response that arrives during printing is either used for the
  // whole section or left out of it.
  if (const auto rsp = get_hif_rsp()) {
    out << "HIF Response Header:\n"
        << "  cmd_id: " << number(rsp->cmd_id) << '\n'
        << "  type: " << number(rsp->type) << '\n'
        << "  qid: " << number(rsp->qid) << '\n'
        << "  status: " << number(rsp->status) << '\n'
        << "HIF Response Data:\n";
    print_response_body(out, req.type, *rsp);
  }
  return out.str();
}

}  // namespace tvx::wox::proxy::hif_handle
