// Small helpers for end-to-end tests: JSON requests to the service through a cpp-httplib client
// and the answer as status, parsed JSON (null when the body is not JSON) and raw text.
// Header-only; a client is used by one thread at a time.
#pragma once

#include <httplib.h>

#include <string>

#include "infra/json.h"

namespace wendral::testing {

struct JsonReply {
  int status = 0;  // 0: no answer at all
  Json body;
  std::string text;
  std::string content_type;
};

inline JsonReply to_reply(const httplib::Result& result) {
  JsonReply reply;
  if (!result) return reply;
  reply.status = result->status;
  reply.text = result->body;
  reply.content_type = result->get_header_value("Content-Type");
  if (auto parsed = try_parse_json(result->body)) reply.body = *parsed;
  return reply;
}

inline JsonReply post_raw(httplib::Client& client, const std::string& path, const std::string& body,
                          const httplib::Headers& headers = {},
                          const std::string& content_type = "application/json") {
  return to_reply(client.Post(path.c_str(), headers, body, content_type.c_str()));
}

inline JsonReply post_json(httplib::Client& client, const std::string& path, const Json& body,
                           const httplib::Headers& headers = {}) {
  return post_raw(client, path, dumps(body), headers);
}

inline JsonReply get(httplib::Client& client, const std::string& path,
                     const httplib::Headers& headers = {}) {
  return to_reply(client.Get(path.c_str(), headers));
}

// POST multipart/form-data with one file part "file" and further plain fields.
inline JsonReply upload(httplib::Client& client, const std::string& filename,
                        const std::string& content,
                        const std::vector<std::pair<std::string, std::string>>& fields = {},
                        const httplib::Headers& headers = {},
                        const std::string& content_type = "application/octet-stream") {
  httplib::MultipartFormDataItems items{{"file", content, filename, content_type}};
  for (const auto& [name, value] : fields) items.push_back({name, value, "", ""});
  return to_reply(client.Post("/api/upload", headers, items));
}

}  // namespace wendral::testing
