// Trace context propagation: the W3C header forms, the per-thread current context and spans.
#include "infra/trace.h"

#include <gtest/gtest.h>

#include <thread>

namespace wendral {
namespace {

TEST(Traceparent, RoundTripsAndKeepsFlags) {
  auto context = parse_traceparent(" 00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00 ");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->trace_id_hex(), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(context->span_id_hex(), "b7ad6b7169203331");
  EXPECT_EQ(context->flags, 0);
  EXPECT_EQ(format_traceparent(*context),
            "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00");
}

TEST(Baggage, ParsesMembersSkipsBrokenOnesAndEncodesValues) {
  auto baggage = parse_baggage("userId=alice, serverNode = DF%2028 ;prop=1,broken,=x,isProd=false");
  ASSERT_EQ(baggage.size(), 3u);
  EXPECT_EQ(baggage[0], (std::pair<std::string, std::string>{"userId", "alice"}));
  EXPECT_EQ(baggage[1], (std::pair<std::string, std::string>{"serverNode", "DF 28"}));
  EXPECT_EQ(baggage[2], (std::pair<std::string, std::string>{"isProd", "false"}));
  EXPECT_EQ(format_baggage({{"k", "a b,c"}}), "k=a%20b%2Cc");
  EXPECT_EQ(parse_baggage(format_baggage({{"k", "a b,c;%"}}))[0].second, "a b,c;%");
}

TEST(Span, JoinsItsParentAndIsCurrentWhileItLives) {
  std::vector<SpanData> finished;
  set_span_sink([&](const SpanData& span) { finished.push_back(span); });
  auto parent = *parse_traceparent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  parent.baggage = {{"tenant", "t1"}};
  {
    Span server("GET /x", SpanKind::server, parent);
    EXPECT_EQ(current_trace_context().trace_id_hex(), "0af7651916cd43dd8448eb211c80319c");
    EXPECT_NE(current_trace_context().span_id_hex(), "b7ad6b7169203331");
    auto headers = outgoing_trace_headers();
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].first, "traceparent");
    EXPECT_EQ(headers[0].second.substr(3, 32), "0af7651916cd43dd8448eb211c80319c");
    EXPECT_EQ(headers[0].second.substr(36, 16), server.context().span_id_hex());
    EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"baggage", "tenant=t1"}));
    { Span child("work"); }
  }
  set_span_sink(nullptr);
  EXPECT_FALSE(current_trace_context().valid());
  EXPECT_TRUE(outgoing_trace_headers().empty());
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0].name, "work");
  EXPECT_EQ(finished[0].parent_span_id, finished[1].context.span_id);
  EXPECT_EQ(finished[1].parent_span_id, parent.span_id);
}

TEST(Span, WithoutAParentStartsAFreshTrace) {
  Span a("a", SpanKind::server, TraceContext{});
  std::string first = a.context().trace_id_hex();
  Span b("b", SpanKind::server, TraceContext{});
  EXPECT_NE(first, b.context().trace_id_hex());
  EXPECT_EQ(first.size(), 32u);
}

TEST(PropagateTrace, CarriesTheCallersContextToAnotherThreadAndRestoresIt) {
  Span request("request");
  TraceContext captured = current_trace_context();
  std::string seen;
  auto task = propagate_trace([&](int n) {
    seen = current_trace_context().trace_id_hex() + "/" + std::to_string(n);
    throw std::runtime_error("run failed");
  });
  std::thread worker([&] {
    EXPECT_THROW(task(captured, 7), std::runtime_error);
    // Restored even though the task failed.
    EXPECT_FALSE(current_trace_context().valid());
  });
  worker.join();
  EXPECT_EQ(seen, captured.trace_id_hex() + "/7");
}

}  // namespace
}  // namespace wendral
