#include "servers/pages.h"

#include <map>
#include <memory>

#include "infra/files.h"
#include "infra/log.h"
#include "servers/project_tree.h"
#include "servers/service.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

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
    inner = trim(rest.substr(1, rest.size() - 2));
  } else if (rest.size() >= 8 && rest.substr(0, 5) == ".get(" && rest.back() == ')') {
    inner = trim(rest.substr(5, rest.size() - 6));
  } else {
    return std::nullopt;
  }
  if (inner.size() < 2 || (inner.front() != '\'' && inner.front() != '"') ||
      inner.back() != inner.front()) {
    return std::nullopt;
  }
  return std::string(inner.substr(1, inner.size() - 2));
}

// The value of one `request...` expression; empty optional when the expression is not one.
std::optional<std::string> request_value(std::string_view expr, const http::Request& request) {
  if (expr == "request.url") return request.url();
  if (expr == "request.base_url") return request.base_url();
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

bool has_dot_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool is_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

void send_not_found(const fs::path& root, http::Response& response) {
  fs::path page = root / "404.html";
  std::error_code ec;
  if (fs::is_regular_file(page, ec)) {
    response.send_file(page);
    response.status = 404;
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
    std::string_view expr = trim(text.substr(open + 2, close - open - 2));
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
  if (relative.find('\0') != std::string_view::npos || has_dot_dot_segment(relative)) {
    return std::nullopt;
  }
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path candidate = fs::weakly_canonical(base / fs::path(std::string(relative)), ec);
  if (ec || !is_within(base, candidate)) return std::nullopt;
  return candidate;
}

http::Handler static_files_handler(fs::path root) {
  return [root = std::move(root)](const http::Request& request, http::Response& response) {
    auto path = resolve_inside(root, request.path);
    std::error_code ec;
    if (!path) {
      send_not_found(root, response);
      return;
    }
    if (fs::is_directory(*path, ec)) {
      fs::path index = *path / "index.html";
      if (!fs::is_regular_file(index, ec)) {
        send_not_found(root, response);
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
      response.send_file(index);
      return;
    }
    if (fs::is_regular_file(*path, ec)) {
      response.send_file(*path);
      return;
    }
    send_not_found(root, response);
  };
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
      response.html(render_page_template(it->second, request));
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
