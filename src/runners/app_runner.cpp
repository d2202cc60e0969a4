#include "runners/app_runner.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <iterator>
#include <stdexcept>

#include "core/wendral_exception.h"
#include "infra/json_values.h"
#include "infra/log.h"
#include "infra/settings_registry.h"
#include "utils/automata_load.h"
#include "utils/template.h"
#include "utils/tree.h"

namespace wendral {

namespace {

struct ChatSource {
  std::string_view type;
  std::string_view key;
};

constexpr std::array<ChatSource, 6> kImSourceMapping = {{
    {"text", chat_keys::kMessage},
    {"image", chat_keys::kImages},
    {"video", chat_keys::kVideos},
    {"audio", chat_keys::kAudios},
    {"text_file", chat_keys::kTextFiles},
    {"file", chat_keys::kFiles},
}};

constexpr const char* kRenderFields[] = {"text",  "image",   "audio",
                                         "video", "buttons", "suggested_reply"};

void emit(const Runner& runner, const RunnerEvent& event) {
  if (runner.callback) runner.callback(event);
}

// States that one turn may run. "ALWAYS" transitions that lead back to each other would loop for
// ever, and app runs go one at a time: every other session would wait behind the loop.
std::uint64_t max_turn_rounds() {
  return setting_value(settings::kMaxTurnRounds);
}

// The latest states a turn ran, enough to show the loop it is caught in.
class TurnRounds {
 public:
  TurnRounds() : limit_(max_turn_rounds()) {}

  // Counts the next state run; throws once the turn would pass the limit.
  void start(const std::string& state) {
    if (count_ == limit_) throw std::runtime_error(loop_error(state));
    ++count_;
    recent_.push_back(state);
    if (recent_.size() > kShown) recent_.pop_front();
  }

 private:
  static constexpr size_t kShown = 32;

  // The loop reads "a" → "b" → "a": from the latest run of `next` up to `next` again.
  std::string loop_error(const std::string& next) const {
    auto latest = std::find(recent_.rbegin(), recent_.rend(), next);
    bool seen = latest != recent_.rend();
    std::string loop = seen ? "" : "... → ";
    for (auto it = seen ? std::prev(latest.base()) : recent_.begin(); it != recent_.end(); ++it) {
      loop += "\"" + *it + "\" → ";
    }
    loop += "\"" + next + "\"";
    return "The turn ran " + std::to_string(limit_) + " states without stopping: the \"ALWAYS\" " +
           "transitions of " + loop + " lead into each other. The limit is the setting " +
           settings::kMaxTurnRounds.name() + " (" + std::to_string(limit_) +
           "); change the app's transitions, or raise the setting if it really needs more.";
  }

  std::uint64_t limit_;
  std::uint64_t count_ = 0;
  std::deque<std::string> recent_;
};

// The chat value of a file input: the first of several files, or the one given. An empty list
// holds no file, so the input gets null.
Json first_file(const Json& files) {
  if (!files.is_array()) return files;
  return files.empty() ? Json(nullptr) : files.front();
}

// What an input's own template sees as `payload` when it is filled from the chat message.
Json chat_template_payload(std::string_view type, const Json& chat_value) {
  if (type == "text") return {{"text", chat_value}};
  if (type == "audio") return {{"audio", chat_value}};
  return {{"file", first_file(chat_value)},
          {"files", chat_value.is_array() ? chat_value : Json::array({chat_value})}};
}

void fill_inputs(const State& state, const Json& payload, Json& vars) {
  for (const auto& [key, entry] : state.inputs) {
    const Input* input = std::get_if<Input>(&entry);
    if (!input) {
      // Loaded states hold input records only; a plain entry is its own default.
      if (!payload.contains(key)) vars[key] = calc_expression(std::get<Json>(entry), vars);
      continue;
    }
    if (input->source == "IM") {
      std::string_view chat_key = im_source_key(input->type);
      auto chat_value = chat_key.empty() ? payload.end() : payload.find(chat_key);
      if (chat_value != payload.end()) {
        auto own = payload.find(key);
        if (own != payload.end()) {
          vars[key] = calc_expression(
              *own, Json{{"payload", chat_template_payload(input->type, *chat_value)}});
        } else {
          vars[key] = first_file(*chat_value);
        }
        continue;
      }
    }
    if (payload.contains(key)) continue;  // already among the variables, as given
    if (input->user_input) {
      throw WendralException(error_codes::kMissingInput, error_heads::kMissingInput,
                             (input->name.empty() ? key : input->name) +
                                 " requires user_input=True but no input is provided!");
    }
    vars[key] = calc_expression(input->value, vars);
  }
}

// "context.<key>" (or anything else with "context." in it and exactly one ".") names a key of the
// app's context; the part after the "." is the key.
std::string context_key_of(const std::string& output_key) {
  auto dot = output_key.find('.');
  if (output_key.find('.', dot + 1) != std::string::npos) {
    throw std::runtime_error(
        "the output " + output_key +
        " writes into the context, so it must be context.<key> with one \".\"");
  }
  return output_key.substr(dot + 1);
}

// Outputs see the variables as they were before this step, so context writes land in `context`
// only and not in `vars`.
Json evaluate_outputs(const State& state, Json& context, const Json& vars) {
  Json outputs = Json::object();
  for (const auto& [key, entry] : state.outputs) {
    const Variable* variable = std::get_if<Variable>(&entry);
    Json value = calc_expression(variable ? variable->value : std::get<Json>(entry), vars);
    if (key.find("context.") != std::string::npos) {
      context[context_key_of(key)] = std::move(value);
    } else {
      outputs[key] = std::move(value);
    }
  }
  return outputs;
}

Json evaluate_render(const RenderConfig& render, const RunVariables& vars) {
  Json fields = render.to_json();
  Json out = Json::object();
  for (const char* field : kRenderFields) {
    const Json& value = fields[field];
    if (!value.is_null()) out[field] = vars.evaluate(value);
  }
  return out;
}

// Evaluates the templates of every field of an input record in place. Evaluated values are kept
// as they come, as the chat box and forms show them; a text field that evaluates to another kind
// of value takes its text form.
void evaluate_input(Input& input, const Json& ctx) {
  auto leaf = [&ctx](const Json& value) { return calc_expression(value, ctx); };
  auto text = [&](std::string& field) {
    Json value = calc_expression(Json(field), ctx);
    field = value.is_string() ? value.get<std::string>() : text_form(value);
  };
  text(input.name);
  if (input.description) text(*input.description);
  input.value = tree_map(leaf, input.value);
  input.items = tree_map(leaf, input.items);
  input.properties = tree_map(leaf, input.properties);
  input.default_value = tree_map(leaf, input.default_value);
  input.choices = tree_map(leaf, input.choices);
  for (auto& validation : input.validations) {
    if (validation.error_message) text(*validation.error_message);
  }
}

struct EventEntry {
  std::string key;
  std::string event;
  Json payload;
  bool button = false;
};

std::string event_of(const Json& on_click) {
  const Json& event = on_click.is_object() ? on_click.value("event", Json()) : on_click;
  return event.is_string() ? event.get<std::string>() : text_form(event);
}

// Buttons first, then the chat box, then the state's other events; global transitions are
// offered only through buttons.
std::vector<EventEntry> collect_events(const StateWithTransitions& state, const Json& renders) {
  std::vector<EventEntry> entries;
  auto buttons = renders.find("buttons");
  if (buttons != renders.end() && buttons->is_array()) {
    for (std::size_t i = 0; i < buttons->size(); ++i) {
      const Json& on_click = (*buttons)[i].value("on_click", Json());
      Json payload = Json::object();
      if (on_click.is_object()) {
        auto given = on_click.find("payload");
        if (given != on_click.end() && given->is_object()) payload = *given;
      }
      entries.push_back({.key = event_keys::kButtonPrefix + std::to_string(i),
                         .event = event_of(on_click),
                         .payload = std::move(payload),
                         .button = true});
    }
  }
  if (!state.transitions) return entries;
  if (state.find_transition(event_names::kChat)) {
    entries.push_back(
        {.key = event_keys::kChat, .event = event_names::kChat, .payload = Json::object()});
  }
  for (const auto& [name, cases] : *state.transitions) {
    bool taken = false;
    for (const auto& entry : entries)
      taken |= entry.key == name || (entry.button && entry.event == name);
    if (!taken) entries.push_back({.key = name, .event = name, .payload = Json::object()});
  }
  return entries;
}

// A payload value that is an object stands for the value a form field gives under "value".
void reduce_event_payload(EventEntry& entry) {
  for (auto& [key, value] : entry.payload.get_ref<Json::object_t&>()) {
    if (!value.is_object()) continue;
    auto given = value.find("value");
    if (given == value.end()) {
      throw std::runtime_error("the payload entry " + key + " of the event " + entry.event +
                               " is an object without \"value\"");
    }
    Json reduced = *given;
    value = std::move(reduced);
  }
}

Json reduced_context(const VariableMap& context) {
  Json out = Json::object();
  for (const auto& [key, entry] : context) {
    const auto* variable = std::get_if<Variable>(&entry);
    out[key] = variable ? variable->value : std::get<Json>(entry);
  }
  return out;
}

VariableMap plain_context(const Json& context) {
  VariableMap out;
  for (const auto& [key, value] : context.items()) {
    out.append_new(key, VariableEntry(std::in_place_type<Json>, value));
  }
  return out;
}

StateWithTransitions& state_named(Automata& automata, const std::string& name) {
  auto it = automata.blocks.find(name);
  if (it == automata.blocks.end()) {
    throw std::runtime_error("the automata has no state named " + name);
  }
  return it->second;
}

}  // namespace

std::string_view im_source_key(std::string_view input_type) {
  for (const auto& source : kImSourceMapping) {
    if (source.type == input_type) return source.key;
  }
  return {};
}

StateRun run_state(Runner& runner, State& state, Json& context, Environ& environ,
                   const Json& payload) {
  static const Json kNoPayload = Json::object();
  const Json& given = payload.is_object() ? payload : kNoPayload;
  const double start_time = epoch_seconds();
  RunVariables vars(given);
  vars.mutable_values()["context"] = context;
  emit(runner, {.event_type = runner_events::kStateStart,
                .task_status = task_status::kStart,
                .inputs = &vars.values(),
                .create_time = start_time});

  fill_inputs(state, given, vars.mutable_values());
  runner.run_tasks_sequential(TaskContainer{.tasks = &state.blocks}, environ, vars);
  Json outputs = evaluate_outputs(state, context, vars.values());
  for (const auto& [key, value] : outputs.items()) vars.mutable_values()[key] = value;
  vars.mutable_values()["context"] = context;
  Json renders = evaluate_render(state.render, vars);

  Json end = Json::object();
  end["context"] = context;
  end["renders"] = std::move(renders);
  end["local_vars"] = std::move(vars.mutable_values());
  emit(runner, {.event_type = runner_events::kStateEnd,
                .task_status = task_status::kSucceeded,
                .outputs = &end,
                .create_time = start_time});
  return StateRun{.renders = std::move(end["renders"]),
                  .local_vars = std::move(end["local_vars"]),
                  .outputs = std::move(outputs)};
}

Json run_automata(Runner& runner, Automata& automata, SessionState& sess_state, Json payload) {
  runner.clear_used_widgets();
  Environ environ(sess_state.environ);
  // Foreign objects that snippets hand out live as long as the session refers to them.
  if (!sess_state.value_scope) sess_state.value_scope = std::make_shared<ValueScope>();
  environ.set_slot(environ_keys::kValueScope, sess_state.value_scope);
  // The environment is the session's, whether the turn ends well or not.
  struct KeepEnviron {
    SessionState& session;
    Environ& environ;
    ~KeepEnviron() { session.environ = environ.values(); }
  } keep_environ{sess_state, environ};

  std::string current = sess_state.current_state && !sess_state.current_state->empty()
                            ? *sess_state.current_state
                            : automata.initial;
  Json context = sess_state.context && !sess_state.context->empty()
                     ? reduced_context(*sess_state.context)
                     : automata.context;
  environ.set(environ_keys::kGlobalCacheMode, automata.properties.cache);
  if (!payload.is_object()) payload = Json::object();

  Json pending_inputs = Json::object();
  StateWithTransitions* state = nullptr;
  StateRun run;
  TurnRounds rounds;
  while (true) {
    rounds.start(current);
    for (const auto& [name, outputs] : sess_state.state_outputs.items()) payload[name] = outputs;
    for (auto& [key, value] : pending_inputs.get_ref<Json::object_t&>()) {
      payload[key] = std::move(value);
    }
    state = &state_named(automata, current);
    run = run_state(runner, *state, context, environ, payload);
    sess_state.state_outputs[current] = run.outputs;
    payload[current] = std::move(run.outputs);

    const Transition* always = state->find_transition(event_names::kAlways);
    if (!always) break;
    const TransitionCase& chosen =
        evaluate_conditional_transitions(event_names::kAlways, *always, run.local_vars);
    current = chosen.target;
    pending_inputs = Json::object();
    for (const auto& [key, value] : chosen.target_inputs.items()) {
      pending_inputs[key] = calc_expression(value, run.local_vars);
    }
  }
  sess_state.current_state = current;
  sess_state.context = plain_context(context);

  // Transition inputs see the event's payload unless a state variable has that name; target
  // inputs see the context, the state variables and every state's latest outputs.
  Json event_ctx = run.local_vars;
  const bool payload_is_a_variable = run.local_vars.contains("payload");
  Json input_ctx = run.local_vars;
  input_ctx["context"] = context;
  for (const auto& [name, outputs] : sess_state.state_outputs.items()) input_ctx[name] = outputs;

  static const Transition kNoCases;
  OrderedMap<EventItem> mapping;
  for (EventEntry& entry : collect_events(*state, run.renders)) {
    reduce_event_payload(entry);
    const Transition* transition = state->find_transition(entry.event);
    if (!transition || transition->empty()) {
      transition = automata.find_global_transition(entry.event);
    }
    if (!transition && entry.event == event_names::kChat) continue;
    const TransitionCase& chosen = evaluate_conditional_transitions(
        entry.event, transition ? *transition : kNoCases, run.local_vars);

    if (!payload_is_a_variable) event_ctx["payload"] = entry.payload;
    Json transition_inputs = Json::object();
    for (const auto& [key, value] : chosen.target_inputs.items()) {
      transition_inputs[key] = calc_expression(value, event_ctx, /*strict=*/false);
    }

    const bool chat = entry.event == event_names::kChat;
    InputMap target_inputs;
    for (auto& [name, input_entry] : state_named(automata, chosen.target).inputs) {
      auto* input = std::get_if<Input>(&input_entry);
      if (!input || !input->user_input || chat != (input->source == "IM")) continue;
      evaluate_input(*input, input_ctx);
      target_inputs.append_new(name, InputEntry(std::in_place_type<Input>, *input));
    }

    std::string key = entry.button ? event_keys::kMessagePrefix +
                                         std::to_string(sess_state.message_count) + "_" + entry.key
                                   : entry.key;
    mapping.insert_or_assign(key,
                             EventItem{.target_state = chosen.target,
                                       .target_inputs = std::move(target_inputs),
                                       .target_inputs_transition = std::move(transition_inputs)});
  }
  sess_state.event_mapping = std::move(mapping);
  // Only after a turn that ended well: a failed turn's state may be dropped, and the state it
  // started from may still name what this turn replaced.
  if (sess_state.value_scope->size() > 0) {
    Json state = sess_state.to_json();
    sess_state.value_scope->retain_only({&state, &run.renders});
  }
  return std::move(run.renders);
}

}  // namespace wendral
