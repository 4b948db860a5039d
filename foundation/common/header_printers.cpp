/*
 * Turns protocol request and response headers into one line of text for reading, and formats the
 * current local time. Both header printers follow the same path: a null pointer ends the call, the
 * common fields go into a fresh string stream, and a helper then switches on the type code to add
 * that type's fields to the same stream. Headers are only read: vermagic and payload_size are
 * printed as found, not checked. No state is kept between calls.
 */
#include "common/header_printers.hpp"

#include <chrono>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "common/printers.hpp"

namespace {

// 8-bit flags print as 0 or 1, never as a character.
unsigned flag_of(uint8_t byte) {
    // Collapses the byte to its truth value, so 2 and 255 both print as 1 and the dump does not
    // show which it was.
    return byte != 0 ? 1U : 0U;
}

// The type code decides which member of args is read and also what ep_id means: an endpoint for
// most cases, but a size for CLIENT_REGSHM, a model id for MODEL_REFCNT and the message for
// UTILS_ECHO. A new case must read the member that its type fills.
void append_req_type_fields(std::ostringstream& os, const proxy_req& req) {
    const proxy_req_args& a = req.args;
    switch (req.req_type) {
        case PROXY_REQ_CLIENT_REGSHM:
            os << " size=" << req.ep_id << " offset=" << a.shm.offset;
            break;
        case PROXY_REQ_EP_BRING_UP:
        case PROXY_REQ_EP_STATS:
        case PROXY_REQ_EP_BSY_STATS:
            os << " ep_id=" << req.ep_id;
            break;
        case PROXY_REQ_EP_DRAM_STATS:
            os << " epdramstat=" << req.ep_id;
            break;
        case PROXY_REQ_EP_POWER_STATE_SWITCH:
            os << " ep_id=" << req.ep_id << " pow_state=" << a.power.pow_state;
            break;
        case PROXY_REQ_MODEL_LOAD:
            os << " ep_id=" << req.ep_id << " en_cache=" << flag_of(a.model_load.en_cache);
            break;
        case PROXY_REQ_MODEL_REMOVE:
            os << " ep_id=" << req.ep_id << " model_id=" << a.model.model_id;
            break;
        // The cast drops the upper 32 bits: a word of 0x100000007 prints as model_id=7.
        case PROXY_REQ_MODEL_REFCNT:
            // The model id sits in the low half of the word at 32.
            os << " model_id=" << static_cast<uint32_t>(req.ep_id);
            break;
        case PROXY_REQ_INFER:
            os << " model_id=" << a.model.model_id << " ep_id=" << req.ep_id;
            break;
        case PROXY_REQ_QUARLO_REGREAD:
            os << " ep_id = " << req.ep_id << " addr = " << a.debug.addr;
            break;
        case PROXY_REQ_QUARLO_MEMREAD:
            os << " epid=" << req.ep_id << " addr=" << a.debug.addr;
            break;
        case PROXY_REQ_QUARLO_REGWRITE:
        case PROXY_REQ_QUARLO_MEMWRITE:
            os << " epid=" << req.ep_id << " addr=" << a.debug.addr << " value=" << a.debug.value;
            break;
        case PROXY_REQ_QUARLO_BLKREAD:
        case PROXY_REQ_QUARLO_BLKWRITE:
            // No base is set on the stream, so integers come out in decimal: 0x1000 reads 4096.
            os << " ep_id=" << req.ep_id << " addr=" << a.debug.addr << " size=" << a.debug.size
               << " perf_mode=" << flag_of(a.debug.perf_mode);
            break;
        case PROXY_REQ_QUARLO_L1_READ:
        case PROXY_REQ_QUARLO_L1_WRITE:
            os << " ep_id=" << req.ep_id << " l1_addr=" << a.l1.l1_addr << " l2_addr=" << a.l1.l2_addr
               << " dlp_num=" << a.l1.dlp_num << " size=" << a.l1.size;
            break;
        case PROXY_REQ_UTILS_ECHO:
            os << " msg=" << req.ep_id;
            break;
        // A type without a case ends the line after the common fields; its name or fallback text
        // is already there from the caller.
        default:
            break;
    }
}

// Switches on the same PROXY_REQ codes as the request side, but takes its values from args alone.
// The status is not consulted, so a response with an error status still prints whatever its args
// hold.
void append_resp_type_fields(std::ostringstream& os, const proxy_resp& resp) {
    const proxy_resp_args& a = resp.args;
    switch (resp.resp_type) {
        case PROXY_REQ_CLIENT_REGSHM:
            os << "buf_id=" << a.shm.buf_id;
            break;
        case PROXY_REQ_EP_LIST:
            os << "eplst_count=" << a.ep.ep_count;
            break;
        case PROXY_REQ_EP_STATS:
        case PROXY_REQ_EP_DRAM_STATS:
        case PROXY_REQ_EP_BSY_STATS:
            os << " ep_count=" << a.ep.ep_count;
            break;
        case PROXY_REQ_MODEL_LOAD:
            os << " ep_id=" << a.model_load.ep_id << " model_id_t=" << a.model_load.model_id_t;
            break;
        case PROXY_REQ_INFER:
            os << " ep_id=" << a.infer.ep_id << " inference request id=" << a.infer.infer_req_id
               << " expected_wait_time=" << a.infer.expected_wait_time;
            break;
        case PROXY_REQ_QUARLO_REGREAD:
            os << " value=" << a.read.value << " time_in_ms=" << a.read.time_in_ms;
            break;
        case PROXY_REQ_QUARLO_MEMREAD:
            os << " value = " << a.read.value << " time_in_ms = " << a.read.time_in_ms;
            break;
        case PROXY_REQ_QUARLO_REGWRITE:
            os << " time_in_ms = " << a.xfer.time_in_ms;
            break;
        case PROXY_REQ_QUARLO_MEMWRITE:
        // Block and L1 reads share the transfer layout with the writes: the line gives a time but
        // no value, unlike REGREAD and MEMREAD.
        case PROXY_REQ_QUARLO_BLKREAD:
        case PROXY_REQ_QUARLO_BLKWRITE:
        case PROXY_REQ_QUARLO_L1_READ:
        case PROXY_REQ_QUARLO_L1_WRITE:
            os << " time_in_ms=" << a.xfer.time_in_ms;
            break;
        case PROXY_REQ_UTILS_ECHO:
            os << " msg=" << a.echo.msg;
            break;
        default:
            break;
    }
}

}  // namespace

std::string proxy_req_to_string(const proxy_req* req) {
    if (req == nullptr) {
        return {};
    }
    std::ostringstream os;
    // The casts choose the to_cstring overload, as an integer does not convert to an enumeration
    // by itself. A req_ret_type of 7 has no name and prints the fallback text.
    os << " req_id=" << req->req_id << " vermagic=" << req->vermagic
       << " req_ret_type=" << to_cstring(static_cast<PROXY_REQ_RET>(req->req_ret_type))
       << " payload_size=" << req->payload_size
       << " req_type=" << to_cstring(static_cast<PROXY_REQ>(req->req_type));
    append_req_type_fields(os, *req);
    return os.str();
}

std::string proxy_resp_to_string(const proxy_resp* resp) {
    if (resp == nullptr) {
        return {};
    }
    std::ostringstream os;
    // PROXY_RESP_RET must not be swapped for PROXY_REQ_RET: the number 1 is a NACK here but an ACK
    // in a request.
    os << " resp_id=" << resp->resp_id << " vermagic=" << resp->vermagic
       << " resp_ret_type=" << to_cstring(static_cast<PROXY_RESP_RET>(resp->resp_ret_type))
       << " payload_size=" << resp->payload_size
       << " status=" << to_cstring(static_cast<zt_status_code>(resp->status))
       << " resp_type=" << to_cstring(static_cast<PROXY_REQ>(resp->resp_type));
    append_resp_type_fields(os, *resp);
    return os.str();
}

std::string get_timestamp() {
    // Rounds down before the conversion because to_time_t may round or truncate; 12:00:00.9 thus
    // stays 12:00:00.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // localtime_r: the same result as localtime without its shared buffer.
    std::tm local{};
    localtime_r(&t, &local);
    std::ostringstream os;
    // The pattern has no colon, slash or space, which suits file names. Two calls within one
    // second give the same text, so it is not a unique key.
    os << std::put_time(&local, "%Y-%m-%d_%H-%M-%S");
    return os.str();
}
