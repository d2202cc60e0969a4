// One turn of an app: run the session's next state, follow "ALWAYS" transitions through further
// states, keep outputs, context and the current state in the session, and prepare the events that
// the resulting message offers (which state each leads to, which inputs the user fills for it).
// The thread that owns the run calls these with a runner it owns; the automata and the session
// are changed in place and must not be touched by anyone else during the call (the app service
// runs on a copy of the automata and guards its sessions).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/automata.h"
#include "core/session_state.h"
#include "core/state.h"
#include "infra/json.h"
#include "runners/runner.h"
#include "utils/environ.h"

namespace wendral {

// Payload keys under which the services put a chat message and its attachments.
namespace chat_keys {
inline constexpr const char* kMessage = "CHAT_MESSAGE";
inline constexpr const char* kImages = "CHAT_IMAGES";
inline constexpr const char* kVideos = "CHAT_VIDEOS";
inline constexpr const char* kAudios = "CHAT_AUDIOS";
inline constexpr const char* kTextFiles = "CHAT_TEXT_FILES";
inline constexpr const char* kFiles = "CHAT_FILES";
}  // namespace chat_keys

// The payload key that fills an input of source "IM" with this `type` (IM_SOURCE_MAPPING): text,
// image, video, audio, text_file, file. Empty for any other type ("string" included).
std::string_view im_source_key(std::string_view input_type);

struct StateRun {
  Json renders = Json::object();     // the render's non-null fields, every leaf evaluated
  Json local_vars = Json::object();  // the state variables after the state ran
  Json outputs = Json::object();     // the state outputs (those not written into the context)
};

// Runs one state with `payload` (not changed): fills its inputs (chat inputs from the chat keys,
// the others from the payload or their own value), runs its tasks in order, evaluates its outputs
// ("context."-keyed ones write into `context`) and its render. Sends "state_start" and
// "state_end" through the runner's callback. Throws "WENDRAL-1104" for a missing user input,
// "WENDRAL-1107" for a template that fails, a task's error, or std::runtime_error for an output
// key with "context." that is not "<x>.<key>".
StateRun run_state(Runner& runner, State& state, Json& context, Environ& environ,
                   const Json& payload);

// One turn from `sess_state` with `payload` (the services' values of the user's event). Returns
// the render of the last state run. Updates `sess_state` in place: state_outputs, current_state,
// context, event_mapping (button keys "MESSAGE_<message_count>_BUTTON_<i>", then "CHAT", then the
// current state's other events by name) and environ; message_count is the caller's to advance.
// The target inputs of every offered event are evaluated into the automata's own input records.
// Throws on failure, leaving the session partly updated (the environment always persists); a
// turn that would run more states than the setting WENDRAL_MAX_TURN_ROUNDS allows throws
// std::runtime_error naming the limit, the states of the loop and the setting.
Json run_automata(Runner& runner, Automata& automata, SessionState& sess_state, Json payload);

}  // namespace wendral
