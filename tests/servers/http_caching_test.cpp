// Cache validators, conditional requests and the choice of a stored encoding.
#include "servers/http_caching.h"

#include <gtest/gtest.h>

namespace wendral {
namespace {

using namespace std::chrono;

// The cases pin the name shape is_hashed_asset accepts: a file directly under assets/, with a
// non-empty name, a dash and then eight characters of letters, digits, "_" or "-" before the
// extension. A ".gz" copy of such a file counts as well, while a dot inside the hash, a sub-folder
// or a missing prefix rejects it.
TEST(HttpCaching, HashedAssetsAreTheBuildsContentNamedFiles) {
  struct Case {
    const char* path;
    bool hashed;
  } cases[] = {
      {"assets/main-BhOVFKiE.js", true},
      {"/assets/model-C7cNDtEP.css", true},
      {"assets/dist-a_b-C9d0.js", true},       // "_" and "-" are hash characters
      {"assets/main-BhOVFKiE.js.gz", true},    // a stored copy of a hashed file
      {"assets/app.js", false},                // no hash
      {"assets/main-BhOVFKi.js", false},       // seven characters
      {"assets/main-BhOVF.Ki.js", false},      // a dot inside
      {"main-BhOVFKiE.js", false},             // not under assets/
      {"assets/sub/main-BhOVFKiE.js", false},  // below it
      {"xassets/main-BhOVFKiE.js", false},
      {"assets/-BhOVFKiE.js", false},  // nothing before the hash
  };
  // The path is streamed into the failure message, so a failing row names itself.
  for (const auto& k : cases) EXPECT_EQ(is_hashed_asset(k.path), k.hashed) << k.path;
}

// The result keeps the order of `offered` (br before gzip) and filters it by the header. A q of 0
// refuses a coding, "*" stands for every coding not named, and a named entry overrides "*". For
// example, "br;q=0, *" leaves only gzip. Names and "q" match in any case around stray spaces, and
// a q outside 0..1 or left empty counts as no acceptance.
TEST(HttpCaching, AcceptedCodingsFollowQualitiesAndTheServersOrder) {
  const std::vector<std::string> offered = {"br", "gzip"};
  using List = std::vector<std::string>;
  struct Case {
    std::optional<std::string_view> header;
    List accepted;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"gzip, deflate, br, zstd", {"br", "gzip"}},  // the server's order, not the client's
      {"gzip", {"gzip"}},
      {"br;q=0", {}},
      {"br;q=0.0, gzip; q=0.001", {"gzip"}},
      {"*", {"br", "gzip"}},
      {"*;q=0, gzip", {"gzip"}},
      {"br;q=0, *", {"gzip"}},
      {" Br ; Q=0.5 ,GZIP", {"br", "gzip"}},
      {"gzip;q=2", {}},  // out of range: not an acceptance
      {"gzip;q=", {}},
      {"identity", {}},
      {"x-gzip", {}},
  };
  for (const auto& k : cases) {
    // value_or("(none)") keeps the missing header apart from the empty one in failure output.
    EXPECT_EQ(accepted_codings(k.header, offered), k.accepted) << k.header.value_or("(none)");
  }
}

// The first pair checks both directions against one fixed instant and its formatted text.
TEST(HttpCaching, HttpDatesRoundTripAndOtherFormsAreRefused) {
  auto time = system_clock::from_time_t(784111777);
  EXPECT_EQ(http_date(time), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), time);
  // A second instant checks that parsing inverts formatting beyond the one fixed example.
  EXPECT_EQ(parse_http_date(http_date(system_clock::from_time_t(1800000000))),
            system_clock::from_time_t(1800000000));
  // Only the fixed GMT form is read. The RFC 850 and asctime forms, a missing zone, an unknown
  // month, hour 25 and trailing text all give no value.
  for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                          "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Foo 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT x"}) {
    EXPECT_FALSE(parse_http_date(bad)) << bad;
  }
}

// last_modified is formatted from the same instant as modified, so the string and the time the
// comparison uses agree.
TEST(HttpCaching, NotModifiedComparesTagsFirstAndDatesOnlyWithoutThem) {
  Validators v;
  v.etag = "\"12-345\"";
  v.modified = system_clock::from_time_t(784111777);
  v.last_modified = http_date(v.modified);
  const char* same_time = "Sun, 06 Nov 1994 08:49:37 GMT";
  const char* later = "Sun, 06 Nov 1994 08:49:38 GMT";
  const char* earlier = "Sun, 06 Nov 1994 08:49:36 GMT";
  struct Case {
    std::optional<std::string_view> if_none_match, if_modified_since;
    bool not_modified;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {"\"12-345\"", std::nullopt, true},
      {"\"a\", \"12-345\"", std::nullopt, true},
      {"W/\"12-345\"", std::nullopt, true},
      {"*", std::nullopt, true},
      {"\"12-346\"", std::nullopt, false},
      {"12-345", std::nullopt, false},  // unquoted is another tag
      {std::nullopt, same_time, true},
      {std::nullopt, later, true},
      {std::nullopt, earlier, false},
      {std::nullopt, "not a date", false},
      {"\"other\"", same_time, false},  // a tag list decides alone
  };
  for (const auto& k : cases) {
    // The table shows that If-None-Match, when present, decides alone, with weak tags and "*"
    // matching. Only without it is If-Modified-Since read: not modified when the resource time is
    // at or before the header's, and modified when the header is unparseable.
    EXPECT_EQ(not_modified(k.if_none_match, k.if_modified_since, v), k.not_modified)
        << k.if_none_match.value_or("-") << " | " << k.if_modified_since.value_or("-");
  }
  // A body's tag has no date to compare.
  EXPECT_FALSE(not_modified(std::nullopt, later, body_validators("page")));
  // The same body gives the same tag on separate calls, so a tag a client stored keeps matching.
  EXPECT_EQ(body_validators("page").etag, body_validators("page").etag);
  EXPECT_NE(body_validators("page").etag, body_validators("page2").etag);
}

}  // namespace
}  // namespace wendral
