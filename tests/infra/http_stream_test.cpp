// Bodies read as they arrive: the server-sent event decoder fed in pieces cut anywhere, and the
// streamed request's handling of error answers, early hang-ups, handler failures and a peer that
// never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "../fakes/loopback_server.h"
#include "infra/config_env.h"
#include "infra/http_client.h"

namespace wendral {
namespace {

using testing::LoopbackServer;
using testing::RawRequest;
using testing::RawResponse;

// "event|data|id" for each event the reader dispatched.
std::vector<std::string> decode(const std::vector<std::string>& pieces) {
  // Each dispatched event is flattened to one string so whole cases compare with a single
  // EXPECT_EQ.
  std::vector<std::string> out;
  // The handler returns true so the reader keeps dispatching, and out is captured by reference so
  // it collects across every feed call.
  ServerSentEventReader reader([&](const ServerSentEvent& e) {
    out.push_back(e.event + "|" + e.data + "|" + e.id);
    return true;
  });
  // Pieces are fed one at a time, so a case can cut inside a field name or between a CR and its
  // LF; an event that never gets its blank line stays buffered and is not dispatched.
  for (const auto& piece : pieces) reader.feed(piece);
  return out;
}

TEST(ServerSentEventReader, DecodesEventsWhateverTheLineEndsAndCuts) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"LF endings", {"data: a\n\ndata: b\n\n"}, {"message|a|", "message|b|"}},
      {"CRLF endings", {"data: a\r\n\r\n"}, {"message|a|"}},
      {"CR endings", {"data: a\r\rdata: b\r\r"}, {"message|a|", "message|b|"}},
      // A CRLF split between two pieces must not end an extra (blank) line early.
      {"CRLF cut in two", {"data: a\r", "\ndata: b\r\n\r\n"}, {"message|a\nb|"}},
      {"cut inside a field", {"da", "ta: {\"x\"", ": 1}\n", "\n"}, {"message|{\"x\": 1}|"}},
      {"several data lines", {"data: one\ndata: two\n\n"}, {"message|one\ntwo|"}},
      {"named event with id", {"event: done\nid: 7\ndata:x\n\n"}, {"done|x|7"}},
      // Comments (keep-alives) and events without data are not dispatched.
      {"comments and empty events", {": ping\n\nevent: x\n\ndata: y\n\n"}, {"message|y|"}},
      {"no blank line yet", {"data: half"}, {}},
  };
  // Each case is labelled with its what text, so a failure names the case. In "several data lines"
  // the two data lines are joined with a newline, giving "one\ntwo", and an event with no event
  // field is named message.
  for (const Case& c : cases) EXPECT_EQ(decode(c.pieces), c.events) << c.what;
}

TEST(ServerSentEventReader, AHandlerThatHangsUpStopsTheReader) {
  int seen = 0;
  // ++seen < 2 is true for the first event (seen 1) and false for the second (seen 2). The third
  // event is never dispatched, and feed reports the hang-up by returning false.
  ServerSentEventReader reader([&](const ServerSentEvent&) { return ++seen < 2; });
  EXPECT_FALSE(reader.feed("data: 1\n\ndata: 2\n\ndata: 3\n\n"));
  EXPECT_EQ(seen, 2);
}

class HttpStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The proxy settings are cleared through config_, so requests to the loopback server are not
    // sent through a proxy named in the environment.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
      config_.set(name, std::nullopt);
  }
  ScopedConfigValues config_;
};

TEST_F(HttpStreamTest, ASuccessfulBodyGoesToTheHandlerAndAnErrorBodyIntoTheResponse) {
  // Only the /bad target gets the 429 answer; any other target gets a two-event stream, and the
  // test expects its status to be 200.
  LoopbackServer server([](const RawRequest& r) {
    if (r.target == "/bad") return RawResponse{.status = 429, .body = "{\"error\": \"slow down\"}"};
    return RawResponse{.content_type = "text/event-stream", .body = "data: a\n\ndata: b\n\n"};
  });
  std::vector<std::string> events;
  auto on_event = [&](const ServerSentEvent& e) {
    events.push_back(e.data);
    return true;
  };
  HttpResponse ok =
      http_stream_events("POST", server.url("/s"), "{}", "application/json", on_event);
  EXPECT_EQ(ok.status, 200);
  // A successful event stream goes to the handler piece by piece, so nothing is kept in the
  // response body.
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(events, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(server.requests().at(0).body, "{}");

  events.clear();
  HttpResponse bad =
      http_stream_events("POST", server.url("/bad"), "{}", "application/json", on_event);
  // With an error status the body is collected into the response and the handler is never called.
  EXPECT_EQ(bad.status, 429);
  EXPECT_EQ(bad.body, "{\"error\": \"slow down\"}");
  EXPECT_TRUE(events.empty());
}

TEST_F(HttpStreamTest, TheHandlerMayHangUpOrFailAndIsNeverRetriedAfterAPiece) {
  LoopbackServer server([](const RawRequest&) {
    return RawResponse{.content_type = "text/event-stream", .body = "data: a\n\ndata: b\n\n"};
  });
  // Retries are switched on to show that neither a handler that stops nor one that throws leads to
  // a second request for the same call.
  HttpOptions retrying;
  retrying.max_retries = 3;
  retrying.retry_backoff = std::chrono::milliseconds(1);

  int seen = 0;
  HttpResponse stopped = http_stream_events(
      "GET", server.url("/s"), "", "",
      [&](const ServerSentEvent&) {
        ++seen;
        return false;
      },
      retrying);
  // The first handler returns false after one event: seen stays 1 and the call still reports the
  // 200 status.
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(seen, 1);

  // The exception thrown by the raw piece handler leaves http_stream with its own type.
  EXPECT_THROW(
      http_stream(
          "GET", server.url("/s"), "", "",
          [](std::string_view) -> bool { throw std::invalid_argument("bad piece"); }, retrying),
      std::invalid_argument);
  // Two calls made two requests: neither call was repeated, despite max_retries of 3.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpStreamTest, APeerThatNeverAnswersEndsAfterTheIdleTime) {
  LoopbackServer server([](const RawRequest&) {
    return RawResponse{.body = "{}", .delay = std::chrono::milliseconds(3000)};
  });
  HttpOptions options;
  // The server waits 3000 ms before answering, three times the 1000 ms idle limit.
  options.idle_timeout = std::chrono::milliseconds(1000);
  const auto start = std::chrono::steady_clock::now();
  try {
    http_stream(
        "POST", server.url("/s"), "{}", "application/json", [](std::string_view) { return true; },
        options);
    FAIL() << "a silent peer must end the call";
  } catch (const HttpTransportError& e) {
    EXPECT_NE(std::string(e.what()).find("nothing arrived for 1000 ms"), std::string::npos)
        << e.what();
  }
  // The 2500 ms bound lies between the 1000 ms idle limit and the 3000 ms server delay, so it only
  // passes if the call ended on the idle timer rather than on the late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace wendral
