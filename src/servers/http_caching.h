// How the web build's files are cached by browsers and which stored encoding of a file is sent:
// validators (ETag, Last-Modified), the conditional-request check behind 304 answers, and the
// choice between a file and its precompressed copies by Accept-Encoding.
// Pure functions of their arguments (and of the file system for `file_validators`), safe from
// any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendral {

// Cache-Control of a file whose name never changes while its content does not (hashed build
// output): a year, without revalidation.
inline constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
// Cache-Control of everything else the build serves: kept, but checked with the server first.
inline constexpr std::string_view kRevalidate = "no-cache";

// True for a file the build names by its content: directly under "assets/", with a stem that ends
// in "-" and a hash of 8 or more letters, digits, "_" or "-" (as in "assets/main-BhOVFKiE.js").
bool is_hashed_asset(std::string_view relative_path);

// The content codings a request's Accept-Encoding accepts, from `offered` (in the server's order
// of preference), with q=0 honoured and "*" standing for any coding not named. Absent header:
// none (identity only).
std::vector<std::string> accepted_codings(std::optional<std::string_view> accept_encoding,
                                          const std::vector<std::string>& offered);

// "Sun, 06 Nov 1994 08:49:37 GMT" for a time; parse_http_date reads that form back (whole
// seconds) and gives empty for anything else.
std::string http_date(std::chrono::system_clock::time_point time);
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

struct Validators {
  std::string etag;           // strong, quoted: "<size>-<modification time in ns>[-<coding>]"
  std::string last_modified;  // HTTP date of the modification time
  std::chrono::system_clock::time_point modified;
};

// The validators of a file as it is stored now (`coding` tells apart the copies of one file);
// empty when the file cannot be examined.
std::optional<Validators> file_validators(const std::string& path, std::string_view coding = "");

// The validators of a body made per request: the ETag is a digest of the body.
Validators body_validators(std::string_view body);

// True when a GET or HEAD with these request headers may be answered 304 Not Modified:
// If-None-Match lists the ETag (or "*"; weak tags compare by their value), or, only when there is
// no If-None-Match, If-Modified-Since is not before the modification time.
bool not_modified(std::optional<std::string_view> if_none_match,
                  std::optional<std::string_view> if_modified_since, const Validators& validators);

}  // namespace wendral
