#include "servers/pages.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <vector>

#include "infra/confine.h"
#include "infra/files.h"
#include "infra/log.h"
#include "infra/text.h"
#include "servers/http_caching.h"
#include "servers/project_tree.h"
#include "servers/service.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
}

// "['name']", "[\"name\"]" or ".get('name')" after a mapping's name: the quoted key.
std::optional<std::string> subscript_key(std::string_view rest) {
  std::string_view inner;
  if (rest.size() >= 4 && rest.front() == '[' && rest.back() == ']') {
    inner = trim_blanks(rest.substr(1, rest.size() - 2));
  } else if (rest.size() >= 8 && rest.substr(0, 5) == ".get(" && rest.back() == ')') {
    inner = trim_blanks(rest.substr(5, rest.size() - 6));
  } else {
    return std::nullopt;
  }
  if (inner.size() < 2 || (inner.front() != '\'' && inner.front() != '"') ||
      inner.back() != inner.front()) {
    return std::nullopt;
  }
  return std::string(inner.substr(1, inner.size() - 2));
}

bool is_host_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
}

// The studio's root as a page's links should see it. Scheme and host come from the request
// (a proxy in front forwards its own); a scheme other than http(s), or a host that is not a
// plain name or address with a port, is replaced, so no request can point a page's relative
// links at another kind of address.
std::string page_base_url(const http::Request& request) {
  std::string scheme = "http";
  if (auto proto = request.header("x-forwarded-proto")) {
    std::string first = lower(trim_blanks(std::string_view(*proto).substr(0, proto->find(','))));
    if (first == "https") scheme = first;
  }
  std::string host = request.header("host").value_or("");
  if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_character)) {
    host = "127.0.0.1";
  }
  return scheme + "://" + host + "/";
}

// The page's own address: the root above followed by the target as the browser sent it.
std::string page_url(const http::Request& request) {
  std::string url = page_base_url(request);
  url.pop_back();
  return url + (request.raw_target.empty() ? request.path : request.raw_target);
}

// The value of one `request...` expression; empty optional when the expression is not one.
std::optional<std::string> request_value(std::string_view expr, const http::Request& request) {
  if (expr == "request.url") return page_url(request);
  if (expr == "request.base_url") return page_base_url(request);
  if (expr == "request.method") return request.method;
  if (expr == "request.url.path") return request.path;
  if (expr == "request.url.query") return request.query;
  if (expr == "request.client.host") return request.remote_addr;
  constexpr std::string_view headers = "request.headers";
  constexpr std::string_view params = "request.query_params";
  if (expr.substr(0, headers.size()) == headers) {
    if (auto key = subscript_key(expr.substr(headers.size()))) {
      return request.header(*key).value_or("");
    }
  }
  if (expr.substr(0, params.size()) == params) {
    if (auto key = subscript_key(expr.substr(params.size()))) {
      return request.query_param(*key).value_or("");
    }
  }
  return std::nullopt;
}

bool is_html_page(const fs::path& file) {
  std::string extension = file.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".html" || extension == ".htm";
}

// A page made for this request: revalidated at every use, and answered 304 when the browser
// already holds this very text.
void send_page(std::string html, const http::Request& request, http::Response& response,
               int status = 200) {
  Validators validators = body_validators(html);
  response.set_header("Cache-Control", std::string(kRevalidate));
  if (status == 200) {
    response.set_header("ETag", validators.etag);
    if (not_modified(request.header("if-none-match"), std::nullopt, validators)) {
      response.text("", "", 304);
      return;
    }
  }
  response.html(std::move(html), status);
}

// The stored encodings of a build file, in the order they are preferred: Brotli is smaller than
// gzip for the same text. The build writes them beside the file ("x.js.br", "x.js.gz").
const std::vector<std::string>& stored_codings() {
  static const std::vector<std::string> codings = {"br", "gzip"};
  return codings;
}

std::string_view coding_suffix(const std::string& coding) {
  return coding == "br" ? ".br" : ".gz";
}

// A file of the build as it is: the precompressed copy the browser accepts when there is one,
// with validators that let the browser keep it (for good when its name carries its hash).
void send_static_file(const fs::path& root, const fs::path& file, const http::Request& request,
                      http::Response& response) {
  fs::path chosen = file;
  std::string coding;
  std::error_code ec;
  for (const auto& c : accepted_codings(request.header("accept-encoding"), stored_codings())) {
    fs::path copy = file;
    copy += coding_suffix(c);
    // The copy must be a real file inside the build, like the file itself.
    if (fs::is_regular_file(copy, ec) && lies_inside(root, copy)) {
      chosen = copy;
      coding = c;
      break;
    }
  }
  std::string relative = file.lexically_relative(fs::canonical(root, ec)).generic_string();
  response.set_header("Cache-Control",
                      std::string(is_hashed_asset(relative) ? kImmutable : kRevalidate));
  response.set_header("Vary", "Accept-Encoding");
  auto validators = file_validators(chosen.string(), coding);
  if (validators) {
    response.set_header("ETag", validators->etag);
    response.set_header("Last-Modified", validators->last_modified);
    if (not_modified(request.header("if-none-match"), request.header("if-modified-since"),
                     *validators)) {
      response.text("", "", 304);
      return;
    }
  }
  response.send_file(chosen, http::content_type_for(file));
  if (!coding.empty()) response.set_header("Content-Encoding", coding);
}

// An HTML page of the build is rendered like the page routes: its `{{ request.base_url }}`
// makes its relative links resolve from the studio's root wherever the page is served (a
// not-found page under /a/b/ would otherwise link to /a/b/app). Other files go as they are.
// `status` is that of a page; a file is always found.
void send_build_file(const fs::path& root, const fs::path& file, const http::Request& request,
                     http::Response& response, int status = 200) {
  if (!is_html_page(file)) {
    send_static_file(root, file, request, response);
    return;
  }
  auto text = try_read_file(file);
  if (!text) throw std::runtime_error("cannot read " + file.filename().string());
  send_page(render_page_template(*text, request), request, response, status);
}

void send_not_found(const fs::path& root, const http::Request& request, http::Response& response) {
  fs::path page = root / "404.html";
  std::error_code ec;
  if (fs::is_regular_file(page, ec)) {
    send_build_file(root, page, request, response, 404);
    return;
  }
  response.text("Not Found", "text/plain; charset=utf-8", 404);
}

}  // namespace

std::string render_page_template(std::string_view text, const http::Request& request) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    std::string_view expr = trim_blanks(text.substr(open + 2, close - open - 2));
    out.append(text.substr(pos, open - pos));
    if (auto value = request_value(expr, request)) {
      append_escaped(out, *value);
    } else {
      out.append(text.substr(open, close + 2 - open));
    }
    pos = close + 2;
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<fs::path> resolve_inside(const fs::path& root, std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  if (relative.empty()) {
    // The build's own folder: "/" is answered by its index.html.
    std::error_code ec;
    fs::path base = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    return base;
  }
  return confine_path(root, relative);
}

http::Handler static_files_handler(fs::path root) {
  return [root = std::move(root)](const http::Request& request, http::Response& response) {
    auto path = resolve_inside(root, request.path);
    std::error_code ec;
    if (!path) {
      send_not_found(root, request, response);
      return;
    }
    if (fs::is_directory(*path, ec)) {
      fs::path index = *path / "index.html";
      if (!fs::is_regular_file(index, ec)) {
        send_not_found(root, request, response);
        return;
      }
      // A folder named without its trailing slash: send the browser to the folder so the
      // page's relative links resolve inside it.
      if (!request.path.empty() && request.path.back() != '/') {
        response.text("", "text/plain; charset=utf-8", 307);
        response.set_header(
            "Location", request.path + "/" + (request.query.empty() ? "" : "?" + request.query));
        return;
      }
      send_build_file(root, index, request, response);
      return;
    }
    if (fs::is_regular_file(*path, ec)) {
      send_build_file(root, *path, request, response);
      return;
    }
    send_not_found(root, request, response);
  };
}

fs::path find_web_build(const fs::path& program_dir, const fs::path& resources) {
  const fs::path candidates[] = {program_dir / "web-build", resources / "web-build",
                                 resources / "build" / "web-build"};
  std::error_code ec;
  for (const auto& candidate : candidates) {
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return candidates[0];
}

void register_pages(http::Router& router, const fs::path& build) {
  auto templates = std::make_shared<std::map<std::string, std::string>>();
  std::error_code ec;
  if (fs::is_directory(build, ec)) {
    for (const char* name :
         {"app.html", "app/detail.html", "workflow.html", "workflow/detail.html"}) {
      if (auto text = try_read_file(build / name)) (*templates)[name] = *text;
    }
  }
  auto page = [templates](std::string name) {
    return [templates, name](const http::Request& request, http::Response& response) {
      auto it = templates->find(name);
      if (it == templates->end()) {
        throw std::runtime_error("page template " + name + " is not in the web build");
      }
      send_page(render_page_template(it->second, request), request, response);
    };
  };
  router.get("/", page("app.html"));
  router.get("/app", page("app.html"));
  router.get("/app/detail", page("app/detail.html"));
  router.get("/workflow", page("workflow.html"));
  router.get("/workflow/detail", page("workflow/detail.html"));
  router.get("/about",
             [](const http::Request&, http::Response& response) { response.json("About Page"); });
}

void register_pages(http::Router& router) {
  register_pages(router, web_build_path);
}

}  // namespace wendral
