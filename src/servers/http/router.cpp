/*
 * Keeps the route table and answers requests from it. Registration splits each pattern into
 * literal, parameter and rest segments, and lookup tries routes in registration order, with HEAD
 * looked up as GET. refuse_head runs the head steps of the middleware, then judges the route, an
 * upload and the body's media type before any body is read. dispatch walks the around steps of the
 * middleware down to route_request, which runs the matched route or the fallback, or answers 405
 * or 404. run validates the body before the handler and turns what the handler throws into a 422,
 * the error's own status, or a failure in the route's error style.
 */
#include "servers/http/router.h"

#include <stdexcept>
#include <string_view>

#include "core/schema.h"
#include "core/validation_error.h"
#include "core/wendral_exception.h"
#include "infra/json.h"
#include "infra/log.h"
#include "infra/text.h"

namespace wendral::http {

namespace {

// multipart/form-data, parameters aside (multipart.h has the full reader).
bool is_multipart_form_type(std::string_view content_type) {
  // Without a ';' the find gives npos and the whole value is kept, so "Multipart/Form-Data;
  // boundary=x" and "multipart/form-data" both give "multipart/form-data".
  std::string value = lower(trim_blanks(content_type.substr(0, content_type.find(';'))));
  return value == "multipart/form-data";
}

// Always returns at least one part, and a leading or trailing slash gives an empty one: "/a/b"
// gives "", "a", "b" and "/a/" gives "", "a", "".
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The record layer's message for a required field that the value lacks.
constexpr std::string_view kFieldRequired = "field required";

bool is_missing_member(const ValidationError& e) {
  // A location of one entry is a top-level member: only those count as missing members, never a
  // field nested deeper.
  return e.location().size() == 1 && e.message() == kFieldRequired;
}

// The record layer's refusal, in the 422 form that names the field.
RequestValidationError request_error(const ValidationError& e) {
  std::vector<Json> loc{Json("body")};
  for (const std::string& part : e.location()) {
    // Digit-only parts become array indices, and the under-10 length keeps std::stoi within int
    // range. For example the location items, 3, name becomes body, "items", 3, "name".
    bool index = !part.empty() && part.find_first_not_of("0123456789") == std::string::npos &&
                 part.size() < 10;
    loc.push_back(index ? Json(std::stoi(part)) : Json(part));
  }
  return RequestValidationError(std::move(loc), e.message());
}

// The body the route's record sees: what was sent, or an object without members where the route
// counts the body as lacking them.
const Json& body_for_record(const std::string& method, const RouteOptions& options,
                            const Request& request) {
  static const Json kNoMembers = Json::object();
  const Json& body = request.json();
  if (!options.missing_member_is_server_error) return body;
  // A GET without a body lacks every member, so the record reports a required one as missing and
  // not the empty body as invalid JSON.
  if (method == "GET" && request.body.empty()) return kNoMembers;
  if (options.non_object_body_lacks_members && !body.is_object()) return kNoMembers;
  return body;
}

Json validate_body(const std::string& method, const RouteOptions& options, const Request& request) {
  try {
    return options.body(body_for_record(method, options, request));
  } catch (const ValidationError& e) {
    // The runtime_error reaches run's std::exception handler, so the route answers in its own
    // error style and not with 422.
    if (options.missing_member_is_server_error && is_missing_member(e)) {
      throw std::runtime_error("missing request member '" + e.location().front() + "'");
    }
    throw request_error(e);
  }
}

}  // namespace

Validator record_validator(std::shared_ptr<const RecordSchema> record, UnknownMembers unknown) {
  if (unknown == UnknownMembers::drop) {
    // drop: the handler sees the record's output alone.
    return [record = std::move(record)](const Json& body) { return record->validate(body); };
  }
  return [record = std::move(record)](const Json& body) {
    Json out = record->validate(body);
    // keep: each member that the validated output lacks is copied from the body, so declared
    // fields keep their validated values.
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (!out.contains(it.key())) out[it.key()] = it.value();
    }
    return out;
  };
}

Json sent_body(const Request& request) {
  // A request with no validated record still holds its raw parse. Once run has validated, that
  // parse is gone, so the body is parsed again from its text and an empty body counts as an empty
  // object.
  if (!request.validated) return request.json();
  if (request.body.empty()) return Json::object();
  auto parsed = try_parse_json(request.body);
  if (!parsed) throw RequestValidationError({Json("body")}, "JSON decode error", "json_invalid");
  return std::move(*parsed);
}

// For "/api/files/{filename:path}" this gives the literals "", "api" and "files", then the rest
// parameter "filename". The first segment is always the empty literal before the leading slash.
std::vector<Router::Segment> Router::parse_pattern(const std::string& pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must start with '/': " + pattern);
  }
  std::vector<Segment> segments;
  auto parts = split_path(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    Segment segment;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string name = part.substr(1, part.size() - 2);
      segment.param = true;
      if (auto colon = name.find(':'); colon != std::string::npos) {
        std::string kind = name.substr(colon + 1);
        name = name.substr(0, colon);
        // A ":path" kind is allowed only on the last segment, and any other kind is refused at
        // registration.
        if (kind != "path" || i + 1 != parts.size()) {
          throw std::invalid_argument("only a last {name:path} segment is supported: " + pattern);
        }
        segment.rest = true;
      }
      segment.text = name;
    } else {
      segment.text = part;
    }
    segments.push_back(std::move(segment));
  }
  return segments;
}

// For example "/api/7" against "/api/{id}" matches the literals "" and "api", then sets id to "7".
bool Router::match(const Route& route, const std::string& path,
                   std::map<std::string, std::string>& params) {
  params.clear();
  std::size_t pos = 0;  // start of the current segment in `path`
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const Segment& segment = route.segments[i];
    if (pos > path.size()) return false;
    if (segment.rest) {
      // The rest takes everything from pos onward, slashes included, and may be empty: "/files/"
      // matches "/files/{p:path}" with p empty.
      params[segment.text] = path.substr(pos);
      return true;
    }
    std::size_t slash = path.find('/', pos);
    std::size_t end = slash == std::string::npos ? path.size() : slash;
    std::string_view part(path.data() + pos, end - pos);
    bool last = i + 1 == route.segments.size();
    // The path must have exactly as many segments as the route: a segment before the last needs a
    // following slash and the last may not have one, so "/api/7/" does not match "/api/{id}".
    if (last != (slash == std::string::npos)) return false;
    if (segment.param) {
      // An empty segment, as in "/api//x", never fills a parameter.
      if (part.empty()) return false;
      params[segment.text] = std::string(part);
    } else if (part != segment.text) {
      return false;
    }
    pos = end + 1;
  }
  return true;
}

Router& Router::route(std::initializer_list<const char*> methods, const std::string& pattern,
                      Handler handler, RouteOptions options) {
  auto segments = parse_pattern(pattern);
  for (const char* method : methods) {
    routes_.push_back(Route{method, pattern, segments, handler, options});
  }
  return *this;
}

Router& Router::get(const std::string& pattern, Handler handler, RouteOptions options) {
  return route({"GET"}, pattern, std::move(handler), std::move(options));
}
Router& Router::post(const std::string& pattern, Handler handler, RouteOptions options) {
  return route({"POST"}, pattern, std::move(handler), std::move(options));
}
Router& Router::put(const std::string& pattern, Handler handler, RouteOptions options) {
  return route({"PUT"}, pattern, std::move(handler), std::move(options));
}
Router& Router::del(const std::string& pattern, Handler handler, RouteOptions options) {
  return route({"DELETE"}, pattern, std::move(handler), std::move(options));
}

void Router::set_fallback(Handler handler) {
  fallback_ = std::move(handler);
}

bool Router::has_route_for(const std::string& path) const {
  std::map<std::string, std::string> params;
  for (const Route& route : routes_) {
    if (match(route, path, params)) return true;
  }
  return false;
}

Router& Router::use(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  return *this;
}

const Router::Route* Router::find_route(const std::string& method, const std::string& path,
                                        std::map<std::string, std::string>& params,
                                        bool& other_method) const {
  const std::string wanted = method == "HEAD" ? "GET" : method;
  other_method = false;
  for (const Route& route : routes_) {
    if (!match(route, path, params)) continue;
    // A path match with another method is remembered and the search goes on, so a later route of
    // the right method still wins. The caller answers 405 only when none does.
    if (route.method != wanted) {
      other_method = true;
      continue;
    }
    return &route;
  }
  return nullptr;
}

std::optional<HeadRefusal> Router::refuse_head(Request& head, HeadInfo& info) const {
  try {
    for (const Middleware& entry : middleware_) {
      if (!entry.head) continue;
      // Head steps may rewrite the path, so the route is looked up only after all of them ran.
      if (auto refusal = entry.head(head, info)) return refusal;
    }
    const std::string method = head.method == "HEAD" ? "GET" : head.method;
    std::map<std::string, std::string> params;
    bool other_method = false;
    const Route* found = find_route(head.method, head.path, params, other_method);
    auto type = head.header("Content-Type");
    bool upload = type && is_multipart_form_type(*type);
    if (!found) {
      // A request without a body is let through, because dispatch answers its 404, 405 or fallback
      // in full. A GET with a non-upload body also goes on to the fallback. Any other unrouted
      // body is refused so that it is never read.
      if (!info.has_body || (fallback_ && method == "GET" && !upload)) return std::nullopt;
      if (other_method) return HeadRefusal{405, "Method Not Allowed"};
      return HeadRefusal{404, "Not Found"};
    }
    // A route with a body validator is never marked immediate.
    info.immediate = found->options.immediate && !found->options.body;
    if (upload && !found->options.accepts_uploads) {
      return HeadRefusal{415, head.method + " " + head.path + " does not take multipart uploads"};
    }
    // A missing or blank Content-Type passes; only a named type that is not JSON is refused.
    if (info.has_body && found->options.body && type && !trim_blanks(*type).empty() &&
        !is_json_media_type(*type)) {
      return HeadRefusal{422, RequestValidationError({Json("body")},
                                                     "Content-Type '" + *type +
                                                         "' is not JSON: send the body as "
                                                         "application/json",
                                                     "content_type")
                                  .detail()};
    }
  } catch (const std::exception& e) {
    log_error(std::string("the head check of ") + head.method + " " + head.path +
              " failed: " + e.what());
    // A failing head step or lookup becomes a 500 refusal.
    return HeadRefusal{500, "Internal Server Error"};
  }
  return std::nullopt;
}

void Router::dispatch(Request& request, Response& response) const {
  dispatch_from(0, request, response);
}

void Router::dispatch_from(std::size_t index, Request& request, Response& response) const {
  while (index < middleware_.size() && !middleware_[index].around) ++index;
  if (index == middleware_.size()) {
    route_request(request, response);
    return;
  }
  try {
    middleware_[index].around(request, response,
                              [&] { dispatch_from(index + 1, request, response); });
  } catch (...) {
    // The response is replaced whole, so nothing the failing middleware or handler had set is
    // mixed into the 500.
    response = Response{};
    response.detail(500, "Internal Server Error");
  }
}

void Router::route_request(Request& request, Response& response) const {
  const std::string method = request.method == "HEAD" ? "GET" : request.method;
  std::map<std::string, std::string> params;
  bool other_method = false;
  if (const Route* found = find_route(request.method, request.path, params, other_method)) {
    request.path_params = std::move(params);
    run(*found, request, response);
    return;
  }
  if (fallback_ && method == "GET") {
    RouteOptions none;
    // The fallback runs with default options: no body validation and the detail error style.
    Route fallback{method, "", {}, fallback_, none};
    run(fallback, request, response);
    return;
  }
  if (other_method) {
    response.detail(405, "Method Not Allowed");
    return;
  }
  response.detail(404, "Not Found");
}

void Router::run(const Route& route, Request& request, Response& response) const {
  auto fail = [&](const std::string& message, std::optional<std::string> detail) {
    if (route.options.errors == ErrorStyle::failure) {
      response.failure(message, std::move(detail));
    } else {
      response.detail(500, message);
    }
  };
  try {
    if (route.options.body) {
      // Validation happens before the handler; a refused body never reaches it.
      request.validated = validate_body(route.method, route.options, request);
      // The handler reads the validated record: the raw parse, as large again, can go.
      request.parsed_json_.reset();
    }
    route.handler(request, response);
  } catch (const RequestValidationError& e) {
    // A RequestValidationError thrown by the validator or by the handler answers 422 with its
    // field detail.
    response.detail(422, e.detail());
  } catch (const HttpError& e) {
    response.detail(e.status(), e.detail());
  } catch (const WendralException& e) {
    log_error(std::string("request ") + request.method + " " + request.path +
              " failed: " + e.what());
    // A WendralException passes its traceback as the failure's detail; other exceptions send none.
    fail(e.what(), e.traceback());
  } catch (const std::exception& e) {
    log_error(std::string("request ") + request.method + " " + request.path +
              " failed: " + e.what());
    fail(e.what(), std::nullopt);
  } catch (...) {
    log_error(std::string("request ") + request.method + " " + request.path + " failed");
    fail("Internal Server Error", std::nullopt);
  }
}

}  // namespace wendral::http
