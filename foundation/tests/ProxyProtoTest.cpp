/*
 * Pins the byte layout of the proxy request and response headers, so that a moved, resized or
 * reordered field is caught. Offsets inside the type-dependent areas are checked at compile time.
 * At run time, headers are filled with recognisable values, copied into byte arrays and compared
 * at fixed positions, which assumes a little-endian machine.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/proxy_proto.hpp"

namespace {

// Absolute wire offset of a type-area field.
#define REQ_AT(member) (offsetof(proxy_req, args) + offsetof(proxy_req_args, member))
#define RESP_AT(member) (offsetof(proxy_resp, args) + offsetof(proxy_resp_args, member))

// The offsets that the request builders, the proxy and the dumps rely on.
static_assert(REQ_AT(shm.offset) == 40);
// Members for different request types start at the same byte 40, so they overlap and a request can
// carry only one of them.
static_assert(REQ_AT(power.pow_state) == 40);
static_assert(REQ_AT(model_load.en_cache) == 40);
static_assert(REQ_AT(model.model_id) == 40);
static_assert(REQ_AT(model.llm_infer_type) == 44);
// Eight bytes wide, so it fills 48 to 55 and the next field starts at 56.
static_assert(REQ_AT(model.active_tokens) == 48);
static_assert(REQ_AT(model.valid_tokens) == 56);
static_assert(REQ_AT(model.followup_tokens) == 60);
static_assert(REQ_AT(debug.addr) == 40);
static_assert(REQ_AT(debug.value) == 48);
// Same offset as debug.value: writing one overwrites the other.
static_assert(REQ_AT(debug.size) == 48);
static_assert(REQ_AT(debug.perf_mode) == 52);
static_assert(REQ_AT(l1.l1_addr) == 40);
static_assert(REQ_AT(l1.l2_addr) == 44);
static_assert(REQ_AT(l1.dlp_num) == 48);
static_assert(REQ_AT(l1.size) == 52);
// The raw view spans the area from byte 40 up to, but not including, 64.
static_assert(REQ_AT(raw) == 40 && sizeof(proxy_req_args::raw) == 24);

// The response area starts at 48, eight bytes later than the one in the request.
static_assert(RESP_AT(shm.buf_id) == 48);
static_assert(RESP_AT(ep.ep_count) == 48);
static_assert(RESP_AT(ep.ep_state) == 56);
static_assert(RESP_AT(model_load.ep_id) == 48);
static_assert(RESP_AT(model_load.model_id_t) == 56);
static_assert(RESP_AT(infer.ep_id) == 48);
static_assert(RESP_AT(infer.infer_req_id) == 56);
static_assert(RESP_AT(infer.expected_wait_time) == 64);
// The last four bytes, 68 to 71, which end exactly where the 24-byte raw view from 48 does.
static_assert(RESP_AT(infer.accepted_tokens) == 68);
static_assert(RESP_AT(read.value) == 48);
static_assert(RESP_AT(read.time_in_ms) == 52);
static_assert(RESP_AT(xfer.time_in_ms) == 48);
static_assert(RESP_AT(echo.msg) == 48);
static_assert(RESP_AT(raw) == 48 && sizeof(proxy_resp_args::raw) == 24);

#undef REQ_AT
#undef RESP_AT

// memcpy allows offsets that are not aligned for T. The offset is not checked, so offset +
// sizeof(T) must not exceed N.
template <typename T, size_t N>
T read_at(const std::array<uint8_t, N>& bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Copies the whole object, including bytes that no test sets. H must be trivially copyable for
// this to be valid.
template <typename H>
std::array<uint8_t, sizeof(H)> bytes_of(const H& header) {
    std::array<uint8_t, sizeof(H)> bytes;
    std::memcpy(bytes.data(), &header, sizeof(H));
    return bytes;
}

}  // namespace

// The same number in hexadecimal and in decimal, so a slip in either spelling fails.
TEST(ProxyProto, MarkerValue) {
    EXPECT_EQ(vermagic, 0xdee71510d7d7d7d7ULL);
    EXPECT_EQ(vermagic, 16061829758125070295ULL);
}

TEST(ProxyProto, RequestFieldsLandAtTheirWireBytes) {
    // Starting from {} matters: byte 31 is not assigned below, yet is expected to be zero.
    proxy_req req{};
    req.vermagic = vermagic;
    // Each byte of the value differs, so a shifted or reversed field cannot match by chance.
    req.req_id = 0x0102030405060708ULL;
    req.req_type = PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING;
    req.req_ret_type = PROXY_REQ_RET_RESP;
    req.echo_tag = 0xff;
    req.payload_size = 0x1112131415161718ULL;
    req.fd_count = 3;
    req.flag = 0xa1a2;
    req.ep_id = 0x2122232425262728ULL;
    req.args.model.model_id = 0x31323334;
    req.args.model.llm_infer_type = TOKEN_GEN;
    req.args.model.active_tokens = 0x4142434445464748ULL;
    req.args.model.valid_tokens = 0x51525354;
    req.args.model.followup_tokens = 0x61626364;

    const auto b = bytes_of(req);
    // Little-endian: the lowest byte first.
    const std::array<uint8_t, 8> marker{0xd7, 0xd7, 0xd7, 0xd7, 0x10, 0x15, 0xe7, 0xde};
    EXPECT_EQ(0, std::memcmp(b.data(), marker.data(), marker.size()));
    EXPECT_EQ(b[8], 0x08);
    EXPECT_EQ(b[15], 0x01);
    // The numeric values of the enumerators are part of the format too: renumbering them fails
    // here even if no field moves.
    EXPECT_EQ(read_at<uint16_t>(b, 16), 108);
    EXPECT_EQ(b[18], 2);
    EXPECT_EQ(b[19], 0xff);
    // An eight-byte field at 20, which is not a multiple of 8. Natural alignment would push it to
    // 24, so this also proves there is no padding before it.
    EXPECT_EQ(b[20], 0x18);
    EXPECT_EQ(b[27], 0x11);
    EXPECT_EQ(b[28], 3);
    // The two-byte flag sits at the odd offset 29, low byte first, directly after the one-byte
    // count.
    EXPECT_EQ(b[29], 0xa2);
    EXPECT_EQ(b[30], 0xa1);
    EXPECT_EQ(b[31], 0);
    EXPECT_EQ(read_at<uint64_t>(b, 32), 0x2122232425262728ULL);
    EXPECT_EQ(read_at<uint32_t>(b, 40), 0x31323334U);
    EXPECT_EQ(read_at<uint32_t>(b, 44), 2U);
    EXPECT_EQ(read_at<uint64_t>(b, 48), 0x4142434445464748ULL);
    EXPECT_EQ(read_at<uint32_t>(b, 56), 0x51525354U);
    EXPECT_EQ(read_at<uint32_t>(b, 60), 0x61626364U);
}

TEST(ProxyProto, ResponseFieldsLandAtTheirWireBytes) {
    proxy_resp resp{};
    resp.vermagic = vermagic;
    resp.resp_id = 0x0102030405060708ULL;
    resp.resp_type = PROXY_REQ_INFER;
    resp.resp_ret_type = PROXY_RESP_RET_RESP;
    resp.echo_tag = 0xff;
    // 561 is 0x231, the same number as the low 32 bits of the status word below.
    resp.status = 561;
    resp.status_word = 0x0102000300000231ULL;
    resp.payload_size = 0x1112131415161718ULL;
    resp.args.infer.ep_id = 0x2122232425262728ULL;
    resp.args.infer.infer_req_id = 0x3132333435363738ULL;
    // 1.5 has an exact binary form, so the later comparison can use plain equality.
    resp.args.infer.expected_wait_time = 1.5F;
    resp.args.infer.accepted_tokens = 0x41424344;

    const auto b = bytes_of(resp);
    EXPECT_EQ(read_at<uint64_t>(b, 0), 0xdee71510d7d7d7d7ULL);
    EXPECT_EQ(b[0], 0xd7);
    EXPECT_EQ(read_at<uint64_t>(b, 8), 0x0102030405060708ULL);
    EXPECT_EQ(read_at<uint16_t>(b, 16), 100);
    EXPECT_EQ(b[18], 2);
    EXPECT_EQ(b[19], 0xff);
    EXPECT_EQ(read_at<uint32_t>(b, 20), 561U);
    EXPECT_EQ(read_at<uint64_t>(b, 24), 0x0102000300000231ULL);
    EXPECT_EQ(read_at<uint64_t>(b, 32), 0x1112131415161718ULL);
    // Bytes 40 to 47 are not assigned above and keep the zero from {}.
    EXPECT_EQ(read_at<uint64_t>(b, 40), 0U);
    EXPECT_EQ(read_at<uint64_t>(b, 48), 0x2122232425262728ULL);
    EXPECT_EQ(read_at<uint64_t>(b, 56), 0x3132333435363738ULL);
    EXPECT_EQ(read_at<float>(b, 64), 1.5F);
    EXPECT_EQ(read_at<uint32_t>(b, 68), 0x41424344U);
}

TEST(ProxyProto, ValueInitialisedHeadersAreAllZero) {
    // Unused bytes must go out as zero; builders start from {}.
    const auto req = bytes_of(proxy_req{});
    const auto resp = bytes_of(proxy_resp{});
    // Going byte by byte names the position that failed, and taking the size from the type keeps
    // the whole header covered if it grows.
    for (size_t i = 0; i < req.size(); ++i) {
        EXPECT_EQ(req[i], 0) << "request byte " << i;
    }
    for (size_t i = 0; i < resp.size(); ++i) {
        EXPECT_EQ(resp[i], 0) << "response byte " << i;
    }
}
