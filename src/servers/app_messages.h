// The messages of an app turn: what a user action becomes (the request records, and the event and
// payload that `prepare_payload` derives from it) and what the turn answers with (the
// `ServerMessage` of `parse_server_message`, its form schemas and the media rewriting of its
// text). The chat view's app runs and the stateless API build their turns from these.
//
// Threads: every function here is pure apart from the session state or environment it is handed
// and the file checks of process_text_embeded_uri; callers own what they pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/automata.h"
#include "core/chat_records.h"
#include "core/schema.h"
#include "core/session_state.h"
#include "core/variables.h"
#include "infra/json.h"

namespace wendral {

// ---- Request records ----

// The body of POST /api/app/run: `form_data`, `session_id`, `embedObjs`, `buttonId`,
// `messageType` (required), `text`, `message`, `payload`.
const RecordSchemaRef& run_app_request_schema();

// One user action as a turn sees it.
struct BrannicUserInput {
  std::string type;  // the action kind in decimal ("1", "15", "20", "21", "22", "23", ...)
  Json form = Json::object();
  std::string button_id;
  std::string text;
  Json embeded_objects = Json::array();  // objects with "type" and "url"
  Json payload = Json::object();
  std::string event_name;

  static const RecordSchemaRef& schema();
  // Throws ValidationError naming the member. An integer `type` is taken as its decimal text.
  static BrannicUserInput from_json(const Json& value);
};

// REQUIRES: `request` validated by run_app_request_schema().
BrannicUserInput convert_to_brannic_user_input(const Json& request);

// ---- Turning an action into a turn ----

// The session environment key under which button transactions remember their renamed keys
// (platform key to the automata's key).
inline constexpr const char* kPayloadMapping = "PAYLOAD_MAPPING";

// The run's payload for `user_input`; sets the session's `current_state` to the state the event
// leads to (the initial state when the action names no event). Throws WendralException
// "UNKNOWN-9999" "Historical Event" for a button of an earlier message, "Invalid Event" for any
// other event key the session does not offer, and the expression errors of evaluated values.
Json prepare_payload(const Automata& automata, const BrannicUserInput& user_input,
                     SessionState& sess_state);

// ---- The reply ----

// Media extensions (with the leading dot) that the chat box accepts per input type.
const std::vector<std::string>& image_extensions();
const std::vector<std::string>& video_extensions();
const std::vector<std::string>& text_file_extensions();
const std::vector<std::string>& file_extensions();  // the three lists above, in that order

struct FormSchema {
  Json schema;  // {"properties": ..., "required": [...]}, or null for no inputs
  MessageInputSetting input_setting;
};

// The form and chat box settings that ask the user for `target_inputs` (records only; plain
// values are not asked for).
FormSchema build_form_schema(const InputMap& target_inputs);

// Rewrites the sources of img, video, audio and source tags that name an existing local file
// inside the working directory to "/api/files/<path>". Null gives the empty text.
std::string process_text_embeded_uri(const Json& text);

// The reply for the evaluated `render` of the state a turn stopped in: buttons with their ids
// "MESSAGE_<count>_BUTTON_<i>", actions and form schemas, embedded image and audio, the text, and
// the chat box settings of the "CHAT" event. Records transaction key renames in
// environ["PAYLOAD_MAPPING"]. Throws WendralException "WENDRAL-1111" for a medium that is not
// text, and std::runtime_error for a button action it cannot perform.
ServerMessage parse_server_message(const std::string& session_id, const Json& render,
                                   const OrderedMap<EventItem>& event_mapping,
                                   std::int64_t message_count, Json& environ);

}  // namespace wendral
