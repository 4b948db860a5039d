#pragma once
// Payloads list the bytes of a request or response as pieces without copying
// them; the transceiver writes the pieces to the socket or reads into them.
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace tvx::wox::client_lib::transporter {

// One piece. A byte piece has offset 0; a descriptor piece's address points
// to a NUL-terminated decimal text holding the descriptor number, and offset
// and size describe the data inside the file that descriptor names.
struct payload_buffer {
  uint64_t address = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

using PayloadBuffers = std::vector<std::shared_ptr<payload_buffer>>;
// Pieces by value; most requests and answers have one or two, kept inline.
using PieceList = boost::container::small_vector<payload_buffer, 2>;

class IZelPayload {
 public:
  virtual ~IZelPayload() = default;
  virtual int32_t init() = 0;
  virtual int32_t run() = 0;
  virtual int32_t exit() = 0;
  // A new list on every call, pieces in order.
  virtual std::shared_ptr<PayloadBuffers> get_buffer_from_payload() = 0;
  // The same pieces into `out` (cleared first), for a caller that lists
  // them for every request: a payload that can, does it without a new list.
  // The caller keeps what it answers for as long as it uses the pieces (a
  // payload may watch its listings to learn when the bytes are let go).
  virtual std::shared_ptr<const void> list_pieces(PieceList& out) {
    out.clear();
    auto pieces = get_buffer_from_payload();
    if (pieces)
      for (const auto& piece : *pieces) out.push_back(*piece);
    return pieces;
  }
};

}  // namespace tvx::wox::client_lib::transporter
