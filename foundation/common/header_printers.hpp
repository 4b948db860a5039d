#pragma once

// One-line dumps of proxy protocol headers, and a local time stamp that can
// stand in a file name. Stateless; safe to call from any thread.

#include <string>

#include "protocol/proxy_proto.hpp"

// " label=value" pairs: the common fields, then the fields of the request
// type. Codes without a name print their fallback names. A null header
// gives an empty text.
std::string proxy_req_to_string(const proxy_req* req);
std::string proxy_resp_to_string(const proxy_resp* resp);

// Local time of the current second as "%Y-%m-%d_%H-%M-%S" (19 characters).
std::string get_timestamp();
