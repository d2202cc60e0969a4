/*
 * Talks to a ComfyUI server over HTTP and WebSocket. comfy_server splits an API address into
 * schemes and host, queue_prompt posts a workflow and maps rejections to WendralException, and
 * wait_for_prompt reads socket messages until the prompt ends. get_history, get_media and
 * save_media_file then fetch the results. The socket is opened with a client id that the same
 * queue_prompt call must carry, and the prompt id it returns is what wait_for_prompt and
 * get_history take. Three calls reach /wendral/ endpoints, one sending this machine's hardware
 * address.
 */
#include "widgets/imagen_widgets/comfyui_client.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/wendral_exception.h"
#include "infra/encoding.h"
#include "infra/http_client.h"
#include "infra/log.h"
#include "infra/settings_registry.h"
#include "infra/text.h"
#include "infra/uuid.h"
#include "infra/websocket_client.h"

namespace wendral {

namespace {

// Strings come out unquoted and anything else as its JSON text, so numbers and null still give
// readable messages.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return dumps(value);
}

// Statuses not listed fall back by range, e.g. 418 gives Client Error and 507 gives Server Error.
std::string reason_phrase(long status) {
  switch (status) {
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return status >= 500 ? "Server Error" : "Client Error";
  }
}

// The node lists of a 400 answer: "* <class_type> <node id>:" per node, and in the long list one
// "  - <message>: <details>" line per error after each node line.
struct NodeErrorLists {
  std::string short_list;
  std::string long_list;
};

// E.g. {"5": {"class_type": "Loader", "errors": [{"message": "m", "details": "d"}]}} gives "*
// Loader 5:" in both lists, and the long list adds "  - m: d". A node that is not an object still
// gets a line, with an empty class type.
NodeErrorLists node_error_lists(const Json& node_errors) {
  NodeErrorLists lists;
  if (!node_errors.is_object()) return lists;
  for (const auto& [node_id, node] : node_errors.items()) {
    std::string class_type = node.is_object() ? text_of(node.value("class_type", Json(""))) : "";
    std::string line = "* " + class_type + " " + node_id + ":\n";
    lists.short_list += line;
    lists.long_list += line;
    // Nodes without an errors array contribute only their header line.
    if (!node.is_object() || !node.contains("errors") || !node["errors"].is_array()) continue;
    for (const Json& error : node["errors"]) {
      std::string message = error.is_object() ? text_of(error.value("message", Json(""))) : "";
      std::string details = error.is_object() ? text_of(error.value("details", Json(""))) : "";
      lists.long_list += "  - " + message + ": " + details + "\n";
    }
  }
  return lists;
}

// A 400 answer of /prompt: throws the error it stands for, or gives the answer back when it
// names none.
Json raise_prompt_rejection(const Json& answer) {
  // A typed error object takes precedence over node_errors.
  if (answer.is_object() && answer.contains("error") && answer["error"].is_object()) {
    const Json& error = answer["error"];
    std::string type = text_of(error.value("type", Json("")));
    std::string message = text_of(error.value("message", Json("")));
    std::string details = text_of(error.value("details", Json("")));
    if (type == "invalid_prompt")
      throw WendralException(error_codes::kComfyInvalidPrompt, error_heads::kComfyInvalidPrompt,
                             message, "Invalid prompt for " + details);
    if (type == "prompt_no_outputs")
      throw WendralException(error_codes::kComfyNoOutputs, error_heads::kComfyNoOutputs, message,
                             "Your workflow has no output nodes, which is invalid.");
    if (type == "prompt_outputs_failed_validation") {
      Json node_errors = answer.value("node_errors", Json());
      // queue_prompt recognises this runtime_error by its message prefix and lets it through
      // unwrapped.
      if (!node_errors.is_object()) throw std::runtime_error("ComfyUI output is " + dumps(answer));
      NodeErrorLists lists = node_error_lists(node_errors);
      throw WendralException(
          error_codes::kComfyOutputsFailed, error_heads::kComfyOutputsFailed,
          message + ":\n " + lists.short_list,
          "The output of your workfow failed to pass validation: \n" + lists.long_list);
    }
    throw WendralException(error_codes::kComfyOthers, error_heads::kComfyOthers, message, details);
  }
  // Without an error object, node_errors alone decide: any node throws an inputs-failed exception,
  // and none returns the answer as if accepted.
  NodeErrorLists lists =
      node_error_lists(answer.is_object() ? answer.value("node_errors", Json()) : Json());
  if (lists.long_list.empty()) return answer;
  throw WendralException(error_codes::kComfyInputsFailed, error_heads::kComfyInputsFailed,
                         "Prompt inputs failed validation:\n " + lists.short_list, lists.long_list);
}

// Any status other than 200 fails here with a plain runtime_error.
Json json_answer(const HttpResponse& response, const std::string& what) {
  if (response.status != 200)
    throw std::runtime_error(what + " answered status " + std::to_string(response.status));
  auto parsed = try_parse_json(response.body);
  if (!parsed) throw std::runtime_error(what + " answered text that is not JSON");
  return *parsed;
}

}  // namespace

// A substring test, so any host containing either text counts as local.
bool ComfyServer::looks_local() const {
  return host.find("localhost") != std::string::npos || host.find("127.0.0.1") != std::string::npos;
}

// The host is everything after the last //, less one trailing slash, so a path after the host
// stays in it; "https" anywhere in the text selects https and wss.
ComfyServer comfy_server(const std::string& api) {
  ComfyServer server;
  bool secure = api.find("https") != std::string::npos;
  server.scheme = secure ? "https" : "http";
  server.ws_scheme = secure ? "wss" : "ws";
  size_t slashes = api.rfind("//");
  server.host = slashes == std::string::npos ? api : api.substr(slashes + 2);
  if (!server.host.empty() && server.host.back() == '/') server.host.pop_back();
  return server;
}

std::string default_comfyui_api() {
  return setting_value(settings::kComfyuiApi);
}

// client_id ties the prompt to the socket opened with the same id; the workflow rides along in
// extra_pnginfo.
Json queue_prompt(const Json& workflow, const Json& prompt, const ComfyServer& server,
                  const std::string& client_id) {
  Json body = {{"prompt", prompt},
               {"client_id", client_id},
               {"extra_data", {{"extra_pnginfo", {{"workflow", workflow}}}}}};
  HttpResponse response;
  // Only transport failures are caught here, and they become URL errors.
  try {
    response = http_post_json(server.http_url("/prompt"), body);
  } catch (const HttpTransportError& error) {
    throw WendralException(error_codes::kComfyOthers, error_heads::kComfyUrlError,
                           std::string("URL Error: ") + error.what(), error.what());
  }
  try {
    // A 400 either throws the error it describes or, when it names none, returns its body like a
    // success.
    if (response.status == 400) return raise_prompt_rejection(response.json());
    if (!response.ok()) {
      std::string text =
          "HTTP Error: " + std::to_string(response.status) + " - " + reason_phrase(response.status);
      throw WendralException(error_codes::kComfyOthers, error_heads::kComfyHttpError, text,
                             text + "\n" + response.body);
    }
    return response.json();
  } catch (const WendralException&) {
    throw;
  } catch (const std::runtime_error& error) {
    if (std::string(error.what()).starts_with("ComfyUI output is ")) throw;
    throw WendralException(error_codes::kComfyOthers, error_heads::kComfyUnknownError,
                           std::string("General Error: ") + error.what(), error.what());
  } catch (const std::exception& error) {
    throw WendralException(error_codes::kComfyOthers, error_heads::kComfyUnknownError,
                           std::string("General Error: ") + error.what(), error.what());
  }
}

std::unique_ptr<WebSocketClient> open_comfy_socket(const ComfyServer& server,
                                                   const std::string& client_id) {
  return std::make_unique<WebSocketClient>(server.ws_url("/ws?clientId=" + client_id));
}

// Blocks until an executing message for this prompt carries a null node, which marks its end;
// binary frames, unparsable text and messages for other prompts are skipped, and errors from read
// end the wait.
void wait_for_prompt(WebSocketClient& socket, const std::string& prompt_id,
                     const ComfyProgressFn& on_progress) {
  for (;;) {
    WebSocketMessage message = socket.read();
    if (!message.is_text) continue;
    auto parsed = try_parse_json(message.data);
    if (!parsed || !parsed->is_object()) continue;
    log_debug("comfyui message: " + message.data);
    const Json& data = parsed->value("data", Json::object());
    if (!data.is_object()) continue;
    std::string type = parsed->value("type", "");
    // Compared as JSON, so a missing prompt_id never matches.
    bool ours = data.value("prompt_id", Json()) == Json(prompt_id);
    if (type == "executing" && ours && data.contains("node") && data["node"].is_null()) return;
    if (type == "progress" && ours && on_progress && data.value("value", Json()).is_number() &&
        data.value("max", Json()).is_number())
      on_progress(data["value"].get<double>(), data["max"].get<double>());
  }
}

// The prompt id is percent-encoded into the path.
Json get_history(const ComfyServer& server, const std::string& prompt_id) {
  return json_answer(http_get(server.http_url("/history/" + percent_encode(prompt_id))),
                     "the ComfyUI history");
}

namespace {

std::string view_url(const ComfyServer& server, const std::string& filename,
                     const std::string& subfolder, const std::string& folder_type) {
  return server.http_url("/view?filename=" + percent_encode(filename) +
                         "&subfolder=" + percent_encode(subfolder) +
                         "&type=" + percent_encode(folder_type));
}

[[noreturn]] void fail_view(const std::string& filename, const std::string& subfolder,
                            const std::string& folder_type, long status) {
  throw std::runtime_error("ComfyUI could not give " + excerpt(folder_type) + "/" +
                           excerpt(subfolder) + "/" + excerpt(filename) + " (status " +
                           std::to_string(status) + ")");
}

}  // namespace

std::string get_media(const ComfyServer& server, const std::string& filename,
                      const std::string& subfolder, const std::string& folder_type) {
  HttpResponse response = http_get(view_url(server, filename, subfolder, folder_type));
  if (response.status != 200) fail_view(filename, subfolder, folder_type, response.status);
  return std::move(response.body);
}

void save_media_file(const ComfyServer& server, const std::string& filename,
                     const std::string& subfolder, const std::string& folder_type,
                     const std::filesystem::path& destination) {
  // Downloads into a hidden, uniquely named file beside the destination and renames it only on
  // success, so the destination never holds a partial download and concurrent saves do not share a
  // temporary.
  const std::filesystem::path partial =
      destination.parent_path() /
      ("." + destination.filename().string() + ".part-" + uuid4_hex().substr(0, 12));
  auto drop_partial = [&] {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
  };
  HttpResponse response;
  try {
    response = http_download(view_url(server, filename, subfolder, folder_type), partial);
  } catch (...) {
    drop_partial();
    throw;
  }
  if (response.status != 200) {
    drop_partial();
    fail_view(filename, subfolder, folder_type, response.status);
  }
  std::error_code error;
  std::filesystem::rename(partial, destination, error);
  if (error) {
    drop_partial();
    throw std::runtime_error("cannot save " + destination.string() + ": " + error.message());
  }
}

// Takes the first non-loopback interface, in sorted name order, whose address parses to exactly 12
// hex digits and is not zero; e.g. 00:1a:2b:3c:4d:5e gives 0x001A2B3C4D5E. Without one, or without
// /sys/class/net, the fallback below is used.
std::uint64_t machine_hardware_address() {
  std::error_code ignored;
  std::filesystem::directory_iterator it("/sys/class/net", ignored), end;
  std::vector<std::string> names;
  for (; !ignored && it != end; it.increment(ignored)) names.push_back(it->path().filename());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name == "lo") continue;
    std::ifstream file("/sys/class/net/" + name + "/address");
    std::string text;
    if (!(file >> text)) continue;
    std::uint64_t value = 0;
    int digits = 0;
    for (char c : text) {
      if (c == ':') continue;
      // Parsing stops at the first character that is neither hex nor a colon, so such an address
      // fails the 12-digit check.
      if (!std::isxdigit(static_cast<unsigned char>(c))) break;
      value = value << 4 | static_cast<std::uint64_t>(std::stoi(std::string(1, c), nullptr, 16));
      ++digits;
    }
    if (digits == 12 && value != 0) return value;
  }
  // As Python's uuid.getnode does without a hardware address: a random one, multicast bit set,
  // fixed for the life of the process.
  static const std::uint64_t fallback = [] {
    std::random_device device;
    // Two 32-bit draws joined and cut to the low 48 bits, the width of a hardware address.
    std::uint64_t random = (std::uint64_t(device()) << 32 | device()) & 0xFFFFFFFFFFFFull;
    return random | 0x010000000000ull;
  }();
  return fallback;
}

// A status other than 200, or an answer without a boolean exist, leaves exist empty, so a caller
// can tell no answer from false.
CheckExistAnswer comfy_check_exist(const ComfyServer& server, const std::filesystem::path& path) {
  Json body = {{"mac_addr", machine_hardware_address()}, {"path", path.string()}};
  HttpResponse response = http_post_json(server.http_url("/wendral/check_exist"), body);
  CheckExistAnswer answer{response.status, std::nullopt};
  if (response.status != 200) return answer;
  auto parsed = try_parse_json(response.body);
  if (parsed && parsed->is_object() && (*parsed)["exist"].is_boolean())
    answer.exist = (*parsed)["exist"].get<bool>();
  return answer;
}

// The body is parsed whatever the status, so an error answer in JSON reaches the caller as it is.
Json comfy_export(const ComfyServer& server, const Json& prompt, const Json& custom_dependencies) {
  Json body = {{"prompt", prompt}, {"custom_dependencies", custom_dependencies}};
  HttpResponse response = http_post_json(server.http_url("/wendral/export"), body);
  auto parsed = try_parse_json(response.body);
  if (!parsed)
    throw std::runtime_error("the ComfyUI plugin's export answered text that is not JSON (status " +
                             std::to_string(response.status) + ")");
  return *parsed;
}

Json comfy_inspect_version(const ComfyServer& server) {
  // Posts an empty object; any status but 200 throws.
  return json_answer(http_post_json(server.http_url("/wendral/inspect_version"), Json::object()),
                     "the ComfyUI plugin's inspect_version");
}

}  // namespace wendral
