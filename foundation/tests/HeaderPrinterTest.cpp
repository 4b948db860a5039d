/*
 * Checks the text that the header printers produce for requests and responses, and the format of
 * the timestamp helper. Header images start as zeros, receive a common part from request() or
 * response(), and then get type-specific values at fixed byte offsets. as() copies the finished
 * image into the real header struct, which is passed to the printer. A change in struct layout
 * therefore fails these tests just as a change in wording does. Tables of cases share the expected
 * common prefix where that part does not vary.
 */
#include <chrono>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#include "common/header_printers.hpp"

namespace {

// Headers are built byte by byte at their wire offsets, so the printers are
// checked against the layout as well as against the texts.
template <size_t N>
class WireImage {
public:
    // Stores the value in the machine's byte order at any offset, aligned or not. The caller names
    // T explicitly, since its size decides how many bytes are overwritten; a plain literal would
    // usually deduce int. Nothing checks that offset + sizeof(T) stays within N. Later calls
    // overwrite earlier ones.
    template <typename T>
    WireImage& put(size_t offset, T value) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::memcpy(bytes_.data() + offset, &value, sizeof(T));
        return *this;
    }

    // The assertion ties the struct to its wire size, 64 bytes for requests and 72 for responses.
    // Copying avoids the alignment and aliasing trouble of casting the byte array.
    template <typename H>
    H as() const {
        static_assert(sizeof(H) == N);
        H header;
        std::memcpy(&header, bytes_.data(), N);
        return header;
    }

private:
    // Starts zeroed, so a field that no put() touches has a known value.
    std::array<uint8_t, N> bytes_{};
};

using ReqImage = WireImage<64>;
using RespImage = WireImage<72>;

// Common part of a request built by request(): id 42, marker, RESP, 1024 bytes.
const std::string kReqCommon =
    " req_id=42 vermagic=16061829758125070295 req_ret_type=PROXY_REQ_RET_RESP payload_size=1024 req_type=";

// The byte at 18 is the return type, and 0xff in the byte after it exposes a printer that reads
// too wide: 16 bits would give 0xff02 instead of 2. The payload size sits at 20, off an 8-byte
// boundary, so the struct must be packed to match. Type-specific fields begin at 32.
ReqImage request(uint16_t type) {
    ReqImage img;
    img.put<uint64_t>(0, 0xdee71510d7d7d7d7ULL)
        .put<uint64_t>(8, 42)
        .put<uint16_t>(16, type)
        .put<uint8_t>(18, 2)
        .put<uint8_t>(19, 0xff)
        .put<uint64_t>(20, 1024);
    return img;
}

// Common part of a response built by response(): id 7, marker, RESP, 16 bytes, success.
const std::string kRespCommon =
    " resp_id=7 vermagic=16061829758125070295 resp_ret_type=PROXY_RESP_RET_RESP payload_size=16 "
    "status=ZT_SUCCESS resp_type=";

// Differs from a request after byte 19: a 32-bit status sits at 20, the payload size at 32, and
// the type-specific fields begin at 48. The status is left at zero, which prints as ZT_SUCCESS.
RespImage response(uint16_t type) {
    RespImage img;
    img.put<uint64_t>(0, 0xdee71510d7d7d7d7ULL)
        .put<uint64_t>(8, 7)
        .put<uint16_t>(16, type)
        .put<uint8_t>(18, 2)
        .put<uint8_t>(19, 0xff)
        .put<uint64_t>(32, 16);
    return img;
}

struct ReqCase {
    const char* what;
    // Held by value because put() returns a reference into the temporary made by request(). The
    // copy is taken before that temporary dies at the end of the full expression.
    ReqImage image;
    std::string expected;
};

struct RespCase {
    const char* what;
    RespImage image;
    std::string expected;
};

}  // namespace

// Type and model id are the two fields set. Return type 0 has a name of its own,
// PROXY_REQ_RET_NONE, and is not treated as unknown.
TEST(HeaderPrinter, ZeroedRequestPrintsZerosAndFallbacks) {
    ReqImage img;
    img.put<uint16_t>(16, 62).put<uint32_t>(32, 7);
    const auto req = img.as<proxy_req>();
    EXPECT_EQ(proxy_req_to_string(&req),
              " req_id=0 vermagic=0 req_ret_type=PROXY_REQ_RET_NONE payload_size=0 "
              "req_type=PROXY_REQ_MODEL_REFCNT model_id=7");
}

TEST(HeaderPrinter, RequestTypeFields) {
    // Spelling and blanks differ between types ("ep_id = 1", "epid=1") and have to match exactly.
    // Several rows pin down width and sign: 0x8000000000000000 prints as a positive number, -1
    // stays negative, and a flag byte of 5 prints as 1. The refcount row puts 1 in the upper word
    // at 32, so a 64-bit read would print 4294967303 instead of 7. In the inference row, 0xffff in
    // bytes 29 and 30, ahead of the type area, must not appear.
    const std::vector<ReqCase> cases{
        {"shm register", request(24).put<uint64_t>(32, 4096).put<uint32_t>(40, 128),
         "PROXY_REQ_CLIENT_REGSHM size=4096 offset=128"},
        {"bring up", request(41).put<uint64_t>(32, 0x8000000000000000ULL),
         "PROXY_REQ_EP_BRING_UP ep_id=9223372036854775808"},
        {"busy stats", request(48).put<uint64_t>(32, 6), "PROXY_REQ_EP_BSY_STATS ep_id=6"},
        {"dram stats", request(44).put<uint64_t>(32, 3), "PROXY_REQ_EP_DRAM_STATS epdramstat=3"},
        {"power switch", request(46).put<uint64_t>(32, 2).put<int32_t>(40, -1),
         "PROXY_REQ_EP_POWER_STATE_SWITCH ep_id=2 pow_state=-1"},
        {"model load, flag byte not 0 or 1", request(60).put<uint64_t>(32, 1).put<uint8_t>(40, 5),
         "PROXY_REQ_MODEL_LOAD ep_id=1 en_cache=1"},
        {"model remove", request(61).put<uint64_t>(32, 3).put<uint32_t>(40, 0xdeadbeef),
         "PROXY_REQ_MODEL_REMOVE ep_id=3 model_id=3735928559"},
        {"refcount reads only the low word at 32", request(62).put<uint64_t>(32, 0x0000000100000007ULL),
         "PROXY_REQ_MODEL_REFCNT model_id=7"},
        {"inference", request(100).put<uint16_t>(29, 0xffff).put<uint64_t>(32, 4).put<uint32_t>(40, 77),
         "PROXY_REQ_INFER model_id=77 ep_id=4"},
        {"register read", request(120).put<uint64_t>(32, 1).put<uint64_t>(40, 0x1000),
         "PROXY_REQ_QUARLO_REGREAD ep_id = 1 addr = 4096"},
        {"memory read", request(121).put<uint64_t>(32, 1).put<uint64_t>(40, 0x2000),
         "PROXY_REQ_QUARLO_MEMREAD epid=1 addr=8192"},
        {"register write", request(122).put<uint64_t>(32, 8).put<uint64_t>(40, 256).put<uint32_t>(48, 0xdeadbeef),
         "PROXY_REQ_QUARLO_REGWRITE epid=8 addr=256 value=3735928559"},
        {"memory write", request(123).put<uint64_t>(32, 8).put<uint64_t>(40, 256).put<uint32_t>(48, 9),
         "PROXY_REQ_QUARLO_MEMWRITE epid=8 addr=256 value=9"},
        {"block read",
         request(124).put<uint64_t>(32, 1).put<uint64_t>(40, 4096).put<uint32_t>(48, 512).put<uint8_t>(52, 1),
         "PROXY_REQ_QUARLO_BLKREAD ep_id=1 addr=4096 size=512 perf_mode=1"},
        {"block write", request(125).put<uint64_t>(32, 2).put<uint64_t>(40, 64).put<uint32_t>(48, 16),
         "PROXY_REQ_QUARLO_BLKWRITE ep_id=2 addr=64 size=16 perf_mode=0"},
        {"l1 read",
         request(126)
             .put<uint64_t>(32, 1)
             .put<uint32_t>(40, 16)
             .put<uint32_t>(44, 32)
             .put<int32_t>(48, -3)
             .put<uint32_t>(52, 64),
         "PROXY_REQ_QUARLO_L1_READ ep_id=1 l1_addr=16 l2_addr=32 dlp_num=-3 size=64"},
        {"echo", request(150).put<uint64_t>(32, 0x1122334455667788ULL),
         "PROXY_REQ_UTILS_ECHO msg=1234605616436508552"},
        // Types without their own fields print the common part only, whatever the type area holds.
        {"endpoint list", request(40).put<uint64_t>(32, 1), "PROXY_REQ_EP_LIST"},
        {"file-path model load has no name", request(65).put<uint64_t>(32, 1), "PROXY_REQ_UNKNOWN_L"},
        {"unknown code", request(999).put<uint64_t>(32, 1).put<uint32_t>(40, 2), "PROXY_REQ_UNKNOWN_L"},
    };
    for (const ReqCase& c : cases) {
        const auto req = c.image.as<proxy_req>();
        // The label in c.what identifies the failing row, since all rows share one test.
        EXPECT_EQ(proxy_req_to_string(&req), kReqCommon + c.expected) << c.what;
    }
}

TEST(HeaderPrinter, RequestCommonPartNamesUnknownReturnType) {
    // The second put at 18 replaces the value 2 that request() stored there, so it has to come
    // after that call.
    const auto req = request(41).put<uint8_t>(18, 7).put<uint64_t>(32, 1).as<proxy_req>();
    EXPECT_EQ(proxy_req_to_string(&req),
              " req_id=42 vermagic=16061829758125070295 req_ret_type=PROXY_REQ_RET_UNKNOWN_L payload_size=1024 "
              "req_type=PROXY_REQ_EP_BRING_UP ep_id=1");
}

TEST(HeaderPrinter, ResponseTypeFields) {
    // The type area starts at 48. Floats print with six significant digits and switch to exponents
    // for very large or small values: 2/3 becomes 0.666667, 1234567 becomes 1.23457e+06 and 1e-7
    // becomes 1e-07. A count of 65535 checks that the 16-bit field is unsigned. A type without
    // response fields ignores whatever its area holds.
    const std::vector<RespCase> cases{
        // These two follow the code's name without a blank.
        {"shm register", response(24).put<uint32_t>(48, 127), "PROXY_REQ_CLIENT_REGSHMbuf_id=127"},
        {"endpoint list", response(40).put<uint16_t>(48, 3), "PROXY_REQ_EP_LISTeplst_count=3"},
        {"stats", response(43).put<uint16_t>(48, 2), "PROXY_REQ_EP_STATS ep_count=2"},
        {"dram stats", response(44).put<uint16_t>(48, 65535), "PROXY_REQ_EP_DRAM_STATS ep_count=65535"},
        {"busy stats", response(48).put<uint16_t>(48, 1), "PROXY_REQ_EP_BSY_STATS ep_count=1"},
        {"model load", response(60).put<uint64_t>(48, 0).put<uint32_t>(56, 123456),
         "PROXY_REQ_MODEL_LOAD ep_id=0 model_id_t=123456"},
        {"inference", response(100).put<uint64_t>(48, 2).put<uint64_t>(56, 77).put<float>(64, 2.0F / 3.0F),
         "PROXY_REQ_INFER ep_id=2 inference request id=77 expected_wait_time=0.666667"},
        {"register read", response(120).put<uint32_t>(48, 9).put<float>(52, 0.25F),
         "PROXY_REQ_QUARLO_REGREAD value=9 time_in_ms=0.25"},
        {"memory read", response(121).put<uint32_t>(48, 9).put<float>(52, 0.25F),
         "PROXY_REQ_QUARLO_MEMREAD value = 9 time_in_ms = 0.25"},
        {"register write", response(122).put<float>(48, 12.5F), "PROXY_REQ_QUARLO_REGWRITE time_in_ms = 12.5"},
        {"memory write", response(123).put<float>(48, 12.5F), "PROXY_REQ_QUARLO_MEMWRITE time_in_ms=12.5"},
        {"block read", response(124).put<float>(48, 1e-7F), "PROXY_REQ_QUARLO_BLKREAD time_in_ms=1e-07"},
        {"l1 write", response(127).put<float>(48, 1234567.0F), "PROXY_REQ_QUARLO_L1_WRITE time_in_ms=1.23457e+06"},
        {"echo", response(150).put<uint64_t>(48, 0x1122334455667788ULL),
         "PROXY_REQ_UTILS_ECHO msg=1234605616436508552"},
        {"no type fields", response(47).put<uint32_t>(56, 4), "PROXY_REQ_EP_STATUS"},
        {"unknown code", response(999).put<uint64_t>(48, 5), "PROXY_REQ_UNKNOWN_L"},
    };
    for (const RespCase& c : cases) {
        const auto resp = c.image.as<proxy_resp>();
        EXPECT_EQ(proxy_resp_to_string(&resp), kRespCommon + c.expected) << c.what;
    }
}

TEST(HeaderPrinter, ResponseCommonPartNamesStatusAndReturnType) {
    // The common part varies here, so each row spells out the full text and the loop adds no
    // prefix. Status 523 has a name, while 569 falls back to the unknown text. In the zeroed row,
    // return type 0 prints as ACK, unlike the NONE of a request, and type 0 has no name.
    const std::vector<RespCase> cases{
        {"partial success", response(61).put<uint32_t>(20, 523),
         " resp_id=7 vermagic=16061829758125070295 resp_ret_type=PROXY_RESP_RET_RESP payload_size=16 "
         "status=ZT_PARTIAL_SUCCESS resp_type=PROXY_REQ_MODEL_REMOVE"},
        {"unnamed status, unknown return type", response(61).put<uint8_t>(18, 9).put<uint32_t>(20, 569),
         " resp_id=7 vermagic=16061829758125070295 resp_ret_type=PROXY_RESP_RET_UNKNOWN_L payload_size=16 "
         "status=ZT_STATUS_CODE_UNKNOWN_L resp_type=PROXY_REQ_MODEL_REMOVE"},
        {"zeroed", RespImage{},
         " resp_id=0 vermagic=0 resp_ret_type=PROXY_RESP_RET_ACK payload_size=0 status=ZT_SUCCESS "
         "resp_type=PROXY_REQ_UNKNOWN_L"},
    };
    for (const RespCase& c : cases) {
        const auto resp = c.image.as<proxy_resp>();
        EXPECT_EQ(proxy_resp_to_string(&resp), c.expected) << c.what;
    }
}

// A null pointer is a valid argument and must not be dereferenced.
TEST(HeaderPrinter, NullHeaderGivesEmptyText) {
    EXPECT_EQ(proxy_req_to_string(nullptr), "");
    EXPECT_EQ(proxy_resp_to_string(nullptr), "");
}

TEST(HeaderPrinter, TimestampIsLocalTimeOfTheCurrentSecond) {
    // Repeats the expected format independently of the helper. strftime returns the length without
    // the terminator, and 32 bytes are ample for the 19 characters plus that terminator.
    auto format = [](std::time_t t) {
        std::tm local{};
        localtime_r(&t, &local);
        char text[32];
        const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
        return std::string(text, n);
    };
    // The same clock as the stamp: time() reads a coarser one that lags.
    auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    // The stamp has to be taken between the two clock reads, because the second may change during
    // the call and either value is then correct.
    const std::time_t before = now();
    const std::string stamp = get_timestamp();
    const std::time_t after = now();

    // Four digits for the year, five fields of two digits and five separators: 4 + 10 + 5 = 19.
    EXPECT_EQ(stamp.size(), 19U);
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})"))) << stamp;
    // Any second between the two clock reads will do.
    bool matched = false;
    // Usually runs once, or twice when a second boundary is crossed. If the clock were set back
    // between the reads, the loop would not run and the test would fail.
    for (std::time_t t = before; t <= after; ++t) {
        matched = matched || stamp == format(t);
    }
    EXPECT_TRUE(matched) << stamp << " not within [" << format(before) << ", " << format(after) << "]";
}
