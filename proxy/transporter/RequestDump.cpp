// The one-line request and response dumps of the transreceiver's
// request/response log. Fields are read at their wire offsets, whatever the
// record type says.
#include <cstring>
#include <sstream>

#include "transporter/UVTransReceiver.hpp"

namespace tvx::wox::proxy::transporter {

namespace {

// Copies the bytes out with memcpy because the offsets need not be aligned for T: the two-byte
// flag of a request starts at 29. Nothing checks the range, so offset plus sizeof(T) must lie
// inside the record. The furthest reads below end at byte 56 of a request and byte 68 of a
// response.
template <typename T>
T at(const void* record, size_t offset) {
  T value{};
  std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof(T));
  return value;
}

// Read as a byte and not as a bool, since a wire byte other than 0 or 1 is no valid bool value. A
// byte of 7 prints as 1.
int flag_at(const void* record, size_t offset) { return at<uint8_t>(record, offset) != 0 ? 1 : 0; }

// Serves both dumps, as a response carries the code of its request. The names end in a blank
// because the callers append to them directly. An unlisted code gives nullptr, which both callers
// test before printing.
const char* request_name(uint16_t code) {
  switch (code) {
    case PROXY_REQ_VERSION_GET: return "PROXY_REQ_VERSION_GET ";
    case PROXY_REQ_CLIENT_REGISTER: return "PROXY_REQ_CLIENT_REGISTER ";
    case PROXY_REQ_CLIENT_CLOSE: return "PROXY_REQ_CLIENT_CLOSE ";
    case PROXY_REQ_CLIENT_REGSHM: return " PPROXY_REQ_CLIENT_REGSHM ";
    case PROXY_REQ_CLIENT_VERSION_VALIDATE: return "PROXY_REQ_CLIENT_VERSION_VALIDATE ";
    case PROXY_REQ_SUPPORTED_VERSIONS: return "PROXY_REQ_SUPPORTED_VERSIONS ";
    case PROXY_REQ_CURRENT_VERSIONS: return "PROXY_REQ_CURRENT_VERSIONS ";
    case PROXY_REQ_EP_LIST: return "PROXY_REQ_EP_LIST ";
    case PROXY_REQ_EP_BRING_UP: return "PROXY_REQ_EP_BRING_UP ";
    case PROXY_REQ_EP_STATS: return "PROXY_REQ_EP_STATS ";
    case PROXY_REQ_EP_DRAM_STATS: return "PROXY_REQ_EP_DRAM_STATS ";
    case PROXY_REQ_EP_POWER_STATE_SWITCH: return "PROXY_REQ_EP_POWER_STATE_SWITCH ";
    case PROXY_REQ_EP_STATUS: return "PROXY_REQ_EP_STATUS ";
    case PROXY_REQ_EP_BSY_STATS: return "PROXY_REQ_EP_BSY_STATS ";
    case PROXY_REQ_MODEL_LOAD: return "PROXY_REQ_MODEL_LOAD ";
    case PROXY_REQ_MODEL_REMOVE: return "PROXY_REQ_MODEL_REMOVE ";
    case PROXY_REQ_MODEL_REFCNT: return "PROXY_REQ_MODEL_REFCNT ";
    case PROXY_REQ_INFER: return "PROXY_REQ_INFER ";
    case PROXY_REQ_QUARLO_REGREAD: return "PROXY_REQ_QUARLO_REGREAD ";
    case PROXY_REQ_QUARLO_MEMREAD: return " PROXY_REQ_QUARLO_MEMREAD ";
    case PROXY_REQ_QUARLO_REGWRITE: return "PROXY_REQ_QUARLO_REGWRITE ";
    case PROXY_REQ_QUARLO_MEMWRITE: return "PROXY_REQ_QUARLO_MEMWRITE ";
    case PROXY_REQ_QUARLO_BLKREAD: return "PROXY_REQ_QUARLO_BLKREAD ";
    case PROXY_REQ_QUARLO_BLKWRITE: return "PROXY_REQ_QUARLO_BLKWRITE ";
    case PROXY_REQ_QUARLO_L1_READ: return "PROXY_REQ_QUARLO_L1_READ ";
    case PROXY_REQ_QUARLO_L1_WRITE: return "PROXY_REQ_QUARLO_L1_WRITE ";
    case PROXY_REQ_UTILS_ECHO: return " PROXY_REQ_UTILS_ECHO ";
    default: return nullptr;
  }
}

// The response log drops the leading blank that three request names carry.
const char* response_name(uint16_t code) {
  // Tests for nullptr before looking at the first character. The result points into the same
  // string literal, one character further on, so nothing is copied or has to be freed.
  const char* name = request_name(code);
  return name != nullptr && name[0] == ' ' ? name + 1 : name;
}

}  // namespace

// Writes the header fields that all requests share, then the name, then the fields of that one
// request type. A new request type needs its name in request_name and, if it has fields of its
// own, a case in the switch.
std::string UVTransReceiver::print_request(const proxy_req& req, uint64_t client_id) {
  const void* r = &req;
  std::ostringstream os;
  os << " proxy on request : " << " req_id=" << req.req_id << " vermagic=" << req.vermagic
     << " client_id=" << client_id << " req_ret_type=" << static_cast<unsigned>(req.req_ret_type)
     << " payload_size=" << req.payload_size << " flag=" << at<uint16_t>(r, 29);
  const uint16_t code = req.req_type;
  const char* name = request_name(code);
  os << (code == PROXY_REQ_QUARLO_L1_WRITE ? " req_type" : " req_type=");
  // With an unknown code the layout of the rest is unknown too, so the line ends with the bare
  // number and no field from offset 32 on is read.
  if (name == nullptr) {
    os << code << " is unknown";
    return os.str();
  }
  os << name;
  // The first eight bytes after the common header, read once for nearly all cases. They hold an
  // endpoint id only for some types: REGSHM prints them as a size, DRAM_STATS as epdramstat and
  // ECHO as the message.
  const auto ep = at<uint64_t>(r, 32);
  switch (code) {
    case PROXY_REQ_CLIENT_REGSHM:
      os << " size=" << ep << " offset=" << at<uint32_t>(r, 40);
      break;
    case PROXY_REQ_EP_BRING_UP:
    case PROXY_REQ_EP_STATS:
    case PROXY_REQ_EP_BSY_STATS:
      os << " ep_id=" << ep;
      break;
    case PROXY_REQ_EP_DRAM_STATS:
      os << " epdramstat=" << ep;
      break;
    case PROXY_REQ_EP_POWER_STATE_SWITCH:
      os << " ep_id=" << ep << " pow_state" << at<int32_t>(r, 40);
      break;
    case PROXY_REQ_MODEL_LOAD:
      os << " ep_id=" << ep << " en_cache=" << flag_at(r, 40);
      break;
    case PROXY_REQ_MODEL_REMOVE:
      os << " ep_id=" << ep << " model_id=" << at<uint32_t>(r, 40);
      break;
    case PROXY_REQ_MODEL_REFCNT:
      // Reads four bytes at 32 instead of using ep, whose eight bytes would mix in whatever
      // follows the model id.
      os << " model_id=" << at<uint32_t>(r, 32);
      break;
    case PROXY_REQ_INFER:
      os << " model_id=" << at<uint32_t>(r, 40) << " ep_id=" << ep;
      break;
    case PROXY_REQ_QUARLO_REGREAD:
      os << " ep_id=" << ep << " addr=" << at<uint64_t>(r, 40);
      break;
    case PROXY_REQ_QUARLO_MEMREAD:
      os << " epid=" << ep << " addr=" << at<uint64_t>(r, 40);
      break;
    case PROXY_REQ_QUARLO_REGWRITE:
    case PROXY_REQ_QUARLO_MEMWRITE:
      os << " epid=" << ep << " addr=" << at<uint64_t>(r, 40) << " value=" << at<uint32_t>(r, 48);
      break;
    // Layout of both block requests: ep_id in bytes 32 to 39, addr in 40 to 47, size in 48 to 51
    // and the perf_mode flag in byte 52.
    case PROXY_REQ_QUARLO_BLKREAD:
    case PROXY_REQ_QUARLO_BLKWRITE:
      os << " ep_id=" << ep << " addr=" << at<uint64_t>(r, 40) << " size=" << at<uint32_t>(r, 48)
         << " perf_mode=" << flag_at(r, 52);
      break;
    case PROXY_REQ_QUARLO_L1_READ:
    case PROXY_REQ_QUARLO_L1_WRITE:
      // The L1 requests carry two 32-bit addresses side by side at 40 and 44, where the register,
      // memory and block requests have one 64-bit address.
      os << " ep_id=" << ep << " l1_addr=" << at<uint32_t>(r, 40) << " l2_addr=" << at<uint32_t>(r, 44)
         << " dlp_num=" << at<int32_t>(r, 48) << " size=" << at<uint32_t>(r, 52);
      break;
    case PROXY_REQ_UTILS_ECHO:
      os << " msg=" << ep;
      break;
    default:
      break;
  }
  return os.str();
}

// Works like print_request, but the fields of a response start at offset 48 instead of 32.
std::string UVTransReceiver::print_response(const proxy_resp& resp, uint64_t client_id) {
  const void* r = &resp;
  std::ostringstream os;
  os << " proxy on response :" << "vermagic=" << resp.vermagic << " resp_id=" << resp.resp_id
     << " client_id=" << client_id << " resp_ret_type=" << static_cast<unsigned>(resp.resp_ret_type)
     << " payload_size=" << resp.payload_size << " status=" << resp.status << " resp_type=";
  const uint16_t code = resp.resp_type;
  const char* name = response_name(code);
  if (name == nullptr) {
    os << code << " is unknown";
    return os.str();
  }
  os << name;
  switch (code) {
    case PROXY_REQ_CLIENT_REGSHM:
      os << "buf_id=" << at<uint32_t>(r, 48);
      break;
    case PROXY_REQ_EP_LIST:
      os << at<uint16_t>(r, 48);
      break;
    case PROXY_REQ_EP_STATS:
    case PROXY_REQ_EP_DRAM_STATS:
    case PROXY_REQ_EP_BSY_STATS:
      os << " ep_count=" << at<uint16_t>(r, 48);
      break;
    case PROXY_REQ_MODEL_LOAD:
      os << " ep_id=" << at<uint64_t>(r, 48) << " model_id_t=" << at<uint32_t>(r, 56);
      break;
    case PROXY_REQ_INFER:
      os << " ep_id=" << at<uint64_t>(r, 48) << " inference_request_id=" << at<uint64_t>(r, 56)
         << " expected_wait_time=" << at<float>(r, 64);
      break;
    // Here the value comes first and pushes the time to offset 52. The write, block and L1
    // responses below have no value, so their time sits at 48; mixing the two up would print
    // integer bits as a float.
    case PROXY_REQ_QUARLO_REGREAD:
    case PROXY_REQ_QUARLO_MEMREAD:
      os << " value=" << at<uint32_t>(r, 48) << " time_in_ms=" << at<float>(r, 52);
      break;
    case PROXY_REQ_QUARLO_REGWRITE:
    case PROXY_REQ_QUARLO_MEMWRITE:
    case PROXY_REQ_QUARLO_BLKREAD:
    case PROXY_REQ_QUARLO_BLKWRITE:
    case PROXY_REQ_QUARLO_L1_READ:
    case PROXY_REQ_QUARLO_L1_WRITE:
      os << " time_in_ms=" << at<float>(r, 48);
      break;
    case PROXY_REQ_UTILS_ECHO:
      os << " msg=" << at<uint64_t>(r, 48);
      break;
    // Named types without a case, such as PROXY_REQ_VERSION_GET, show the header fields and the
    // name only.
    default:
      break;
  }
  return os.str();
}

}  // namespace tvx::wox::proxy::transporter
