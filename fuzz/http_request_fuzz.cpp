// libFuzzer target for the request parser adapter: any bytes, split into reads of sizes the input
// chooses, must end in a complete request, a refusal with a status and a detail, or a wait for more
// bytes, and never in a crash, a leak or a body larger than its cap. A body whose media type is
// multipart goes through the streaming multipart reader, as in the server. Build and run with
// scripts/fuzz.sh.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "infra/log.h"
#include "servers/http/multipart.h"
#include "servers/http/request_parser.h"

using namespace wendral::http;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wendral::set_log_level(wendral::LogLevel::error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size, so the same request is tried whole and in pieces.
  const std::size_t step = 1 + data[0] % 64;
  std::string wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr std::size_t kCap = 4096;
  RequestParser parser(RequestParser::Limits{.max_header_bytes = 2048, .max_header_count = 20});
  std::string input;
  for (std::size_t at = 0; at < wire.size(); at += step) {
    input += wire.substr(at, step);
    while (true) {
      RequestParser::Status status = parser.parse(input);
      if (status == RequestParser::Status::head_complete) {
        std::shared_ptr<BodySink> sink;
        auto type = parser.head().headers.find("Content-Type");
        if (type != parser.head().headers.end() && is_multipart_form(type->second)) {
          if (auto boundary = multipart_boundary(type->second)) {
            sink = std::make_shared<MultipartReader>(*boundary, std::filesystem::path());
          }
        }
        parser.limit_body(BodyLimit{kCap, "too large"}, sink);
        continue;
      }
      if (status == RequestParser::Status::refused) {
        const Refusal& refusal = parser.refusal();
        if (refusal.status < 400 || refusal.status > 599 || refusal.detail.empty())
          __builtin_trap();
        return 0;
      }
      if (status == RequestParser::Status::complete) {
        WireRequest request = parser.take();
        if (request.body.size() > kCap) __builtin_trap();
        if (request.content_length && !request.sink &&
            request.body.size() != *request.content_length) {
          __builtin_trap();
        }
        continue;  // a pipelined request may follow
      }
      break;  // incomplete: more bytes
    }
  }
  return 0;
}
