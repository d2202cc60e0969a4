// The studio's middleware list, outermost first (router.h). The server itself only frames
// requests and responses; what the studio makes of a request is decided here.
//   1. the target: the path is percent-decoded and "//" rewritten to "/" before routing, and
//      the query is split into its decoded parameters;
//   2. the forwarded client: the first address of X-Forwarded-For, when sent, stands for the
//      peer (the studio trusts every peer's forwarding header);
//   3. the source check: requests from other sites, other local ports and rebinding pages are
//      refused with 403 (source_check.h);
//   4. the body cap: uploads keep the server's ceiling, every other body (read whole into memory
//      and parsed as JSON) is capped by the setting WENDRAL_MAX_JSON_BODY_MB, read per request;
//   5. tracing: a server span around every admitted request, child of the W3C trace context the
//      request carries; its status code is recorded on the span;
//   6. the request id: the response header "request-id", the span's trace id.
// Steps 1 to 4 run on the request's head, before the server reads any body byte.
#pragma once

#include <string>

#include "servers/http/router.h"

namespace wendral::http {

void install_standard_middleware(Router& router);

// "//" becomes "/" in one left-to-right pass ("///" becomes "//", as the editor's old server did).
std::string remove_double_slashes(const std::string& path);

}  // namespace wendral::http
