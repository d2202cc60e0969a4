// X bots in the studio's chat view: an app written for X events ("X.MENTIONED",
// "X.PINNED.REPLIED") and timers is converted into one that the chat view can drive, with a
// button standing in for each such event. Pressing an X event's button opens a form holding a
// sample tweet; its submission runs the app's own X transition with the edited tweet.
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <string>

#include "infra/json.h"

namespace wendral {

// The button caption of an X event without a display name of its own: "Reply to mentioned",
// "Reply to pinned tweet"; empty for any other event.
std::string x_event_caption(const std::string& event_name);

// The sample tweet the conversion offers (a default tweet by a default user, created on the day
// the process started), as JSON text with two-space indentation.
const std::string& x_sample_payload_text();

// The converted document, changed as plain JSON (see the file comment). Throws
// std::invalid_argument when the document has no "initial" or its "blocks" are neither an object
// nor an array.
Json convert_x_bot_to_automata(Json automata);

}  // namespace wendral
