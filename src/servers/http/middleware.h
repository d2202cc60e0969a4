// The studio's middleware list, outermost first (router.h):
//   1. the source check: on the head, requests from other sites, other local ports and
//      rebinding pages are refused with 403 (source_check.h);
//   2. tracing: a server span around every admitted request, child of the W3C trace context the
//      request carries; its status code is recorded on the span;
//   3. the request id: the response header "request-id", the span's trace id.
// URL decoding with the double-slash rewrite, the forwarded client address and the body caps
// are read by the server itself (server.h), since they decide how the request is read.
#pragma once

#include "servers/http/router.h"

namespace wendral::http {

void install_standard_middleware(Router& router);

}  // namespace wendral::http
