// The calls the studio makes to a ComfyUI server and its Wendral plugin: queueing a prompt (with
// every 400 answer mapped to its error), the WebSocket wait for one prompt's completion, the
// history and view calls, and the plugin's check_exist, export and inspect_version. None has a
// time limit. Stateless: any thread may call these; each wait owns its own WebSocket.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "infra/json.h"

namespace wendral {

class WebSocketClient;

// Where a server is, worked out from an address such as "http://127.0.0.1:8188/" or
// "https://comfy.example": the host part follows the last "//" (one trailing "/" removed); the
// scheme is https when the address contains "https" anywhere, and the WebSocket scheme follows it.
struct ComfyServer {
  std::string scheme;     // "http" or "https"
  std::string ws_scheme;  // "ws" or "wss"
  std::string host;       // host[:port][/prefix]

  std::string http_url(const std::string& path) const { return scheme + "://" + host + path; }
  std::string ws_url(const std::string& path) const { return ws_scheme + "://" + host + path; }
  // The host part names this machine ("localhost" or "127.0.0.1" in it).
  bool looks_local() const;
};

ComfyServer comfy_server(const std::string& api);

// The address of the ComfyUI server when a task names none: COMFYUI_API, else empty.
std::string default_comfyui_api();

// POST /prompt {"prompt", "client_id", "extra_data": {"extra_pnginfo": {"workflow"}}}. Gives the
// parsed answer. Throws WendralException COMFY-1101..1106 for the failures of the error table, and
// std::runtime_error "ComfyUI output is <answer>" when a prompt_outputs_failed_validation answer
// has node errors that are not an object. A 400 answer whose node errors list nothing is given
// back.
Json queue_prompt(const Json& workflow, const Json& prompt, const ComfyServer& server,
                  const std::string& client_id);

// Opens "/ws?clientId=<client_id>". Throws WebSocketError.
std::unique_ptr<WebSocketClient> open_comfy_socket(const ComfyServer& server,
                                                   const std::string& client_id);

// Progress of a prompt as the server reports it: step `value` of `max`.
using ComfyProgressFn = std::function<void(double value, double max)>;

// Reads frames until the text frame {"type": "executing", "data": {"node": null, "prompt_id":
// <prompt_id>}}; binary frames and every other message are skipped ("progress" messages of this
// prompt go to `on_progress`). Throws WebSocketError when the socket closes first.
void wait_for_prompt(WebSocketClient& socket, const std::string& prompt_id,
                     const ComfyProgressFn& on_progress = {});

// GET /history/<prompt_id>, parsed. Throws std::runtime_error for another status than 200 or an
// answer that is not JSON, HttpTransportError without an answer.
Json get_history(const ComfyServer& server, const std::string& prompt_id);

// GET /view?filename=&subfolder=&type= (query values encoded): the file's bytes. Errors as above.
std::string get_media(const ComfyServer& server, const std::string& filename,
                      const std::string& subfolder, const std::string& folder_type);

// GET /view as above, streamed into `destination` (its folder must exist): the bytes go to a
// temporary file beside it, renamed over `destination` once complete, so a media output of any
// size costs no memory and a broken transfer leaves no half file. Throws like get_media.
void save_media_file(const ComfyServer& server, const std::string& filename,
                     const std::string& subfolder, const std::string& folder_type,
                     const std::filesystem::path& destination);

// The machine's 48-bit hardware address as an integer (the first interface with a non-zero
// address, loopback excluded); a fixed random value when it has none.
std::uint64_t machine_hardware_address();

// POST /wendral/check_exist {"mac_addr", "path"}: the answer's status and, for 200, its "exist".
// Throws on a failed request.
struct CheckExistAnswer {
  long status = 0;
  std::optional<bool> exist;
};
CheckExistAnswer comfy_check_exist(const ComfyServer& server, const std::filesystem::path& path);

// POST /wendral/export {"prompt", "custom_dependencies"}: the parsed answer, whatever its status.
// Throws std::runtime_error when it is not JSON, HttpTransportError without an answer.
Json comfy_export(const ComfyServer& server, const Json& prompt, const Json& custom_dependencies);

// POST /wendral/inspect_version {}: the version record of a 200 answer, kept as it is. Throws
// std::runtime_error for another status or text that is not JSON.
Json comfy_inspect_version(const ComfyServer& server);

}  // namespace wendral
