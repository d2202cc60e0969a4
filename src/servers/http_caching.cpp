/*
 * Builds the HTTP caching and content-coding answers for served files. `file_validators` turns a
 * file's stat data into a strong ETag and a Last-Modified date, `body_validators` digests a body
 * made per request, and `not_modified` checks a request's conditional headers against either.
 * `accepted_codings` reads Accept-Encoding through `quality`. `http_date` writes dates and
 * `parse_http_date` reads the same fixed form back, in whole seconds.
 */
#include "servers/http_caching.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "infra/hash.h"
#include "infra/text.h"

namespace wendral {

namespace {

bool is_hash_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

// The q value of one Accept-Encoding element's parameters ("q=0.5"); 1 when absent, 0 when
// unreadable, so a garbled element never turns a coding on.
double quality(std::string_view parameters) {
  // Only the first parameter named q counts: "level=1;q=0.3" skips "level=1" and gives 0.3, and
  // "q=0.3;q=1" gives 0.3.
  while (!parameters.empty()) {
    std::size_t semicolon = parameters.find(';');
    std::string_view parameter = trim_blanks(parameters.substr(0, semicolon));
    parameters = semicolon == std::string_view::npos ? "" : parameters.substr(semicolon + 1);
    if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') ||
        parameter[1] != '=') {
      continue;
    }
    std::string value(trim_blanks(parameter.substr(2)));
    char* end = nullptr;
    double q = std::strtod(value.c_str(), &end);
    // strtod must consume the whole value, so "q=0.5x" or a bare "q=" gives 0, as does a value
    // outside 0 to 1 such as "q=2".
    if (value.empty() || end != value.c_str() + value.size() || q < 0 || q > 1) return 0;
    return q;
  }
  return 1;
}

std::string etag_value(std::string_view tag) {
  tag = trim_blanks(tag);
  // A weak tag W/"x" compares by its quoted value "x"; the quotes stay, since stored ETags keep
  // theirs.
  if (tag.size() >= 2 && (tag[0] == 'W' || tag[0] == 'w') && tag[1] == '/') tag.remove_prefix(2);
  return std::string(tag);
}

}  // namespace

// Leading slashes are dropped first. The stem runs to the first dot and must be at least ten
// characters long, with '-' nine from its end and eight hash characters after it: for
// "main-BhOVFKiE", 13 - 8 - 1 = 4 is the dash.
bool is_hashed_asset(std::string_view relative_path) {
  while (!relative_path.empty() && relative_path.front() == '/') relative_path.remove_prefix(1);
  constexpr std::string_view folder = "assets/";
  if (relative_path.substr(0, folder.size()) != folder) return false;
  std::string_view name = relative_path.substr(folder.size());
  if (name.find('/') != std::string_view::npos) return false;
  std::size_t dot = name.find('.');
  std::string_view stem = name.substr(0, dot);
  constexpr std::size_t kHash = 8;
  if (stem.size() < kHash + 2) return false;
  std::size_t dash = stem.size() - kHash - 1;
  if (stem[dash] != '-') return false;
  for (char c : stem.substr(dash + 1)) {
    if (!is_hash_character(c)) return false;
  }
  return true;
}

std::vector<std::string> accepted_codings(std::optional<std::string_view> accept_encoding,
                                          const std::vector<std::string>& offered) {
  std::vector<std::string> accepted;
  // A present header that names nothing accepts nothing either, because every q then falls back to
  // 0.
  if (!accept_encoding) return accepted;
  // Per offered coding: its own q when named, otherwise the q of "*" when present.
  std::vector<std::optional<double>> named(offered.size());
  std::optional<double> any;
  std::string_view rest = *accept_encoding;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view element = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    std::size_t semicolon = element.find(';');
    std::string coding = lower(trim_blanks(element.substr(0, semicolon)));
    double q = semicolon == std::string_view::npos ? 1 : quality(element.substr(semicolon + 1));
    if (coding == "*") {
      any = q;
      continue;
    }
    for (std::size_t i = 0; i < offered.size(); ++i) {
      if (coding == offered[i]) named[i] = q;
    }
  }
  for (std::size_t i = 0; i < offered.size(); ++i) {
    // A coding's own q wins over "*": with "gzip;q=0, *;q=0.5" and offered {"br", "gzip"}, br
    // takes 0.5 from "*" and gzip keeps 0, so only "br" is returned. A coding named twice keeps
    // its last q.
    double q = named[i].value_or(any.value_or(0));
    if (q > 0) accepted.push_back(offered[i]);
  }
  return accepted;
}

std::string http_date(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // The English names are fixed by HTTP, whatever the locale.
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string value(trim_blanks(text));
  char day[4] = {}, month[4] = {};
  std::tm utc{};
  int consumed = 0;
  // %n is not counted among the 7 conversions; requiring it to equal the length refuses trailing
  // text. The weekday is only checked to be letters.
  if (std::sscanf(value.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", day,
                  &utc.tm_mday, month, &utc.tm_year, &utc.tm_hour, &utc.tm_min, &utc.tm_sec,
                  &consumed) != 7 ||
      consumed != static_cast<int>(value.size())) {
    return std::nullopt;
  }
  utc.tm_mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(month) == months[i]) utc.tm_mon = i;
  }
  // The day is only limited to 1 to 31, not checked against the month; seconds may reach 60 for a
  // leap second.
  if (utc.tm_mon < 0 || utc.tm_mday < 1 || utc.tm_mday > 31 || utc.tm_hour > 23 ||
      utc.tm_min > 59 || utc.tm_sec > 60) {
    return std::nullopt;
  }
  utc.tm_year -= 1900;
  return std::chrono::system_clock::from_time_t(timegm(&utc));
}

std::optional<Validators> file_validators(const std::string& path, std::string_view coding) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // `modified` keeps whole seconds, like the dates If-Modified-Since carries; the ETag below keeps
  // the nanoseconds.
  auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec);
  Validators v;
  v.modified = std::chrono::system_clock::time_point(since_epoch);
  // A 1200-byte file modified at 5 s plus 7 ns gets "1200-5000000007", and its gzip copy
  // "1200-5000000007-gzip".
  std::string tag = std::to_string(info.st_size) + "-" +
                    std::to_string(static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL +
                                   info.st_mtim.tv_nsec);
  if (!coding.empty()) tag += "-" + std::string(coding);
  v.etag = "\"" + tag + "\"";
  v.last_modified = http_date(v.modified);
  return v;
}

Validators body_validators(std::string_view body) {
  Validators v;
  // The first 32 hex digits of the SHA-256. Last-Modified stays empty, so `not_modified` matches
  // such a body only by its ETag.
  v.etag = "\"" + sha256_hex(body).substr(0, 32) + "\"";
  return v;
}

bool not_modified(std::optional<std::string_view> if_none_match,
                  std::optional<std::string_view> if_modified_since, const Validators& validators) {
  // A present If-None-Match alone decides: a list without a match gives false even when
  // If-Modified-Since would pass.
  if (if_none_match) {
    std::string_view rest = *if_none_match;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string tag = etag_value(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
      if (tag == "*" || tag == validators.etag) return true;
    }
    return false;
  }
  if (!if_modified_since || validators.last_modified.empty()) return false;
  auto since = parse_http_date(*if_modified_since);
  return since && validators.modified <= *since;
}

}  // namespace wendral
