// Reading requests off the wire without a socket: the incremental request parser (framing,
// limits, refusals), multipart bodies, and the decoding of targets and media types.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "servers/http/multipart.h"
#include "servers/http/request_parser.h"

namespace wendral::http {
namespace {

using Status = RequestParser::Status;

// Feeds `wire` in pieces of `step` bytes until the parser stops asking for more.
Status feed(RequestParser& parser, std::string& input, const std::string& wire, std::size_t step) {
  // Starting at incomplete means an empty wire returns incomplete without calling the parser.
  Status status = Status::incomplete;
  // substr clamps the last piece, so a step that does not divide the wire size still sends every
  // byte.
  for (std::size_t at = 0; at < wire.size(); at += step) {
    input += wire.substr(at, step);
    // One piece can finish the head and hold body bytes too. Re-parsing after head_complete lets
    // both be handled in the same step, with the default limit passed to limit_body between them.
    do {
      status = parser.parse(input);
      if (status == Status::head_complete) parser.limit_body({});
    } while (status == Status::head_complete);
    // Anything but incomplete ends feeding, and bytes not yet consumed stay in `input` for the
    // caller.
    if (status != Status::incomplete) break;
  }
  return status;
}

TEST(RequestParser, ReadsTheSameRequestWhateverTheReadSizes) {
  const std::string wire =
      "POST /api/x?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 11\r\n\r\n{\"a\": true}";
  // Steps of one byte, seven bytes and the whole wire cover splits inside the request line,
  // headers and body.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, wire.size()}) {
    RequestParser parser;
    std::string input;
    ASSERT_EQ(feed(parser, input, wire, step), Status::complete) << step;
    WireRequest request = parser.take();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/x?a=1");
    // The lookup uses the lowercase name while the wire sent "Content-Type", so header names are
    // stored folded.
    EXPECT_EQ(request.headers.find("content-type")->second, "application/json");
    EXPECT_EQ(request.body, "{\"a\": true}") << step;
    // The parser removed exactly this request's bytes from the caller's buffer.
    EXPECT_TRUE(input.empty());
  }
}

// Two whole requests and the start of a third sit in one buffer. Each parse consumes one request
// and leaves the rest in place.
TEST(RequestParser, PipelinedRequestsStayInTheInputInOrder) {
  RequestParser parser;
  std::string input =
      "GET /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
      "GET /b HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /c HT";
  std::vector<std::string> seen;
  while (true) {
    Status status = parser.parse(input);
    // head_complete is passed over here without limit_body, and the next parse goes on into the
    // body.
    if (status == Status::head_complete) continue;
    if (status != Status::complete) break;
    WireRequest r = parser.take();
    seen.push_back(r.target + ":" + r.body);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/a:abc", "/b:"}));
  // The third request's partial line marks the parser as started but not yet in a body.
  EXPECT_TRUE(parser.started()) << "the third request has begun";
  EXPECT_FALSE(parser.in_body());
}

// The chunk extension ";name=x" is skipped. Hex "A" is ten bytes, ": [1, 2]}\n", so the body is 4
// + 10 = 14 bytes, and the X-Checksum trailer is consumed without reaching the body.
TEST(RequestParser, ChunkedBodiesWithExtensionsAndTrailers) {
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string wire =
      "GET /api/workflow/run HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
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
    // Only the whole-wire step has appended `next` by the time feed stops, so only then can the
    // leftover be compared.
    if (step == wire.size()) EXPECT_EQ(input, next) << "bytes after the body are kept";
  }
}

// HTTP/1.1 keeps the connection unless Connection lists close, in any case and anywhere in the
// list. HTTP/1.0 closes unless keep-alive is asked for.
TEST(RequestParser, KeepAliveFollowsTheVersionAndConnectionHeader) {
  struct Case {
    const char* head;
    bool keep_alive;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade, Close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    RequestParser parser;
    std::string input;
    // A step of 64 is longer than every head here, so each head arrives in one piece.
    ASSERT_EQ(feed(parser, input, c.head, 64), Status::complete) << c.head;
    EXPECT_EQ(parser.take().wants_keep_alive(), c.keep_alive) << c.head;
  }
}

// Each row must end in refused with the listed status. 400 covers malformed framing, 501 an
// unknown transfer coding, 505 another version and 431 heads over a limit.
TEST(RequestParser, RefusesWhatItCannotFrameSafely) {
  struct Case {
    const char* why;
    std::string wire;
    int status;
  } cases[] = {
      {"not a request line", "HELLO\r\n\r\n", 400},
      {"space in the target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"HTTP/2 text", "GET / HTTP/2.0\r\n\r\n", 505},
      {"both framings (smuggling)",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       501},
      {"length not a number", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1e3\r\n\r\n", 400},
      {"two different lengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"folded header", "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n  more\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
      {"chunk without CRLF",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabcd\r\n", 400},
      {"headers never end", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(70000, 'a'), 431},
      {"CR inside a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\rSet-Cookie: b\r\n\r\n", 400},
      {"LF inside a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\nSet-Cookie: b\r\n\r\n", 400},
      {"CR in a name", "GET / HTTP/1.1\r\nHost: h\r\nX\r: a\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"too many headers",
       "GET / HTTP/1.1\r\nHost: h\r\n" +
           [] {
             // The Host line plus 101 more fields makes 102 header lines.
             std::string h;
             for (int i = 0; i < 101; ++i) h += "X-" + std::to_string(i) + ": 1\r\n";
             return h + "\r\n";
           }(),
       431},
  };
  for (const auto& c : cases) {
    RequestParser parser;
    std::string input;
    // The whole wire goes in one piece, so the refusal comes from content and not from how it was
    // split.
    EXPECT_EQ(feed(parser, input, c.wire, c.wire.size()), Status::refused) << c.why;
    EXPECT_EQ(parser.refusal().status, c.status) << c.why;
    // Every refusal carries a non-empty detail alongside its status.
    EXPECT_FALSE(parser.refusal().detail.empty()) << c.why;
  }
}

TEST(RequestParser, BodyOverTheLimitIsRefusedBeforeItIsRead) {
  // The limit pairs a byte cap of 10 with the detail text a refusal will carry.
  BodyLimit limit{10, "too large: limit 10"};

  // A declared length is refused with the head, before a body byte is read.
  RequestParser fixed;
  std::string input = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n";
  ASSERT_EQ(fixed.parse(input), Status::head_complete);
  // A declared length of 11 is over 10, so limit_body reports false at once. The following parse
  // turns that into a 413 with the limit's own detail.
  EXPECT_FALSE(fixed.limit_body(limit));
  EXPECT_EQ(fixed.parse(input), Status::refused);
  EXPECT_EQ(fixed.refusal().status, 413);
  EXPECT_EQ(fixed.refusal().detail, "too large: limit 10");

  // A chunked body is refused as soon as a chunk would pass the limit.
  RequestParser chunked;
  input = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n";
  ASSERT_EQ(chunked.parse(input), Status::head_complete);
  // A chunked body has no size up front, so limit_body accepts it. The first chunk brings 8 of 10
  // bytes.
  EXPECT_TRUE(chunked.limit_body(limit));
  EXPECT_EQ(chunked.parse(input), Status::incomplete);
  input += "3\r\n";
  // The next size line announces 3 more bytes, 8 + 3 = 11, which is refused before any of those
  // bytes arrive.
  EXPECT_EQ(chunked.parse(input), Status::refused);
  EXPECT_EQ(chunked.refusal().status, 413);

  // Exactly at the limit is fine.
  RequestParser at_limit;
  // 10 declared bytes against a limit of 10 completes, so the check is "more than", not "at
  // least".
  input = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789";
  ASSERT_EQ(at_limit.parse(input), Status::head_complete);
  EXPECT_TRUE(at_limit.limit_body(limit));
  EXPECT_EQ(at_limit.parse(input), Status::complete);
}

TEST(RequestParser, HeadersSentAFieldAtATimeStillMeetTheLimit) {
  // The count cap of 100 is far off. Only the 1024-byte cap can trip here.
  RequestParser parser(RequestParser::Limits{.max_header_bytes = 1024, .max_header_count = 100});
  std::string input = "GET / HTTP/1.1\r\nHost: h\r\n";
  Status status = parser.parse(input);
  // The head is 25 bytes and each field 47 or 48, so the running total passes 1024 at about the
  // twenty-second field. The bytes are therefore counted across parse calls, not per call.
  for (int i = 0; i < 50 && status == Status::incomplete; ++i) {
    input += "X-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
    status = parser.parse(input);
  }
  ASSERT_EQ(status, Status::refused);
  EXPECT_EQ(parser.refusal().status, 431);
}

TEST(RequestParser, HttpOneZeroMayLeaveOutTheHost) {
  RequestParser parser;
  std::string input = "GET /healthz HTTP/1.0\r\n\r\n";
  // `input` is both the wire and the buffer. feed appends the wire to it, so the buffer holds the
  // request twice, and the first copy completes.
  ASSERT_EQ(feed(parser, input, input, input.size()), Status::complete);
  EXPECT_EQ(parser.take().minor_version, 0);
}

// Tiny chunks once cost quadratic time on the event thread (an erase per chunk line); the
// figure lives in the benchmark, this bound only tells linear from quadratic.
TEST(RequestParser, HundredThousandOneByteChunksParseInLinearTime) {
  std::string wire = "POST /api/list HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk is "1\r\nx\r\n", six bytes, so about 600,000 bytes reach the parser in roughly ten
  // 64 KiB reads.
  for (int i = 0; i < 100000; ++i) wire += "1\r\nx\r\n";
  wire += "0\r\n\r\n";
  RequestParser parser;
  std::string input;
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(feed(parser, input, wire, 64 * 1024), Status::complete);  // the event loop's reads
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(parser.take().body, std::string(100000, 'x'));
  // The bound of 400 ms only separates linear from quadratic work on 100,000 chunk lines.
  EXPECT_LT(took, std::chrono::milliseconds(400));
}

// Each test gets a folder named after the process id under the system temp directory, and
// remove_all clears it afterwards. files_left counts what the readers left behind.
class UploadFolder : public ::testing::Test {
 protected:
  UploadFolder()
      : folder_(std::filesystem::temp_directory_path() /
                ("multipart-test-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(folder_);
  }
  ~UploadFolder() override { std::filesystem::remove_all(folder_); }
  std::size_t files_left() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder_),
                                                  std::filesystem::directory_iterator()));
  }
  // Binary mode keeps the bytes exactly as written, for comparison with the sent upload.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::filesystem::path folder_;
};

TEST_F(UploadFolder, FilePartsStreamToDiskWhateverThePieces) {
  // Bytes that look like the start of a delimiter must reach the file unchanged.
  std::string bytes("\x89PNG\r\n--\0\r\n--Bound\r\n--Boundar", 29);
  // The length 29 is given explicitly so the embedded zero byte stays in the string. Then 2000
  // bytes step through char values by seven, wrapping around, to cover arbitrary content.
  for (int i = 0; i < 2000; ++i) bytes += static_cast<char>(i * 7);
  const std::string body =
      "--Boundary\r\nContent-Disposition: form-data; name=\"strategy\"\r\n\r\nkeep_backup\r\n"
      "--Boundary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.zip\"\r\n"
      "Content-Type: application/zip\r\n\r\n" +
      bytes + "\r\n--Boundary--\r\n";
  // Piece sizes of 1, 5, 4096 and the whole body move the split points across every delimiter.
  for (std::size_t step : {std::size_t{1}, std::size_t{5}, std::size_t{4096}, body.size()}) {
    {
      MultipartReader reader("Boundary", folder_);
      std::optional<Refusal> refused;
      // write returns a Refusal at the first problem, and feeding stops there.
      for (std::size_t at = 0; at < body.size() && !refused; at += step) {
        refused = reader.write(std::string_view(body).substr(at, step));
      }
      // finish is where a body that never reached its closing delimiter is refused.
      if (!refused) refused = reader.finish();
      ASSERT_FALSE(refused) << step << ": " << refused->detail;
      auto files = reader.files();
      auto parts = reader.take_parts();
      ASSERT_EQ(parts.size(), 2u);
      EXPECT_EQ(parts[0].content, "keep_backup") << "fields stay in memory";
      // Fields keep their content in memory and have no path. File parts keep no content, but a
      // size and a path inside folder_.
      EXPECT_TRUE(parts[0].path.empty());
      EXPECT_EQ(parts[1].filename, "b.zip");
      EXPECT_TRUE(parts[1].content.empty());
      EXPECT_EQ(parts[1].size, bytes.size());
      EXPECT_EQ(read(parts[1].path), bytes) << step;
      EXPECT_EQ(parts[1].path.parent_path(), folder_);
    }
    EXPECT_EQ(files_left(), 0u) << "the file goes with its owner";
  }
}

TEST_F(UploadFolder, RefusedUploadsLeaveNoFileAndFieldsAreCapped) {
  {
    MultipartReader truncated("B", folder_);
    ASSERT_FALSE(truncated.write(
        "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nhalf"));
    // The file exists as soon as part of its content is written, before the upload is known to be
    // whole.
    EXPECT_EQ(files_left(), 1u);
    auto refused = truncated.finish();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_NE(refused->detail.find("not closed"), std::string::npos) << refused->detail;
  }
  // Destroying the refused reader removed its partial file.
  EXPECT_EQ(files_left(), 0u);

  MultipartReader::Limits limits;
  // A field cap of 16 against 30 bytes of content: even with the trailing bytes held back, the
  // field passes 16, and the refusal names the field.
  limits.max_field_bytes = 16;
  MultipartReader big_field("B", folder_, limits);
  // (the last bytes of a piece wait for the next one: they may begin a delimiter)
  auto refused = big_field.write(
      "--B\r\nContent-Disposition: form-data; name=\"strategy\"\r\n\r\n" + std::string(30, 'x'));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_NE(refused->detail.find("'strategy'"), std::string::npos) << refused->detail;

  // A head block right at its cap passes however the body is split; one byte more never does
  // (fuzzing found the cap applied to the block's ending when it came in a later piece).
  limits.max_part_head_bytes = 64;
  // The padding makes the Content-Disposition line exactly `head` bytes. 64 must pass and 65 must
  // be refused, both byte by byte and in one piece.
  for (std::size_t head : {std::size_t{64}, std::size_t{65}}) {
    std::string disposition = "Content-Disposition: form-data; name=\"f\"; x=";
    std::string body = "--B\r\n" + disposition + std::string(head - disposition.size(), 'x') +
                       "\r\n\r\nv\r\n--B--";
    for (std::size_t step : {std::size_t{1}, body.size()}) {
      MultipartReader reader("B", folder_, limits);
      std::optional<Refusal> verdict;
      for (std::size_t at = 0; at < body.size() && !verdict; at += step) {
        verdict = reader.write(std::string_view(body).substr(at, step));
      }
      if (!verdict) verdict = reader.finish();
      EXPECT_EQ(verdict.has_value(), head > 64) << head << " in pieces of " << step;
    }
  }

  // limits still caps part heads at 64 bytes, so 20,000 bytes without a line end are refused.
  // Parts are numbered from 1 in the detail.
  MultipartReader endless_head("B", folder_, limits);
  refused = endless_head.write("--B\r\nX-Long: " + std::string(20000, 'h'));
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->detail.find("headers of part 1 are larger"), std::string::npos);
}

TEST(Multipart, PartsKeepTheirBytesNamesAndTypes) {
  // The boundary parameter is quoted in the Content-Type. Preamble and epilogue around the
  // delimiters are ignored.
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
  // The cases cover a lower-case header name, an unquoted name, a filename* value percent-decoded
  // from UTF-8, and an empty part whose content is empty.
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
      // parse_multipart reports malformed bodies by throwing MultipartError. A return without a
      // throw is recorded as a failure.
      parse_multipart(c.type, c.body);
      ADD_FAILURE() << c.why << ": accepted";
    } catch (const MultipartError& e) {
      // Only a key phrase of each message is checked, not the whole text.
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.why << ": " << e.what();
    }
  }
}

TEST(RequestDecoding, TargetsQueriesAndMediaTypes) {
  // "+" becomes a space, percent escapes are decoded, a key without "=" gets an empty value, an
  // empty segment is skipped and "=v" gives an empty key.
  auto query = parse_query("q=h%C3%A9&flag&x=a+b&x=2&&=v");
  std::vector<std::pair<std::string, std::string>> pairs(query.begin(), query.end());
  // The expected order shows pairs coming out sorted by key, with repeated keys kept in the order
  // sent.
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{
                       {"", "v"}, {"flag", ""}, {"q", "h\xc3\xa9"}, {"x", "a b"}, {"x", "2"}}));

  // JSON means application/json or a "+json" subtype, in any case, with parameters ignored. A
  // parameter that merely mentions application/json does not count.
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
