#pragma once
// One queued send: the header, its payload and the pieces checked when it was
// queued (so the loop thread does not list them again).
#include <unistd.h>

#include <memory>
#include <vector>

#include "payload/IZelPayload.hpp"
#include "protocol/proxy_proto.hpp"

namespace tvx::wox::client_lib::transporter {

// The request's own copies of the descriptors it passes, made when it is
// queued: the caller may close its numbers (zt_infer_free closes the inputs')
// before the loop thread writes the frame, and a number reused by then would
// pass another file. Closed when the record goes, written or not.
struct OwnedDescriptors {
  std::vector<int> fds;
  OwnedDescriptors() = default;
  OwnedDescriptors(const OwnedDescriptors&) = delete;
  OwnedDescriptors& operator=(const OwnedDescriptors&) = delete;
  ~OwnedDescriptors() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  size_t size() const { return fds.size(); }
  int operator[](size_t i) const { return fds[i]; }
};

struct UVRequest {
  std::shared_ptr<proxy_req> header;
  std::shared_ptr<IZelPayload> payload;  // empty when the request carries nothing after the header
  PieceList pieces;
  std::shared_ptr<const void> listing;  // kept while the pieces are written (see list_pieces)
  OwnedDescriptors descriptors;  // copies of those the descriptor pieces' texts name
};

}  // namespace tvx::wox::client_lib::transporter
