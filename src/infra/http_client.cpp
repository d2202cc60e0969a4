/*
 * Makes HTTP requests through libcurl, using one easy handle per thread that is reset before each
 * attempt. Every public call fills a RequestPlan and hands it to perform. perform adds trace
 * headers, sets proxy, timeouts and an idle watch, then picks where the body goes: a string, a
 * file or a chunk handler. It retries transport failures with a doubling pause. Only 2xx bodies
 * reach a file or handler; any other body is kept in HttpResponse::body, and HTTP error statuses
 * are returned, never thrown. ServerSentEventReader turns streamed chunks into events for
 * http_stream_events.
 */
#include "infra/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "infra/settings_registry.h"
#include "infra/text.h"
#include "infra/trace.h"
#include "infra/url.h"

namespace wendral {

namespace {

// curl_global_init must run once per process before any handle exists; call_once also covers
// threads making their first request at the same moment.
std::once_flag g_curl_init;

void ensure_curl_initialised() {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returning exactly size * count tells libcurl every byte was taken; any other count ends the
// transfer with a write error.
size_t append_to_string(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Called once per header line. Names are lower-cased so HttpResponse::header can match any case,
// and the blank line that ends the block has no colon and is skipped.
size_t collect_header(char* data, size_t size, size_t count, void* target) {
  std::string_view line(data, size * count);
  auto* headers = static_cast<HttpHeaders*>(target);
  // A new status line (after a redirect or a 100 Continue) starts a new header block.
  if (line.starts_with("HTTP/")) {
    // Dropping earlier blocks leaves only the final response's headers after redirects.
    headers->clear();
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    headers->emplace_back(lower(trim(line.substr(0, colon))),
                          std::string(trim(line.substr(colon + 1))));
  return size * count;
}

// The handle is kept so each chunk can look up the status; 2xx bytes go to `file`, any other body
// to `error_body`.
struct DownloadSink {
  CURL* handle = nullptr;
  std::FILE* file = nullptr;
  std::string* error_body = nullptr;
};

// Headers come before the body, so the status is already final when body bytes arrive. A short
// fwrite returns fewer bytes than given, which makes libcurl fail the transfer.
size_t write_download(char* data, size_t size, size_t count, void* target) {
  auto* sink = static_cast<DownloadSink*>(target);
  long status = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300) return std::fwrite(data, size, count, sink->file) * size;
  // A non-2xx answer leaves the file empty (it was opened "wb") and its text readable in the
  // response.
  sink->error_body->append(data, size * count);
  return size * count;
}

// Where the pieces of a streamed answer go: a 2xx body to the caller's handler, any other body
// into the response. libcurl must not see an exception, so one is carried out beside it.
struct StreamSink {
  CURL* handle = nullptr;
  const HttpChunkHandler* on_chunk = nullptr;
  std::string* error_body = nullptr;
  // Set once the handler has seen 2xx data; perform then refuses to retry, since a second attempt
  // would hand it the same chunks again.
  bool delivered = false;
  // The handler asked to stop; perform turns the write error this causes into a normal finish.
  bool stopped = false;
  std::exception_ptr error;
};

size_t write_stream(char* data, size_t size, size_t count, void* target) {
  auto* sink = static_cast<StreamSink*>(target);
  const size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    sink->error_body->append(data, length);
    return length;
  }
  sink->delivered = true;
  try {
    if ((*sink->on_chunk)(std::string_view(data, length))) return length;
    sink->stopped = true;
  } catch (...) {
    sink->error = std::current_exception();
  }
  // For an empty chunk, 0 would equal `length` and go on, so 1 is returned instead.
  return length == 0 ? 1 : 0;  // any count but `length` makes libcurl stop the transfer
}

// Ends a transfer once no byte has moved either way for `limit`. libcurl calls this about once a
// second while a transfer is quiet, and more often while data moves.
struct IdleWatch {
  std::chrono::milliseconds limit{0};
  std::chrono::steady_clock::time_point last_change = std::chrono::steady_clock::now();
  // Last totals seen; any change, even of a single byte, restarts the quiet period.
  curl_off_t received = 0;
  curl_off_t sent = 0;
  // Lets perform report the stop as an idle timeout rather than libcurl's abort message.
  bool fired = false;
};

// Arguments are download total, downloaded, upload total, uploaded. A non-zero return aborts the
// transfer. Example: with a limit of 30000 ms and the counts unchanged, a call 10 s after the last
// change returns 0; one 30 s after returns 1.
int watch_idle(void* target, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* watch = static_cast<IdleWatch*>(target);
  const auto now = std::chrono::steady_clock::now();
  if (received != watch->received || sent != watch->sent) {
    watch->received = received;
    watch->sent = sent;
    watch->last_change = now;
    return 0;
  }
  if (now - watch->last_change < watch->limit) return 0;
  watch->fired = true;
  return 1;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// One easy handle per thread: libcurl keeps that thread's connections alive between calls.
CURL* thread_handle() {
  struct Holder {
    CURL* handle = nullptr;
    ~Holder() {
      if (handle) curl_easy_cleanup(handle);
    }
  };
  // Destroyed at thread exit, which cleans up the handle and its connections.
  thread_local Holder holder;
  ensure_curl_initialised();
  if (holder.handle == nullptr) holder.handle = curl_easy_init();
  if (holder.handle == nullptr) throw HttpTransportError("cannot create an HTTP client handle");
  // Reset clears every option and callback pointer left by the previous request (they point at
  // objects that are gone) but keeps the live connections and caches.
  curl_easy_reset(holder.handle);
  return holder.handle;
}

// What one request needs besides its URL; body setup is applied on each attempt.
struct RequestPlan {
  std::string method;
  std::string url;
  // A view: the caller's bytes must outlive perform, because POSTFIELDS does not copy them.
  std::string_view body;
  // Separates "send an empty body" from "send none"; see http_request.
  bool has_body = false;
  std::string content_type;
  curl_mime* mime = nullptr;
  const std::filesystem::path* download = nullptr;
  // At most one sink is used: on_chunk first, then download, else the body string.
  const HttpChunkHandler* on_chunk = nullptr;
};

HttpResponse perform(const RequestPlan& plan, const HttpOptions& options) {
  Span span("HTTP " + plan.method, SpanKind::client);
  // Without the query: a query string may carry a key.
  span.set_attribute("http.url", url_for_record(plan.url));
  // A copy, so trace headers and Content-Type are added without touching the caller's options.
  HttpHeaders all_headers = options.headers;
  for (auto& header : outgoing_trace_headers()) all_headers.push_back(std::move(header));
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  if (!plan.content_type.empty()) all_headers.emplace_back("Content-Type", plan.content_type);
  auto append_line = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) throw HttpTransportError("out of memory building request headers");
    // curl_slist_append returns the same head for a non-empty list, so the old pointer is released
    // rather than freed by reset.
    header_list.release();
    header_list.reset(next);
  };
  // "Name;" is libcurl's form of a header sent with an empty value.
  for (const auto& [name, value] : all_headers)
    append_line(value.empty() ? name + ";" : name + ": " + value);
  // "Name:" removes a header: libcurl would otherwise send "Expect: 100-continue" for large bodies
  // and wait for it (and an empty Expect header makes strict servers answer 417).
  append_line("Expect:");

  // Worked out once and reused by every attempt.
  std::optional<std::string> proxy = proxy_for_url(plan.url);
  const std::string no_proxy = setting_value(settings::kNoProxy);
  // A negative max_retries counts as 0; max_retries 2 gives 3 attempts.
  int attempts = std::max(0, options.max_retries) + 1;
  auto backoff = options.retry_backoff;
  for (int attempt = 1;; ++attempt) {
    // Each attempt gets a freshly reset handle, so every option below is set again.
    CURL* h = thread_handle();
    HttpResponse response;
    // Zeroed so an empty text means libcurl left no message, and curl_easy_strerror is used
    // instead.
    char error_text[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, plan.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    // Stops libcurl from using signals for its timeouts, which a program with several threads
    // needs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // An empty string offers every encoding libcurl can decode and decodes the answer
    // automatically.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // An empty proxy text switches off libcurl's own reading of the environment, whose rules
    // (lower-case names only for http://, loopback not exempt) differ from ours.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    // A zero duration leaves the option at libcurl's default after the reset (no total limit).
    if (options.timeout.count() > 0)
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    if (options.connect_timeout.count() > 0)
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options.connect_timeout.count()));
    // Lives on the stack for this attempt only; libcurl uses its address just during
    // curl_easy_perform.
    IdleWatch idle{.limit = options.idle_timeout};
    if (options.idle_timeout.count() > 0) {
      // Without NOPROGRESS 0 libcurl never calls the progress callback.
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watch_idle);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &idle);
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
    // Headers go into this attempt's response, so a failed attempt's headers are discarded with
    // it.
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

    if (plan.mime != nullptr) {
      curl_easy_setopt(h, CURLOPT_MIMEPOST, plan.mime);
    } else if (plan.has_body) {
      // A non-null pointer is passed even for an empty body, and the explicit size lets bytes
      // after a NUL be sent too.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, plan.body.empty() ? "" : plan.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(plan.body.size()));
    }
    // POSTFIELDS and MIMEPOST already make a POST, so other methods override the verb. Example:
    // http_request("DELETE", url, "") sends an empty body with CUSTOMREQUEST "DELETE", and GET
    // with a body also goes out as CUSTOMREQUEST.
    if (plan.method == "GET" && plan.mime == nullptr && !plan.has_body) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (plan.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (plan.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, plan.method.c_str());
    }

    // Closes the file if a throw comes between opening it and the explicit close below.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, std::fclose);
    DownloadSink sink;
    StreamSink stream;
    if (plan.on_chunk != nullptr) {
      stream = {h, plan.on_chunk, &response.body};
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_stream);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &stream);
    } else if (plan.download != nullptr) {
      if (plan.download->has_parent_path())
        std::filesystem::create_directories(plan.download->parent_path());
      // "wb" truncates, so each retry starts the file again from nothing.
      file.reset(std::fopen(plan.download->c_str(), "wb"));
      if (!file) throw HttpTransportError("cannot write " + plan.download->string());
      sink = {h, file.get(), &response.body};
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_download);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    } else {
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_to_string);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    }

    CURLcode code = curl_easy_perform(h);
    // fclose flushes buffered bytes, so a write failure can show up only here. It is reported only
    // when the transfer itself succeeded; otherwise libcurl's error wins. release stops the
    // unique_ptr from closing the file a second time.
    if (file && std::fclose(file.release()) != 0 && code == CURLE_OK)
      throw HttpTransportError("cannot write " + plan.download->string());
    // The handler's exception goes to the caller as thrown, and no retry follows.
    if (stream.error) std::rethrow_exception(stream.error);
    if (code == CURLE_WRITE_ERROR && stream.stopped) code = CURLE_OK;
    if (code == CURLE_OK) {
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
      span.set_attribute("http.response.status_code", static_cast<std::int64_t>(response.status));
      // A 5xx answer is still returned; only the trace span records it as a failure.
      if (response.status >= 500) span.set_failed();
      return response;
    }
    std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    if (idle.fired)
      reason = "nothing arrived for " + std::to_string(options.idle_timeout.count()) + " ms";
    // Example: retry_backoff 500 ms with max_retries 2 waits 500 ms, then 1000 ms, and throws on
    // the third failure.
    if (attempt >= attempts || stream.delivered) {
      span.set_failed();
      throw HttpTransportError(plan.method + " " + plan.url + " failed: " + reason);
    }
    std::this_thread::sleep_for(backoff);
    backoff *= 2;
  }
}

}  // namespace

// Returns the first match for the name in any case; a missing header and an empty one both give
// "".
std::string HttpResponse::header(std::string_view name) const {
  std::string wanted = lower(name);
  for (const auto& [key, value] : headers)
    if (key == wanted) return value;
  return "";
}

Json HttpResponse::json() const {
  return parse_json(body);
}

// Unparsable URLs and loopback hosts never use a proxy. https and http look up their own setting
// first, then the all-protocol one; other schemes use only the all-protocol one.
std::optional<std::string> proxy_for_url(std::string_view url) {
  std::optional<Url> parsed = parse_url(url);
  if (!parsed || is_loopback_host(parsed->host)) return std::nullopt;
  std::string proxy;
  if (parsed->scheme == "https") {
    proxy = setting_value(settings::kHttpsProxy);
  } else if (parsed->scheme == "http") {
    proxy = setting_value(settings::kHttpProxy);
  }
  if (proxy.empty()) proxy = setting_value(settings::kAllProxy);
  if (proxy.empty()) return std::nullopt;
  return proxy;
}

HttpResponse http_request(std::string_view method, const std::string& url, std::string_view body,
                          std::string_view content_type, const HttpOptions& options) {
  RequestPlan plan;
  plan.method = std::string(method);
  plan.url = url;
  plan.body = body;
  // GET and HEAD send a body only when one is given; every other method always sends one, so an
  // empty POST goes out with a zero length.
  plan.has_body = !body.empty() || (method != "GET" && method != "HEAD");
  plan.content_type = std::string(content_type);
  return perform(plan, options);
}

HttpResponse http_get(const std::string& url, const HttpOptions& options) {
  return http_request("GET", url, {}, {}, options);
}

HttpResponse http_post_json(const std::string& url, const Json& body, const HttpOptions& options) {
  // `text` stays alive in this frame for the whole request, because the plan holds only a view of
  // it.
  std::string text = dumps(body);
  return http_request("POST", url, text, "application/json", options);
}

HttpResponse http_post_multipart(const std::string& url, const std::vector<MultipartPart>& parts,
                                 const HttpOptions& options) {
  CURL* h = thread_handle();
  // Freed by MimeDeleter after perform returns, so every attempt posts the same parts.
  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(h));
  for (const MultipartPart& part : parts) {
    curl_mimepart* p = curl_mime_addpart(mime.get());
    curl_mime_name(p, part.name.c_str());
    if (part.file) {
      if (curl_mime_filedata(p, part.file->c_str()) != CURLE_OK)
        throw HttpTransportError("cannot read " + part.file->string());
    } else {
      curl_mime_data(p, part.data.data(), part.data.size());
    }
    // curl_mime_filedata also sets the file name from the path; ours wins (or none is sent).
    curl_mime_filename(p, part.filename.empty() ? nullptr : part.filename.c_str());
    if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
  }
  RequestPlan plan;
  plan.method = "POST";
  plan.url = url;
  plan.mime = mime.get();
  return perform(plan, options);
}

HttpResponse http_stream(std::string_view method, const std::string& url, std::string_view body,
                         std::string_view content_type, const HttpChunkHandler& on_chunk,
                         const HttpOptions& options) {
  RequestPlan plan;
  plan.method = std::string(method);
  plan.url = url;
  plan.body = body;
  plan.has_body = !body.empty() || (method != "GET" && method != "HEAD");
  plan.content_type = std::string(content_type);
  plan.on_chunk = &on_chunk;
  return perform(plan, options);
}

// Splits on LF, CR or CRLF. A partial line is kept in pending_ across calls. Example: pieces
// "data: a\r" and "\n\n" end the line "data: a" on the CR, skip the LF in the next piece, and the
// second LF gives the blank line that sends the event. Returns false once the handler asks to
// stop; the rest of the piece is then dropped.
bool ServerSentEventReader::feed(std::string_view piece) {
  for (const char c : piece) {
    // The LF of a CRLF (which may arrive in the next piece) ends no second line.
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;
    }
    if (c != '\n' && c != '\r') {
      pending_ += c;
      continue;
    }
    after_cr_ = c == '\r';
    std::string line;
    line.swap(pending_);
    if (!take_line(line)) return false;
  }
  return true;
}

bool ServerSentEventReader::take_line(std::string_view line) {
  // A blank line ends the event: its fields are cleared either way, but it goes to the handler
  // only when it had a data line.
  if (line.empty()) {
    ServerSentEvent event;
    std::swap(event, event_);
    const bool dispatch = has_data_;
    has_data_ = false;
    return dispatch ? on_event_(event) : true;
  }
  // A line beginning with ':' is a comment and is ignored.
  if (line.front() == ':') return true;
  const size_t colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  // A field name with no colon gets an empty value, and only one leading space of a value is
  // removed.
  std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (name == "data") {
    // Several data lines are joined with '\n', so "data: a", "data: b" then a blank line give
    // "a\nb". Field names other than data, event and id are ignored.
    if (has_data_) event_.data += '\n';
    event_.data.append(value);
    has_data_ = true;
  } else if (name == "event") {
    event_.event = value.empty() ? "message" : std::string(value);
  } else if (name == "id") {
    event_.id = std::string(value);
  }
  return true;
}

HttpResponse http_stream_events(std::string_view method, const std::string& url,
                                std::string_view body, std::string_view content_type,
                                const ServerSentEventHandler& on_event,
                                const HttpOptions& options) {
  // The reader lives only for this call, so a final event with no blank line after it is never
  // sent.
  ServerSentEventReader reader(on_event);
  return http_stream(
      method, url, body, content_type,
      [&reader](std::string_view chunk) { return reader.feed(chunk); }, options);
}

// For a non-2xx answer the file is left empty and the error text is in the response body; the
// caller must check the status.
HttpResponse http_download(const std::string& url, const std::filesystem::path& destination,
                           const HttpOptions& options) {
  RequestPlan plan;
  plan.method = "GET";
  plan.url = url;
  plan.download = &destination;
  return perform(plan, options);
}

}  // namespace wendral
