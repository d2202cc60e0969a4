// The request pipeline on a real listener: routing, middleware, error styles, validation and
// event streams, exercised with httplib's client over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <thread>

#include "core/schema.h"
#include "core/validation_error.h"
#include "servers/http/middleware.h"
#include "servers/http/router.h"
#include "servers/http/server.h"

namespace wendral::http {
namespace {

using namespace std::chrono_literals;

// A request id must be exactly 32 lowercase hex digits, the trace id form; fresh ids are checked
// against this pattern.
const std::regex kTraceId("^[0-9a-f]{32}$");

// Each test adds its routes to router_ and then calls start(); the server runs in the background
// on the port it reports.
class HttpTest : public ::testing::Test {
 protected:
  // Installing the middleware in the constructor puts it in place before any test adds a route or
  // starts the server.
  HttpTest() { install_standard_middleware(router_); }
  // port_ stays 0 until this runs, so client() and raw_exchange are only usable after start().
  void start() { port_ = server_.start_in_background(); }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    // The 10 s read timeout bounds the stream tests, whose responses stay open for seconds.
    c.set_read_timeout(10s);
    return c;
  }

  Router router_;
  // server_ is declared after router_, and members are initialised in declaration order, so the
  // router exists before the server takes it.
  Server server_{router_};
  int port_ = 0;
};

// Sends raw bytes and returns everything the server answers until it closes or `wait` passes.
std::string raw_exchange(int port, const std::string& request, std::chrono::milliseconds wait) {
  // A plain socket sends the request bytes exactly as given, with no headers added by a client
  // library.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::send(fd, request.data(), request.size(), 0);
  // The wait is split into seconds and microseconds: 3000 ms gives {3, 0}, and 1500 ms gives {1,
  // 500000}.
  timeval tv{static_cast<time_t>(wait.count() / 1000),
             static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string out;
  char buf[4096];
  while (true) {
    // recv returns 0 when the server closes and -1 when the receive timeout passes; either ends
    // the loop.
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Reading stops once the header block is complete, so any body may be partial; callers here
    // only look at the status line.
    if (out.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  return out;
}

// One left-to-right pass turns each "//" pair into "/" without rescanning its own output. For
// "///" the first pair becomes "/" and the lone third slash stays, giving "//". For "////" both
// pairs collapse, also giving "//".
TEST(RemoveDoubleSlashes, OnePassLeftToRight) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"//api//list", "/api/list"}, {"///", "//"}, {"////", "//"}, {"/a/b", "/a/b"},
      {"/a///b", "/a//b"},          {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_double_slashes(c.in), c.out) << c.in;
}

// NaN and infinity have no JSON literal, so the expected body holds null in their places and the
// answer stays parseable JSON.
TEST_F(HttpTest, AnswersAreStrictJsonEvenForNonFiniteNumbers) {
  router_.get("/api/numbers", [](const Request&, Response& res) {
    res.json(Json::array({std::nan(""), std::numeric_limits<double>::infinity(), 1.5}));
  });
  start();
  auto res = client().Get("/api/numbers");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "[null,null,1.5]");
}

// The handler echoes req.path, so a 200 with "/api/list" shows the rewrite happens before matching
// and the handler sees the rewritten path.
TEST_F(HttpTest, DoubleSlashesAreRewrittenBeforeRouting) {
  router_.post("/api/list", [](const Request& req, Response& res) { res.json(req.path); });
  start();
  auto res = client().Post("//api//list", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "\"/api/list\"");
}

// A valid traceparent is version-traceid-spanid-flags; its trace id becomes both the request-id
// header and the trace context inside the handler.
TEST_F(HttpTest, RequestIdComesFromAValidTraceparentOrIsFresh) {
  std::string seen_in_handler;
  router_.get("/x", [&](const Request& req, Response& res) {
    // Read while the handler runs, so it shows the trace context is already set by then.
    seen_in_handler = current_trace_context().trace_id_hex();
    res.json(req.request_id);
  });
  start();
  auto c = client();

  // Leading zeros survive: the id is sent back exactly as it came.
  const std::string kept = "0000000000000000000000000000abcd";
  auto res = c.Get("/x", {{"traceparent", "00-" + kept + "-00f067aa0ba902b7-01"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("request-id"), kept);
  EXPECT_EQ(seen_in_handler, kept);

  // Each malformed header must be ignored: the answer gets a well-formed id that differs from any
  // id inside the header.
  const std::string ids[] = {"4bf92f3577b34da6a3ce929d0e0e4736"};
  struct Case {
    const char* why;
    std::string header;
  } invalid[] = {
      {"no header", ""},
      {"upper-case hex", "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01"},
      {"version ff", "ff-" + ids[0] + "-00f067aa0ba902b7-01"},
      {"zero trace id", "00-00000000000000000000000000000000-00f067aa0ba902b7-01"},
      {"zero span id", "00-" + ids[0] + "-0000000000000000-01"},
      {"short trace id", "00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01"},
      {"version 00 with extra field", "00-" + ids[0] + "-00f067aa0ba902b7-01-xyz"},
      {"garbage", "hello"},
  };
  // The set only grows on distinct ids, so eight entries after eight requests means no id was
  // reused.
  std::set<std::string> fresh;
  for (const auto& c2 : invalid) {
    httplib::Headers headers;
    // The "no header" case omits traceparent entirely rather than sending it empty.
    if (!c2.header.empty()) headers.emplace("traceparent", c2.header);
    auto r = c.Get("/x", headers);
    ASSERT_TRUE(r) << c2.why;
    std::string id = r->get_header_value("request-id");
    EXPECT_TRUE(std::regex_match(id, kTraceId)) << c2.why << ": " << id;
    EXPECT_NE(id, ids[0]) << c2.why;
    fresh.insert(id);
  }
  EXPECT_EQ(fresh.size(), std::size(invalid)) << "every request without a parent gets a new trace";

  // A future version may carry more fields and is still honoured.
  auto future = c.Get("/x", {{"traceparent", "01-" + ids[0] + "-00f067aa0ba902b7-01-more"}});
  // Version 01 with a trailing field is accepted, while version 00 with a trailing field was
  // refused above.
  ASSERT_TRUE(future);
  EXPECT_EQ(future->get_header_value("request-id"), ids[0]);
}

// The three requests reach three paths: no route, a POST-only route hit with GET, and a handler
// that throws. Each answer must still carry a well-formed request-id.
TEST_F(HttpTest, EveryResponseCarriesTheRequestId) {
  router_.post("/boom", [](const Request&, Response&) { throw std::runtime_error("x"); });
  start();
  auto c = client();
  httplib::Result results[] = {c.Get("/nowhere"), c.Get("/boom"),
                               c.Post("/boom", "", "text/plain")};
  for (auto& res : results) {
    ASSERT_TRUE(res);
    EXPECT_TRUE(std::regex_match(res->get_header_value("request-id"), kTraceId)) << res->status;
  }
}

// HttpError answers with its own status and {"detail"}. Any other exception answers 500 with its
// message as detail, unless the route chose ErrorStyle::failure. That style and res.failure both
// answer 200 with success false, and message_detail appears only when failure gets a second
// argument.
TEST_F(HttpTest, ErrorStyles) {
  router_.post("/http-error",
               [](const Request&, Response&) { throw HttpError(400, "flow_id is required"); });
  router_.post("/crash", [](const Request&, Response&) {
    throw std::runtime_error("root_type `x` is not implemented");
  });
  // The errors option changes the style for this route only; "/crash" keeps the default.
  router_.post("/crash-soft",
               [](const Request&, Response&) { throw std::runtime_error("disk full"); },
               {.errors = ErrorStyle::failure});
  router_.post("/soft", [](const Request&, Response& res) { res.failure("empty tavrix"); });
  router_.post("/soft-detail",
               [](const Request&, Response& res) { res.failure("bad", "Traceback: ..."); });
  start();
  auto c = client();
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/http-error", 400, R"({"detail":"flow_id is required"})"},
      {"/crash", 500, R"({"detail":"root_type `x` is not implemented"})"},
      {"/crash-soft", 200, R"({"success":false,"message":"disk full"})"},
      {"/soft", 200, R"({"success":false,"message":"empty tavrix"})"},
      {"/soft-detail", 200,
       R"({"success":false,"message":"bad","message_detail":"Traceback: ..."})"},
      {"/missing", 404, R"({"detail":"Not Found"})"},
  };
  // Content-Type is checked for every case, including the 404 produced when no route matched.
  for (const auto& k : cases) {
    auto res = c.Post(k.path, "{}", "application/json");
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.path;
    EXPECT_EQ(res->body, k.body) << k.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << k.path;
  }
  // "/soft" exists only for POST, so GET yields 405 rather than 404.
  auto wrong_method = c.Get("/soft");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
}

// The validator runs before the handler, and whatever it throws becomes a 422 whose detail entries
// name a location starting at "body".
TEST_F(HttpTest, InvalidBodiesAreRefusedWith422BeforeTheHandler) {
  std::atomic<int> calls{0};
  // RequestValidationError carries the full location, here just "body". ValidationError carries a
  // location inside the body, and "body" is put in front, as the expected ["body","flow_id"]
  // shows.
  Validator flow_request = [](const Json& body) {
    if (!body.is_object()) {
      throw RequestValidationError({Json("body")}, "Input should be a valid dictionary");
    }
    if (!body.contains("flow_id")) throw ValidationError({"flow_id"}, "Field required");
    if (!body["flow_id"].is_string()) throw ValidationError({"flow_id"}, "expected string");
    if (body.contains("tags")) {
      for (size_t i = 0; i < body["tags"].size(); ++i) {
        if (!body["tags"][i].is_string()) {
          // The index goes in as a string, yet the expected location below holds it as the number
          // 1.
          throw ValidationError({"tags", std::to_string(i)}, "expected string");
        }
      }
    }
    // The returned Json replaces the body the handler sees, so the default version_name shows in
    // the successful answer.
    Json out = body;
    if (!out.contains("version_name")) out["version_name"] = "latest";
    return out;
  };
  router_.post("/api/workflow/get_flow",
               [&](const Request& req, Response& res) {
                 // calls stays 0 through every rejected case, proving refusal happens before the
                 // handler.
                 ++calls;
                 res.json(req.json());
               },
               {.body = flow_request});
  start();
  auto c = client();

  struct Case {
    const char* body;
    const char* loc;
    const char* msg;
  } cases[] = {
      {"{}", R"(["body","flow_id"])", "Field required"},
      {R"({"flow_id": 7})", R"(["body","flow_id"])", "expected string"},
      {R"({"flow_id": "a", "tags": ["x", 3]})", R"(["body","tags",1])", "expected string"},
      {"[1, 2]", R"(["body"])", "Input should be a valid dictionary"},
      {"{\"flow_id\": ", R"(["body"])", "JSON decode error"},
      {"", R"(["body"])", "Input should be a valid dictionary"},
  };
  // Malformed JSON reports "JSON decode error", but an empty body reports the not-a-dictionary
  // message instead.
  for (const auto& k : cases) {
    auto res = c.Post("/api/workflow/get_flow", k.body, "application/json");
    ASSERT_TRUE(res) << k.body;
    EXPECT_EQ(res->status, 422) << k.body;
    Json detail = parse_json(res->body)["detail"];
    ASSERT_TRUE(detail.is_array()) << res->body;
    // An item separator without a space gives the compact form that the expected strings use.
    EXPECT_EQ(dumps(detail[0]["loc"], {.item_separator = ","}), k.loc) << k.body;
    EXPECT_EQ(detail[0]["msg"], k.msg) << k.body;
  }
  EXPECT_EQ(calls.load(), 0);

  // A valid body reaches the handler as the validated record (defaults filled).
  auto ok = c.Post("/api/workflow/get_flow", R"({"flow_id": "f1"})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"flow_id":"f1","version_name":"latest"})");
  // The valid request is the only one that entered the handler.
  EXPECT_EQ(calls.load(), 1);
}

// A schema-built validator reports a nested failure with the array index and the inner field name.
// It fills a missing field that has a default and drops unknown fields, so "extra" is absent from
// the answer.
TEST_F(HttpTest, RecordValidatorNamesTheNestedFieldAndFillsDefaults) {
  auto item =
      make_record({.name = "Item", .fields = {{.name = "id", .type = FieldType::string()}}});
  auto request = make_record(
      {.name = "ListRequest",
       .fields = {{.name = "type", .type = FieldType::string(), .choices = {"app", "workflow"}},
                  {.name = "items",
                   .type = FieldType::array(FieldType::nested(item)),
                   .default_value = Json::array()}}});
  router_.post("/api/list", [](const Request& req, Response& res) { res.json(req.json()); },
               {.body = record_validator(request)});
  start();
  auto c = client();
  auto bad = c.Post("/api/list", R"({"type": "app", "items": [{"id": "a"}, {"id": 3}]})",
                    "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 422);
  EXPECT_EQ(dumps(parse_json(bad->body)["detail"][0]["loc"], {.item_separator = ","}),
            R"(["body","items",1,"id"])");
  auto good = c.Post("/api/list", R"({"type": "app", "extra": 1})", "application/json");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->body, R"({"type":"app","items":[]})");
}

// A {name:path} parameter takes the rest of the path across slashes, while {id} takes one segment.
// Percent escapes are decoded in both path and query, and header lookup ignores case.
TEST_F(HttpTest, PathQueryHeadersAndMultipartReachTheHandler) {
  router_.get("/api/files/{filename:path}",
              [](const Request& req, Response& res) { res.json(req.path_param("filename")); });
  router_.get("/item/{id}/view", [](const Request& req, Response& res) {
    res.json(Json{{"id", req.path_param("id")},
                  {"q", req.query_param("q").value_or("-")},
                  {"user", req.header("X-Brannic-OpenAPI-User-Id").value_or("-")}});
  });
  std::filesystem::path stored;
  router_.post("/api/upload",
               [&stored](const Request& req, Response& res) {
                 // form_part gives null when no part has that name; a present file part has been
                 // written to file->path on disk.
                 const FormPart* file = req.form_part("file");
                 stored = file ? file->path : "";
                 std::ifstream in(stored, std::ios::binary);
                 std::string bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
                 res.json(Json{{"name", file ? file->filename : ""},
                               {"size", file ? file->size : 0},
                               {"same_bytes", bytes == std::string("\x89PNG\0data", 9)},
                               {"upload_to_cdn", req.form_field("upload_to_cdn").value_or("")}});
               },
               {.accepts_uploads = true});
  start();
  auto c = client();

  auto nested = c.Get("/api/files/output/sub/x%20y.png");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->body, "\"output/sub/x y.png\"");

  // The header is sent in lower case but read in the handler with mixed case; the query decodes to
  // "hé".
  auto item = c.Get("/item/abc/view?q=h%C3%A9", {{"x-brannic-openapi-user-id", "42"}});
  ASSERT_TRUE(item);
  EXPECT_EQ(item->body, R"({"id":"abc","q":"hé","user":"42"})");
  // "{id}" is one segment: a nested path does not match.
  auto deeper = c.Get("/item/a/b/view");
  ASSERT_TRUE(deeper);
  EXPECT_EQ(deeper->status, 404);

  httplib::MultipartFormDataItems items = {
      {"file", std::string("\x89PNG\0data", 9), "photo.png", "image/png"},
      {"upload_to_cdn", "true", "", ""},
  };
  auto upload = c.Post("/api/upload", items);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->body,
            R"({"name":"photo.png","size":9,"same_bytes":true,"upload_to_cdn":"true"})");
  // The part had a real path during the request, yet it no longer exists once the response has
  // arrived.
  EXPECT_FALSE(stored.empty());
  EXPECT_FALSE(std::filesystem::exists(stored)) << "the upload file goes with its request";
}

TEST_F(HttpTest, PostWithoutBodyReachesTheRouter) {
  router_.post("/api/restart", [](const Request& req, Response& res) {
    res.json(Json{{"body", req.body}});
  });
  start();
  auto started = std::chrono::steady_clock::now();
  // No Content-Length and no body: the request ends with its headers.
  std::string answer = raw_exchange(port_, "POST /api/restart HTTP/1.1\r\nHost: localhost\r\n\r\n",
                                    std::chrono::seconds(3));
  // raw_exchange would wait up to 3 s, so finishing under 2 s shows the server answered without
  // waiting for a body.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
}

TEST_F(HttpTest, SecondServerOnABusyPortFails) {
  start();
  Router other_router;
  Server other(other_router);
  // Binding a port another server already listens on throws rather than sharing it.
  EXPECT_THROW(other.bind("127.0.0.1", port_), std::runtime_error);
}

// The producer stays idle for 2.5 s, sends one frame, and closes the queue. The expected body is
// exactly two heartbeats, then that frame, then the end of the stream.
TEST_F(HttpTest, StreamSendsHeartbeatsWhileIdleThenFramesThenEnds) {
  auto queue = std::make_shared<EventQueue>();
  router_.get("/stream", [&](const Request&, Response& res) { res.event_stream(queue); });
  start();
  std::thread producer([queue] {
    std::this_thread::sleep_for(2500ms);
    queue->push({"node_end", Json{{"node_id", "n1"}, {"text", "é"}}});
    queue->close();
  });
  std::string received;
  auto res = client().Get("/stream", [&](const char* data, size_t len) {
    received.append(data, len);
    return true;
  });
  producer.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
  const std::string beat = "event: heartbeat\ndata: {}\n\n";
  const std::string frame =
      "event: node_end\ndata: {\"node_id\": \"n1\", \"text\": \"\\u00e9\"}\n\n";
  EXPECT_EQ(received, beat + beat + frame);
}

TEST_F(HttpTest, ClientDisconnectDoesNotBlockTheProducer) {
  // Capacity 2 means a third push would wait for a consumer.
  auto queue = std::make_shared<EventQueue>(2);  // tiny: a producer would block on a dead client
  router_.get("/stream", [&](const Request&, Response& res) { res.event_stream(queue); });
  start();
  std::atomic<int> pushed{0};
  std::atomic<bool> producer_done{false};
  {
    auto c = client();
    int chunks = 0;
    // The callback returns false on the first chunk (++chunks is 1, not below 1), so the read
    // stops and the client closes as it leaves scope.
    c.Get("/stream", [&](const char*, size_t) { return ++chunks < 1; });  // hang up at once
  }
  std::thread producer([&] {
    for (int i = 0; i < 200; ++i) {
      queue->push({"node_running", Json{{"i", i}}});
      ++pushed;
    }
    queue->close();
    producer_done = true;
  });
  // Polling against a deadline instead of joining turns a blocked producer into a failed
  // expectation rather than a hung test.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!producer_done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(producer_done) << "producer blocked after " << pushed << " frames";
  // The queue must record that its consumer went away.
  EXPECT_TRUE(queue->disconnected());
  // Only if the producer is still stuck is the queue marked disconnected, before joining it.
  if (!producer_done) queue->mark_disconnected();
  producer.join();
}

TEST_F(HttpTest, HundredOpenStreamsDoNotStarveOtherRequests) {
  // Each stream handler records its queue under the mutex, because handlers for the 100
  // connections run concurrently.
  auto queue_for = std::make_shared<std::vector<std::shared_ptr<EventQueue>>>();
  std::mutex mutex;
  router_.get("/stream", [&](const Request&, Response& res) {
    auto q = std::make_shared<EventQueue>();
    {
      std::lock_guard lock(mutex);
      queue_for->push_back(q);
    }
    res.event_stream(q);
  });
  router_.get("/ping", [](const Request&, Response& res) { res.json("pong"); });
  start();

  std::vector<int> sockets;
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    std::string request = "GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ::send(fd, request.data(), request.size(), 0);
    sockets.push_back(fd);
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex);
      // Reaching 100 queues means all 100 streams are being served at the same time.
      if (queue_for->size() == 100) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(queue_for->size(), 100u);
  }
  auto started = std::chrono::steady_clock::now();
  auto res = client().Get("/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "\"pong\"");
  // With 100 idle streams held open, an ordinary request must still be answered within 1 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  // Closing every queue ends its stream before the test closes the client sockets.
  for (auto& q : *queue_for) q->close();
  for (int fd : sockets) ::close(fd);
}

// Pop waits up to its timeout and then reports timeout. After close, push returns false, frames
// queued earlier are still delivered, and then pop reports closed.
TEST(EventQueue, PopTimesOutThenDrainsThenReportsClosed) {
  EventQueue queue(4);
  SseFrame frame;
  EXPECT_EQ(queue.pop(frame, 10ms), EventQueue::PopStatus::timeout);
  EXPECT_TRUE(queue.push({"a", Json::object()}));
  queue.close();
  EXPECT_FALSE(queue.push({"late", Json::object()}));
  EXPECT_EQ(queue.pop(frame, 10ms), EventQueue::PopStatus::frame);
  EXPECT_EQ(frame.event, "a");
  EXPECT_EQ(queue.pop(frame, 10ms), EventQueue::PopStatus::closed);
}

// With capacity 1, the second push waits until a pop makes room.
TEST(EventQueue, FullQueueWaitsForTheConsumer) {
  EventQueue queue(1);
  ASSERT_TRUE(queue.push({"first", Json::object()}));
  std::atomic<bool> second_in{false};
  std::thread producer([&] {
    queue.push({"second", Json::object()});
    second_in = true;
  });
  // 50 ms gives the producer time to reach its push, which must still be waiting.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_in);
  SseFrame frame;
  ASSERT_EQ(queue.pop(frame, 1s), EventQueue::PopStatus::frame);
  producer.join();
  EXPECT_TRUE(second_in);
  ASSERT_EQ(queue.pop(frame, 1s), EventQueue::PopStatus::frame);
  EXPECT_EQ(frame.event, "second");
}

}  // namespace
}  // namespace wendral::http
