#pragma once
// One queued send: the header, its payload and the pieces checked when it was
// queued (so the loop thread does not list them again).
#include <memory>
#include <vector>

#include "payload/IZelPayload.hpp"
#include "protocol/proxy_proto.hpp"

namespace tvx::wox::client_lib::transporter {

struct UVRequest {
  std::shared_ptr<proxy_req> header;
  std::shared_ptr<IZelPayload> payload;  // empty when the request carries nothing after the header
  PieceList pieces;
  std::shared_ptr<const void> listing;  // kept while the pieces are written (see list_pieces)
  std::vector<int> descriptors;  // parsed from the descriptor pieces' texts
};

}  // namespace tvx::wox::client_lib::transporter
