/*
 * Rewrites an automata document so that the chat view can reach each X event and timer transition
 * by a button. convert_state works on copies of one state's render buttons and transitions. It
 * moves an X event's transition into a new form state that parses an edited sample tweet into
 * payload1. It also gives each X or timer event a button, and gives a state other than the initial
 * one a Rerun transition back to it. The new states are collected and added to blocks, whether map
 * or array, only after every existing state has been converted.
 */
#include "utils/x_bot.h"

#include <ctime>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wendral {

namespace {

constexpr const char* kXMentioned = "X.MENTIONED";
constexpr const char* kXPinnedReplied = "X.PINNED.REPLIED";

// The buffer fits "YYYY-MM-DD" (10 characters and the terminator); the local time zone decides the
// day.
std::string start_date() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[16];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%d", &local);
  return buffer;
}

// The day the process started: taken once, when the sample is first asked for (the service asks
// at start).
const std::string& creation_date() {
  // A function-local static, initialised once even if several threads ask for it first at the same
  // time.
  static const std::string date = start_date();
  return date;
}

Json default_twitter_user() {
  Json user = Json::object();
  user["creation_date"] = creation_date();
  user["user_id"] = "user_id_123";
  user["username"] = "username_default";
  user["name"] = "Default Name";
  user["is_private"] = false;
  user["is_verified"] = false;
  user["is_blue_verified"] = false;
  user["is_bot"] = false;
  user["verified_type"] = "blue";
  return user;
}

Json default_tweet_detail() {
  Json tweet = Json::object();
  tweet["tweet_id"] = "tweet_id_123";
  tweet["creation_date"] = creation_date();
  tweet["text"] = "This is an example text";
  tweet["user"] = default_twitter_user();
  tweet["images"] = Json::array();
  return tweet;
}

// The X transition as the added state takes it: the tweet is read from that state's output
// "payload1", so every expression text naming "payload." reads "payload1." instead.
Json read_payload1(const Json& value) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    const std::string from = "payload.";
    const std::string to = "payload1.";
    // The next search starts after the inserted text, so "{{payload.text}} by
    // {{payload.user.name}}" becomes "{{payload1.text}} by {{payload1.user.name}}".
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = read_payload1(*it);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(read_payload1(item));
    return out;
  }
  return value;
}

Json event_button(const Json& caption, const std::string& event) {
  // A press raises `event` with an empty payload.
  return Json{{"content", caption}, {"on_click", {{"event", event}, {"payload", Json::object()}}}};
}

// The events that the state's timers raise.
std::set<std::string> timer_events(const Json& state) {
  std::set<std::string> events;
  auto properties = state.find("properties");
  // A state without a properties object holding a timers object has no timer events; timer entries
  // that are not objects or that lack a text event are skipped.
  if (properties == state.end() || !properties->is_object()) return events;
  auto timers = properties->find("timers");
  if (timers == properties->end() || !timers->is_object()) return events;
  for (const auto& timer : *timers) {
    if (!timer.is_object()) continue;
    auto event = timer.find("event");
    if (event != timer.end() && event->is_string()) events.insert(event->get<std::string>());
  }
  return events;
}

std::optional<Json> display_name_of(const Json& transition) {
  if (!transition.is_object()) return std::nullopt;
  // A present display_name is returned even when it is null or not a text, so callers fall back to
  // their default caption only when the key is absent.
  auto it = transition.find("display_name");
  if (it == transition.end()) return std::nullopt;
  return *it;
}

struct NewState {
  std::string name;
  Json state;
};

// Converts one state in place; the states it adds are appended to `added`.
void convert_state(const std::string& name, Json& state, const std::string& initial,
                   std::vector<NewState>& added) {
  const std::set<std::string> timers = timer_events(state);

  // These are working copies: a missing or wrong-typed render, buttons or transitions starts
  // empty, and the copies replace the state's values at the end.
  Json render =
      state.contains("render") && state["render"].is_object() ? state["render"] : Json::object();
  Json buttons = render.contains("buttons") && render["buttons"].is_array() ? render["buttons"]
                                                                            : Json::array();
  Json transitions = state.contains("transitions") && state["transitions"].is_object()
                         ? state["transitions"]
                         : Json::object();

  int counter = 0;
  std::vector<std::string> events;
  // The keys are taken first because the loop reassigns entries of transitions while walking them.
  for (auto it = transitions.begin(); it != transitions.end(); ++it) events.push_back(it.key());
  for (const std::string& event : events) {
    const Json transition = transitions[event];
    if (event == kXMentioned || event == kXPinnedReplied) {
      Json caption = display_name_of(transition).value_or(Json(x_event_caption(event)));
      // The counter also advances for timer buttons, so in state "ask" with the events
      // X.MENTIONED, a timer and X.PINNED.REPLIED, the new states are "ask_event_0" and
      // "ask_event_2".
      std::string added_name = name + "_event_" + std::to_string(counter);
      Json payload_input = {{"type", "text"},
                            {"name", "payload_str"},
                            {"default_value", x_sample_payload_text()},
                            {"user_input", true},
                            {"source", "form"}};
      // The new state asks for the tweet as text (prefilled with the sample), parses it into the
      // output payload1, then always takes the original transition rewritten to read payload1.
      Json added_state = {{"display_name", ""},
                          {"inputs", {{"payload_str", std::move(payload_input)}}},
                          {"outputs", {{"payload1", "{{json.loads(payload_str)}}"}}},
                          {"transitions", {{"ALWAYS", read_payload1(transition)}}}};
      added.push_back({added_name, std::move(added_state)});
      // The X event now leads to the form state instead of running its own transition.
      transitions[event] = Json{{"target", added_name}};
      buttons.push_back(event_button(caption, event));
      ++counter;
    } else if (timers.count(event)) {
      // A timer has no caption of its own: its event name says what the button does.
      Json caption = display_name_of(transition).value_or(Json(event));
      buttons.push_back(event_button(caption, event));
      ++counter;
    }
  }

  if (name != initial) {
    // For state "ask" and initial "start", the event is "from_ask_to_start".
    std::string back = "from_" + name + "_to_" + initial;
    transitions[back] = Json{{"target", initial}};
    buttons.push_back(event_button("Rerun", back));
  }

  state["transitions"] = std::move(transitions);
  render["buttons"] = std::move(buttons);
  state["render"] = std::move(render);
}

}  // namespace

std::string x_event_caption(const std::string& event_name) {
  if (event_name == kXMentioned) return "Reply to mentioned";
  if (event_name == kXPinnedReplied) return "Reply to pinned tweet";
  return "";
}

const std::string& x_sample_payload_text() {
  static const std::string text = [] {
    DumpOptions options;
    options.indent = 2;
    return dumps(default_tweet_detail(), options);
  }();
  return text;
}

Json convert_x_bot_to_automata(Json automata) {
  if (!automata.is_object()) throw std::invalid_argument("the automata is not a JSON object");
  // A missing or null blocks becomes an empty map, and the conversion then adds nothing.
  if (!automata.contains("blocks") || automata["blocks"].is_null()) {
    automata["blocks"] = Json::object();
  }
  auto initial_it = automata.find("initial");
  if (initial_it == automata.end() || !initial_it->is_string()) {
    throw std::invalid_argument("the automata has no initial state");
  }
  const std::string initial = initial_it->get<std::string>();
  Json& blocks = automata["blocks"];
  std::vector<NewState> added;

  if (blocks.is_object()) {
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
      if (it->is_object()) convert_state(it.key(), *it, initial, added);
    }
    // Added states are inserted only after the walk, so the loop neither visits them nor has its
    // iteration disturbed by inserts.
    for (auto& state : added) blocks[state.name] = std::move(state.state);
  } else if (blocks.is_array()) {
    // A children array names each state by its "name".
    for (Json& state : blocks) {
      // States without a text name are skipped, since the names of the added states are built from
      // it.
      if (!state.is_object() || !state.contains("name") || !state["name"].is_string()) continue;
      convert_state(state["name"].get<std::string>(), state, initial, added);
    }
    for (auto& state : added) {
      state.state["name"] = state.name;
      blocks.push_back(std::move(state.state));
    }
  } else {
    throw std::invalid_argument("the states of the automata are neither a map nor an array");
  }
  return automata;
}

}  // namespace wendral
