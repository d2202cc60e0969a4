// The service's router: endpoint groups register routes on it at start; after start it is only
// read, so dispatching from many server threads at once needs no lock.
// A pattern is a path whose segments may be parameters: "{id}" matches one segment, and a last
// segment "{name:path}" matches the rest of the path, slashes included
// ("/api/files/{filename:path}"). Routes are tried in registration order. A route may declare its
// request record, validated before the handler: a body that is not JSON, or that the record
// refuses, is answered with 422 naming the failing field, and the handler never runs. Endpoint
// files declare their records at the top, beside the route table that names them.
// In front of the routes runs a short middleware list (middleware.h): each entry may refuse a
// request on its head alone, before the server reads its body, and may wrap the handling of the
// requests it lets through (tracing, the request id). The route itself is also decided at the
// head: an unknown path or method, a non-JSON body for a route that declares a JSON record, and
// an upload to a route that takes none are refused before their body is read.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "servers/http/request.h"
#include "servers/http/response.h"

namespace wendral {
struct RecordSchema;  // core/schema.h, kept out of this widely included header
}

namespace wendral::http {

using Handler = std::function<void(const Request&, Response&)>;

// Takes the parsed body and returns the validated record (defaults filled, unknown members
// dropped). Refuses with RequestValidationError or the record layer's ValidationError, both
// answered 422 with the field; any other exception is a server error.
using Validator = std::function<Json(const Json&)>;

// What becomes of the members of a body that its record does not declare.
enum class UnknownMembers {
  drop,  // the handler sees the declared fields only
  keep,  // kept after the declared fields, in the order sent (documents the editor owns)
};

// The validator of a request record declared with the record layer:
//   router.post("/api/workflow/get_flow", get_flow, {.body = record_validator(kGetFlowRequest)});
// The handler reads the validated record (defaults filled) as `request.json()`.
Validator record_validator(std::shared_ptr<const RecordSchema> record,
                           UnknownMembers unknown = UnknownMembers::drop);

// The body as the client sent it, undeclared members included, even after validation (a release
// folder is named by the hash of the whole request). Throws RequestValidationError when it is not
// JSON.
Json sent_body(const Request& request);

// How failures that a handler does not answer itself reach the client.
enum class ErrorStyle {
  detail,   // status 500 {"detail": error text}
  failure,  // status 200 {"success": false, "message": error text, "message_detail": ...}
};

struct RouteOptions {
  Validator body;  // validates a JSON body before the handler when set
  // The route takes multipart/form-data uploads (streamed to temporary files by the server);
  // other routes refuse them with 415 at the headers.
  bool accepts_uploads = false;
  ErrorStyle errors = ErrorStyle::detail;
  // Some endpoints answer a member that the record requires and the body lacks as a failure of
  // the endpoint, not of the request: in the route's error style ("missing request member
  // '<name>'", status 500 in the detail style) rather than 422. A GET without a body lacks every
  // member.
  bool missing_member_is_server_error = false;
  // With the option above: a JSON body that is not an object lacks every member too, where
  // otherwise it is refused with 422.
  bool non_object_body_lacks_members = false;
  // The handler computes a small answer from memory alone (no disk, lock wait or network) and
  // returns at once: the server answers such a request, when it has no body, on the thread that
  // read it instead of handing it to a worker.
  bool immediate = false;
};

// A refusal decided on a request's head: the status and the {"detail": ...} value.
struct HeadRefusal {
  int status = 400;
  Json detail;
};

// What the server knows of a request at its head besides the request itself, and what the
// middleware decides there for the server (how much body it reads).
struct HeadInfo {
  bool has_body = false;                      // a Content-Length above 0, or chunked
  std::optional<std::size_t> content_length;  // when the body is framed by Content-Length
  bool loopback_listener = true;              // the listener's own address is a loopback one
  const std::vector<std::string>* local_names = nullptr;  // the machine's names (open listener)
  // The most body bytes the server reads for this request, and the detail of the 413 beyond it.
  // The server starts from its own ceiling; middleware may only lower it.
  std::size_t max_body_bytes = 0;
  std::string too_large_detail;
  bool immediate = false;  // set by the router: the route is RouteOptions::immediate
};

// One middleware: `head` sees a request once its head is read (no body yet, no path parameters)
// and may rewrite it (the routed path, the client address), set what the server reads of its
// body, or refuse it; `around` wraps the handling of an admitted request and calls `next`.
struct Middleware {
  std::string name;
  std::function<std::optional<HeadRefusal>(Request& head, HeadInfo& info)> head;
  std::function<void(Request&, Response&, const std::function<void()>& next)> around;
};

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  Router& get(const std::string& pattern, Handler handler, RouteOptions options = {});
  Router& post(const std::string& pattern, Handler handler, RouteOptions options = {});
  Router& put(const std::string& pattern, Handler handler, RouteOptions options = {});
  Router& del(const std::string& pattern, Handler handler, RouteOptions options = {});
  // One handler for several methods ("GET", "POST", ...).
  Router& route(std::initializer_list<const char*> methods, const std::string& pattern,
                Handler handler, RouteOptions options = {});

  // Answers GET and HEAD requests that no route takes (the static web build). Without one,
  // those get 404 {"detail": "Not Found"}.
  void set_fallback(Handler handler);

  // Appends a middleware; the first added is the outermost.
  Router& use(Middleware middleware);

  // Runs the middleware's head steps in order (they may rewrite `head` and `info`), then refuses
  // the request on its head alone when a step does, or for its route (404/405 for a request with
  // a body), or its media type (422 for a non-JSON body to a route with a JSON record, 415 for an
  // upload to a route that takes none). Never throws.
  std::optional<HeadRefusal> refuse_head(Request& head, HeadInfo& info) const;

  // Runs the middleware around the routing of the request and fills the response; never throws.
  // Unknown path: the fallback or 404
  // {"detail": "Not Found"}; known path with another method: 405 {"detail": "Method Not Allowed"}.
  // HEAD is routed like GET.
  void dispatch(Request& request, Response& response) const;

  // True when some route (of any method) matches the path.
  bool has_route_for(const std::string& path) const;

 private:
  struct Segment {
    std::string text;  // literal text, or the parameter's name
    bool param = false;
    bool rest = false;  // "{name:path}": the rest of the path
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;
    RouteOptions options;
  };

  static std::vector<Segment> parse_pattern(const std::string& pattern);
  static bool match(const Route& route, const std::string& path,
                    std::map<std::string, std::string>& params);
  void run(const Route& route, Request& request, Response& response) const;
  void route_request(Request& request, Response& response) const;
  void dispatch_from(std::size_t middleware, Request& request, Response& response) const;
  const Route* find_route(const std::string& method, const std::string& path,
                          std::map<std::string, std::string>& params, bool& other_method) const;

  std::vector<Route> routes_;
  Handler fallback_;
  std::vector<Middleware> middleware_;
};

}  // namespace wendral::http
