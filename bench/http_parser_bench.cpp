// Reading request bodies off the wire on the event thread: a chunked body of one-byte chunks
// (the framing that once cost quadratic time), a large Content-Length body, and a multipart upload
// streamed through the reader, each fed in the event loop's 64 KiB reads. Run by hand:
// build/bench/http_parser_bench
#include <benchmark/benchmark.h>

#include <string>

#include "servers/http/multipart.h"
#include "servers/http/request_parser.h"

namespace {

using namespace wendral::http;

// Parses `wire` as the server does; aborts the benchmark on anything but one complete request.
void parse_whole(benchmark::State& state, const std::string& wire, bool multipart) {
  RequestParser parser;
  std::string input;
  RequestParser::Status status = RequestParser::Status::incomplete;
  for (std::size_t at = 0; at < wire.size() && status != RequestParser::Status::complete;
       at += 64 * 1024) {
    input.append(wire, at, 64 * 1024);
    while ((status = parser.parse(input)) == RequestParser::Status::head_complete) {
      std::shared_ptr<BodySink> sink;
      if (multipart) sink = std::make_shared<MultipartReader>("B", std::filesystem::path());
      parser.limit_body({}, sink);
    }
    if (status == RequestParser::Status::refused) {
      state.SkipWithError(parser.refusal().detail.c_str());
      return;
    }
  }
  benchmark::DoNotOptimize(parser.take());
}

void BM_OneByteChunks(benchmark::State& state) {
  std::string wire = "POST /api/list HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int64_t i = 0; i < state.range(0); ++i) wire += "1\r\nx\r\n";
  wire += "0\r\n\r\n";
  for (auto _ : state) parse_whole(state, wire, false);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_OneByteChunks)->Arg(40000)->Arg(100000)->Arg(160000)->Unit(benchmark::kMillisecond);

void BM_ContentLengthBody(benchmark::State& state) {
  std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  std::string wire =
      "POST /api/list HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  for (auto _ : state) parse_whole(state, wire, false);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ContentLengthBody)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_MultipartUpload(benchmark::State& state) {
  std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n" +
      std::string(static_cast<std::size_t>(state.range(0)), 'u') + "\r\n--B--\r\n";
  std::string wire =
      "POST /api/upload HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=B\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  for (auto _ : state) parse_whole(state, wire, true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_MultipartUpload)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
