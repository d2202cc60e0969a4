// The editor's pages and its static build. The pages ("/", "/app", "/app/detail", "/workflow",
// "/workflow/detail") are HTML files of the web build rendered as templates whose one variable is
// the request; every other GET that no route takes is served from the build folder.
// Templates are read once at start; afterwards everything here is read-only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "servers/http/router.h"

namespace wendral {

// Renders `{{ request... }}` expressions of a page template, HTML-escaped:
//   request.url, request.base_url, request.method, request.url.path, request.url.query,
//   request.client.host, request.headers['name'], request.query_params['name']
//   (also with double quotes, or .get('name')); an absent header or parameter renders empty.
// The scheme of request.url and request.base_url is http unless a proxy forwards https, and a
// Host header that is not a plain name or address with a port gives 127.0.0.1.
// Any other `{{ ... }}` is left as it is: the build's own scripts may contain braces.
std::string render_page_template(std::string_view text, const http::Request& request);

// The real file under `root` that `relative` (a request path, leading "/" optional) names, or
// empty when confine_path refuses it (a ".." segment, a backslash, a NUL, a link that resolves
// outside); the empty path names the real `root` itself.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& root,
                                                    std::string_view relative);

// The static web build as a fallback handler: a file is sent as it is, a folder by its
// index.html, anything else by the build's 404.html with status 404 (or a plain 404 when that is
// missing). HTML pages among them (.html, .htm) are rendered like the page routes.
// Caching: files under assets/ named by their hash are sent as immutable, everything else as
// "no-cache"; files carry an ETag and Last-Modified, rendered pages an ETag of their text, and a
// request whose validators match is answered 304 without a body. A file with a stored ".br" or
// ".gz" copy beside it is sent as that copy when Accept-Encoding allows (Brotli first).
http::Handler static_files_handler(std::filesystem::path root);

// The editor's build folder for a binary in `program_dir` whose resources are in `resources`: the
// first that exists of program_dir/web-build (the build folder the binary was built in),
// resources/web-build (an installed or packaged layout) and resources/build/web-build (the
// checkout's build folder, for a binary built in another one); the first of them when none does.
std::filesystem::path find_web_build(const std::filesystem::path& program_dir,
                                     const std::filesystem::path& resources);

// Registers the page routes and "/about" with templates read from `build` (when it exists;
// otherwise the pages answer 500).
void register_pages(http::Router& router, const std::filesystem::path& build);

}  // namespace wendral
