// Reading requests off the wire without a socket: the incremental request parser (framing,
// limits, refusals), multipart bodies, and the decoding of targets and media types.
#include <gtest/gtest.h>

#include "servers/http/multipart.h"
#include "servers/http/request_parser.h"

namespace wendral::http {
namespace {

using Status = RequestParser::Status;

// Feeds `wire` in pieces of `step` bytes until the parser stops asking for more.
Status feed(RequestParser& parser, std::string& input, const std::string& wire, std::size_t step) {
  Status status = Status::incomplete;
  for (std::size_t at = 0; at < wire.size(); at += step) {
    input += wire.substr(at, step);
    do {
      status = parser.parse(input);
      if (status == Status::head_complete) parser.limit_body({});
    } while (status == Status::head_complete);
    if (status != Status::incomplete) break;
  }
  return status;
}

TEST(RequestParser, ReadsTheSameRequestWhateverTheReadSizes) {
  const std::string wire =
      "POST /api/x?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 11\r\n\r\n{\"a\": true}";
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, wire.size()}) {
    RequestParser parser;
    std::string input;
    ASSERT_EQ(feed(parser, input, wire, step), Status::complete) << step;
    WireRequest request = parser.take();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/x?a=1");
    EXPECT_EQ(request.headers.find("content-type")->second, "application/json");
    EXPECT_EQ(request.body, "{\"a\": true}") << step;
    EXPECT_TRUE(input.empty());
  }
}

TEST(RequestParser, PipelinedRequestsStayInTheInputInOrder) {
  RequestParser parser;
  std::string input =
      "GET /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
      "GET /b HTTP/1.1\r\n\r\n"
      "GET /c HT";
  std::vector<std::string> seen;
  while (true) {
    Status status = parser.parse(input);
    if (status == Status::head_complete) continue;
    if (status != Status::complete) break;
    WireRequest r = parser.take();
    seen.push_back(r.target + ":" + r.body);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/a:abc", "/b:"}));
  EXPECT_TRUE(parser.started()) << "the third request has begun";
  EXPECT_FALSE(parser.in_body());
}

TEST(RequestParser, ChunkedBodiesWithExtensionsAndTrailers) {
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  const std::string wire =
      "GET /api/workflow/run HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4;name=x\r\n{\"a\"\r\n"
      "A\r\n: [1, 2]}\n\r\n"
      "0\r\nX-Checksum: 1\r\n\r\n" +
      next;
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, wire.size()}) {
    RequestParser parser;
    std::string input;
    ASSERT_EQ(feed(parser, input, wire, step), Status::complete) << step;
    WireRequest request = parser.take();
    EXPECT_TRUE(request.chunked);
    EXPECT_EQ(request.body, "{\"a\": [1, 2]}\n") << step;
    if (step == wire.size()) EXPECT_EQ(input, next) << "bytes after the body are kept";
  }
}

TEST(RequestParser, KeepAliveFollowsTheVersionAndConnectionHeader) {
  struct Case {
    const char* head;
    bool keep_alive;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: Upgrade, Close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    RequestParser parser;
    std::string input;
    ASSERT_EQ(feed(parser, input, c.head, 64), Status::complete) << c.head;
    EXPECT_EQ(parser.take().wants_keep_alive(), c.keep_alive) << c.head;
  }
}

TEST(RequestParser, RefusesWhatItCannotFrameSafely) {
  struct Case {
    const char* why;
    std::string wire;
    int status;
  } cases[] = {
      {"not a request line", "HELLO\r\n\r\n", 400},
      {"space in the target", "GET /a b HTTP/1.1\r\n\r\n", 400},
      {"HTTP/2 text", "GET / HTTP/2.0\r\n\r\n", 505},
      {"both framings (smuggling)",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"chunked not last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 501},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", 400},
      {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       400},
      {"folded header", "GET / HTTP/1.1\r\nX-A: 1\r\n  more\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunk without CRLF", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab", 400},
      {"headers never end", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'), 431},
      {"too many headers",
       "GET / HTTP/1.1\r\n" +
           [] {
             std::string h;
             for (int i = 0; i < 101; ++i) h += "X-" + std::to_string(i) + ": 1\r\n";
             return h + "\r\n";
           }(),
       431},
  };
  for (const auto& c : cases) {
    RequestParser parser;
    std::string input;
    EXPECT_EQ(feed(parser, input, c.wire, c.wire.size()), Status::refused) << c.why;
    EXPECT_EQ(parser.refusal().status, c.status) << c.why;
    EXPECT_FALSE(parser.refusal().detail.empty()) << c.why;
  }
}

TEST(RequestParser, BodyOverTheLimitIsRefusedBeforeItIsRead) {
  BodyLimit limit{10, "too large: limit 10"};

  // A declared length is refused with the head, before a body byte is read.
  RequestParser fixed;
  std::string input = "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n";
  ASSERT_EQ(fixed.parse(input), Status::head_complete);
  EXPECT_FALSE(fixed.limit_body(limit));
  EXPECT_EQ(fixed.parse(input), Status::refused);
  EXPECT_EQ(fixed.refusal().status, 413);
  EXPECT_EQ(fixed.refusal().detail, "too large: limit 10");

  // A chunked body is refused as soon as a chunk would pass the limit.
  RequestParser chunked;
  input = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n";
  ASSERT_EQ(chunked.parse(input), Status::head_complete);
  EXPECT_TRUE(chunked.limit_body(limit));
  EXPECT_EQ(chunked.parse(input), Status::incomplete);
  input += "3\r\n";
  EXPECT_EQ(chunked.parse(input), Status::refused);
  EXPECT_EQ(chunked.refusal().status, 413);

  // Exactly at the limit is fine.
  RequestParser at_limit;
  input = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789";
  ASSERT_EQ(at_limit.parse(input), Status::head_complete);
  EXPECT_TRUE(at_limit.limit_body(limit));
  EXPECT_EQ(at_limit.parse(input), Status::complete);
}

TEST(Multipart, PartsKeepTheirBytesNamesAndTypes) {
  const std::string type = "multipart/form-data; boundary=\"----b0undary\"";
  const std::string png("\x89PNG\r\n--\0\r\n------b0undar", 24);
  const std::string body =
      "preamble\r\n"
      "------b0undary\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"photo.png\"\r\n"
      "Content-Type: image/png\r\n\r\n" +
      png +
      "\r\n------b0undary\r\n"
      "content-disposition: form-data; name=upload_to_cdn\r\n\r\n"
      "true\r\n"
      "------b0undary\r\n"
      "Content-Disposition: form-data; name=\"doc\"; filename*=UTF-8''na%C3%AFve.txt\r\n\r\n"
      "\r\n------b0undary--\r\nepilogue";
  auto parts = parse_multipart(type, body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "photo.png");
  EXPECT_EQ(parts[0].content_type, "image/png");
  EXPECT_EQ(parts[0].content, png);
  EXPECT_EQ(parts[1].name, "upload_to_cdn");
  EXPECT_EQ(parts[1].filename, "");
  EXPECT_EQ(parts[1].content, "true");
  EXPECT_EQ(parts[2].filename, "na\xc3\xafve.txt");
  EXPECT_EQ(parts[2].content, "");

  // A backslash is no escape: a Windows-style name reaches the upload's checks as it was sent.
  auto windows = parse_multipart(
      "multipart/form-data; boundary=B",
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"..\\x.png\"\r\n\r\n"
      "x\r\n--B--");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].filename, "..\\x.png");
}

TEST(Multipart, MalformedBodiesAreRefusedWithTheReason) {
  const std::string type = "multipart/form-data; boundary=XX";
  struct Case {
    const char* why;
    std::string type;
    std::string body;
    const char* says;
  } cases[] = {
      {"no boundary parameter", "multipart/form-data", "--XX--", "no boundary"},
      {"boundary never appears", type, "just text", "not found"},
      {"truncated upload", type,
       "--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nhalf a fi",
       "not closed"},
      {"headers never end", type, "--XX\r\nContent-Disposition: form-data; name=\"a\"",
       "do not end"},
      {"part without a name", type, "--XX\r\nContent-Type: text/plain\r\n\r\nx\r\n--XX--",
       "no Content-Disposition name"},
      {"garbage after the boundary", type, "--XXjunk\r\n\r\nx\r\n--XX--", "CRLF"},
  };
  for (const auto& c : cases) {
    try {
      parse_multipart(c.type, c.body);
      ADD_FAILURE() << c.why << ": accepted";
    } catch (const MultipartError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.why << ": " << e.what();
    }
  }
}

TEST(RequestDecoding, TargetsQueriesAndMediaTypes) {
  EXPECT_EQ(percent_decode("/api/files/x%20y+z.png", false), "/api/files/x y+z.png");
  EXPECT_EQ(percent_decode("a+b%2", true), "a b%2") << "a broken escape stays as sent";
  EXPECT_EQ(percent_decode("%zz%41", false), "%zzA");

  auto query = parse_query("q=h%C3%A9&flag&x=a+b&x=2&&=v");
  std::vector<std::pair<std::string, std::string>> pairs(query.begin(), query.end());
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{
                       {"", "v"}, {"flag", ""}, {"q", "h\xc3\xa9"}, {"x", "a b"}, {"x", "2"}}));

  struct Case {
    const char* type;
    bool json;
  } types[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/vnd.api+json", true},
      {"text/plain", false},
      {"text/plain; charset=application/json", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      {"text/json+", false},
  };
  for (const auto& c : types) EXPECT_EQ(is_json_media_type(c.type), c.json) << c.type;
}

}  // namespace
}  // namespace wendral::http
