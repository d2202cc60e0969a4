/*
 * Tests Workflow::load end to end. It reads a full sample into tasks, records, context values and
 * a task DAG, writes it back and reloads it to the same JSON, turns each ALWAYS transition shape
 * into a list of cases, and orders tasks topologically. Faults in document shape must throw
 * ValidationError, and the named checks must throw WendralException. is_ref and ref_head are
 * checked on template strings. Two robustness tests mutate the sample, one by swapping each node
 * for each replacement value and one by seeded random edits; in both, loading and a
 * write-then-reload must either succeed or throw one of those two error types.
 */
#include "core/workflow.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "core/wendral_exception.h"

namespace wendral {
namespace {

using Names = std::vector<std::string>;

// A workflow that uses every record: input and output records beside plain values, a context
// variable, each task kind, and all three transition shapes.
const char* kSample = R"({
  "type": "workflow", "name": "story", "display_name": "Story",
  "properties": {"cache": true},
  "inputs": {
    "prompt": {"type": "string", "user_input": true, "validations": [{"max_length": 100}]},
    "count": {"type": "integer", "default_value": 2},
    "style": "{{context.style}}"
  },
  "outputs": {
    "story": "{{writer.text}}",
    "image": {"type": "image", "name": "picture", "value": "{{painter.url}}"}
  },
  "context": {"style": {"type": "text", "value": "noir"}, "limit": 3},
  "blocks": [
    {"type": "task", "name": "writer", "mode": "widget", "widget_class_name": "GPTWidget",
     "inputs": {"prompt": "{{prompt}}", "n": {"type": "number", "value": 1.5}},
     "outputs": {"text": {"type": "text"}}, "transitions": {"ALWAYS": "painter"}},
    {"type": "task", "name": "painter", "api": "http://comfy", "comfy_workflow_id": "c1",
     "widget_class_name": "ComfyUIWidget", "breakpoint": true,
     "transitions": {"ALWAYS": {"target": "sub", "condition": "{{writer.ok}}"}}},
    {"type": "task", "name": "sub", "mode": "workflow", "workflow_id": "abc/latest",
     "transitions": {"ALWAYS": [{"target": "inline", "target_inputs": {"x": 1}}]}},
    {"type": "task", "name": "inline", "mode": "block",
     "block": {"type": "workflow", "blocks": []}}
  ],
  "debug_uuid": "d-1"
})";

// Lists the task keys in the map's iteration order, which the tests treat as the order tasks were
// sorted into.
Names keys_of(const OrderedMap<Task>& tasks) {
  Names keys;
  for (const auto& [key, task] : tasks) keys.push_back(key);
  return keys;
}

// Wraps a blocks value in the smallest document load accepts: a type of workflow plus blocks,
// since leaving out either one is rejected.
Json workflow_with(const char* blocks) {
  return Json{{"type", "workflow"}, {"blocks", parse_json(blocks)}};
}

TEST(Workflow, LoadsEveryRecordOfTheSample) {
  Workflow workflow = Workflow::load(parse_json(kSample));
  EXPECT_EQ(workflow.name, "story");
  EXPECT_TRUE(workflow.properties.cache);
  EXPECT_EQ(workflow.debug_uuid, "d-1");
  ASSERT_TRUE(std::holds_alternative<Input>(workflow.inputs.at("prompt")));
  EXPECT_TRUE(std::get<Input>(workflow.inputs.at("prompt")).user_input);
  EXPECT_EQ(std::get<Input>(workflow.inputs.at("count")).default_value, 2);
  EXPECT_EQ(std::get<Json>(workflow.inputs.at("style")), "{{context.style}}");
  EXPECT_EQ(std::get<Variable>(workflow.outputs.at("image")).name, "picture");
  // Each context record is reduced to its value, so style becomes noir, while the plain 3 stays as
  // it is.
  EXPECT_EQ(workflow.context, parse_json(R"({"style": "noir", "limit": 3})"));
  EXPECT_EQ(keys_of(workflow.blocks), (Names{"writer", "painter", "sub", "inline"}));
  const Task& painter = workflow.blocks.at("painter");
  // painter has an api and ComfyUIWidget, but inside a workflow it is loaded as a widget task.
  EXPECT_EQ(painter.kind, TaskKind::kWidget);
  EXPECT_TRUE(painter.breakpoint);
  // The single-object transition becomes a one-element list of cases that keeps its condition.
  EXPECT_EQ(painter.transitions->at("ALWAYS")[0].condition, "{{writer.ok}}");
  EXPECT_EQ(workflow.blocks.at("sub").workflow_id, "abc/latest");
  EXPECT_EQ(workflow.blocks.at("inline").block["type"], "workflow");
  ASSERT_TRUE(workflow.tasks_dag.has_value());
  // top_order follows the ALWAYS chain writer, painter, sub, inline, which here is also the
  // document order.
  EXPECT_EQ(workflow.tasks_dag->top_order, (Names{"writer", "painter", "sub", "inline"}));
}

TEST(Workflow, WritesBackAllMembersAndReloadsToTheSameDocument) {
  // to_json adds tasks_dag and fills in defaults, such as source form on the count input and a
  // condition on every transition case.
  Json written = Workflow::load(parse_json(kSample)).to_json();
  Names members;
  for (const auto& [key, value] : written.items()) members.push_back(key);
  EXPECT_EQ(members, (Names{"type", "name", "display_name", "properties", "inputs", "outputs",
                            "breakpoint", "context", "blocks", "tasks_dag", "debug_uuid"}));
  EXPECT_EQ(written["inputs"]["count"]["source"], "form");
  // A case given as an object without a condition gets {{True}}, while a bare target string gets
  // {{1}}; both are then written out explicitly.
  EXPECT_EQ(written["blocks"]["sub"]["transitions"]["ALWAYS"][0]["condition"], "{{True}}");
  EXPECT_EQ(written["blocks"]["writer"]["transitions"]["ALWAYS"][0]["condition"], "{{1}}");
  // Load followed by write must be a fixed point: loading the written document again reproduces it
  // exactly.
  EXPECT_EQ(Workflow::load(written).to_json(), written);
}

TEST(Workflow, NormalisesTransitionShapes) {
  // Each case sets task a's ALWAYS value and checks the resulting targets and conditions in list
  // order; an empty list yields no cases.
  struct Case {
    const char* transition;
    Names targets;
    Names conditions;
  } cases[] = {
      {R"("b")", {"b"}, {"{{1}}"}},
      {R"({"target": "b"})", {"b"}, {"{{True}}"}},
      {R"([{"target": "b", "condition": "{{x}}"}, {"target": "c"}])",
       {"b", "c"},
       {"{{x}}", "{{True}}"}},
      {"[]", {}, {}},
  };
  for (const auto& c : cases) {
    Json blocks = parse_json(R"([{"type": "task", "name": "a"}, {"type": "task", "name": "b"},
                                 {"type": "task", "name": "c"}])");
    blocks[0]["transitions"] = {{"ALWAYS", parse_json(c.transition)}};
    Workflow workflow = Workflow::load({{"type", "workflow"}, {"blocks", blocks}});
    const Transition& cases_of_a = workflow.blocks.at("a").transitions->at("ALWAYS");
    Names targets, conditions;
    for (const auto& tc : cases_of_a) {
      targets.push_back(tc.target);
      // Dereferenced without a check, because after loading every case carries a condition.
      conditions.push_back(*tc.condition);
    }
    EXPECT_EQ(targets, c.targets) << c.transition;
    EXPECT_EQ(conditions, c.conditions) << c.transition;
  }
}

TEST(Workflow, NamedLoadChecksRaiseWendralErrors) {
  // These checks throw WendralException rather than ValidationError. An ALWAYS value of the wrong
  // type, such as 5, and reserved names in a task's outputs or in the workflow's outputs give
  // WENDRAL-1100; a cycle gives WENDRAL-1110.
  struct Case {
    Json document;
    const char* code;
    const char* msg;
  } cases[] = {
      {workflow_with(R"([{"type": "task", "name": "a", "transitions": {"ALWAYS": 5}}])"),
       "WENDRAL-1100", "The transition ALWAYS are not defined properly"},
      {workflow_with(R"([{"type": "task", "name": "a", "outputs": {"x": 1, "inputs": 2}}])"),
       "WENDRAL-1100", "inputs is a reserved name."},
      {{{"type", "workflow"}, {"outputs", {{"render", "x"}}}, {"blocks", Json::array()}},
       "WENDRAL-1100",
       "render is a reserved name."},
      {workflow_with(R"([{"type": "task", "name": "a", "transitions": {"ALWAYS": "b"}},
                         {"type": "task", "name": "b", "transitions": {"ALWAYS": "a"}}])"),
       "WENDRAL-1110", "The graph has at least one cycle."},
  };
  for (const auto& c : cases) {
    try {
      Workflow::load(c.document);
      ADD_FAILURE() << "loaded " << dumps(c.document);
    } catch (const WendralException& e) {
      EXPECT_EQ(e.error_code(), c.code);
      EXPECT_EQ(e.msg(), c.msg);
      // The head depends on the code: 1100 uses the Automata head and 1110 uses the Workflow head.
      EXPECT_EQ(e.error_head(), std::string(c.code) == "WENDRAL-1100"
                                    ? "Automata Initialization Error"
                                    : "Workflow Initialization Error");
    }
  }
}

TEST(Workflow, OrdersTasksByTheirAlwaysTransitions) {
  // has_dag is false only when no task has a transitions member at all; even an empty map produces
  // a DAG. Without a DAG the tasks stay in document order, and a repeated name keeps the first
  // one's place.
  struct Case {
    const char* blocks;
    Names order;
    bool has_dag;
  } cases[] = {
      {R"([{"type": "task", "name": "x"}, {"type": "task", "name": "y"}])", {"x", "y"}, false},
      {R"([{"type": "task", "name": "x"},
           {"type": "task", "name": "y", "transitions": {"ALWAYS": "x"}}])",
       {"y", "x"},
       true},
      // An empty map is still a transitions map: the graph decides (here, document order).
      {R"([{"type": "task", "name": "x"}, {"type": "task", "name": "y", "transitions": {}}])",
       {"x", "y"},
       true},
      // A target that names no task is sorted, then left out.
      {R"([{"type": "task", "name": "a", "transitions": {"ALWAYS": "ghost"}},
           {"type": "task", "name": "b"}])",
       {"a", "b"},
       true},
      // A map keeps its keys even when a task's name differs.
      {R"({"k2": {"type": "task", "name": "n2"},
           "k1": {"type": "task", "name": "n1", "transitions": {"ALWAYS": "k2"}}})",
       {"k1", "k2"},
       true},
      // A later child with the same name replaces the earlier one in its place.
      {R"([{"type": "task", "name": "a"}, {"type": "task", "name": "b"},
           {"type": "task", "name": "a", "mode": "undefined"}])",
       {"a", "b"},
       false},
  };
  for (const auto& c : cases) {
    Workflow workflow = Workflow::load(workflow_with(c.blocks));
    EXPECT_EQ(keys_of(workflow.blocks), c.order) << c.blocks;
    EXPECT_EQ(workflow.tasks_dag.has_value(), c.has_dag) << c.blocks;
  }
  // The DAG's own order still lists ghost after the real tasks, even though blocks leaves it out.
  Workflow ghost = Workflow::load(workflow_with(cases[3].blocks));
  EXPECT_EQ(ghost.tasks_dag->top_order, (Names{"a", "b", "ghost"}));
  Workflow replaced = Workflow::load(workflow_with(cases[5].blocks));
  // The task kept under a is the later one, with mode undefined.
  EXPECT_EQ(replaced.blocks.at("a").mode, "undefined");
}

TEST(Workflow, MalformedDocumentsNameTheField) {
  // Shape faults throw ValidationError with a dotted path, where list items use their index and
  // map items their key. A comfy mode inside a workflow is reported with the workflow-scoped list
  // of modes.
  struct Case {
    const char* document;
    const char* what;
  } cases[] = {
      {"[]", "expected object"},
      {R"({"type": "workflow"})", "blocks: field required"},
      {R"({"blocks": []})", "type: field required"},
      {R"({"type": "state", "blocks": []})", "type: expected one of 'workflow'"},
      {R"({"type": "workflow", "name": 5, "blocks": []})", "name: expected string"},
      {R"({"type": "workflow", "inputs": [], "blocks": []})", "inputs: expected object"},
      {R"({"type": "workflow", "context": "x", "blocks": []})", "context: expected object"},
      {R"({"type": "workflow", "debug_uuid": 5, "blocks": []})",
       "debug_uuid: expected string or null"},
      {R"({"type": "workflow", "blocks": 5})", "blocks: expected array or object"},
      {R"({"type": "workflow", "blocks": [5]})", "blocks.0: expected object"},
      {R"({"type": "workflow", "blocks": {"w": {"type": "task", "mode": "magic"}}})",
       "blocks.w.mode: expected one of 'widget', 'undefined', 'block', 'workflow'"},
      {R"({"type": "workflow", "blocks": {"w": {"type": "task", "mode": "comfy_workflow",
           "api": "a"}}})",
       "blocks.w.mode: expected one of 'widget', 'undefined', 'block', 'workflow'"},
      {R"({"type": "workflow", "blocks": [{"type": "task"}, {"type": "task", "inputs": 1}]})",
       "blocks.1.inputs: expected object"},
      {R"({"type": "workflow", "blocks": {"w": {"type": "task", "transitions": {"GO": "x"}}}})",
       "blocks.w.transitions.GO: expected 'ALWAYS'"},
      {R"({"type": "workflow", "blocks": {"w": {"type": "task",
           "transitions": {"ALWAYS": [{"condition": "{{1}}"}]}}}})",
       "blocks.w.transitions.ALWAYS.0.target: field required"},
      {R"({"type": "workflow", "blocks": {"w": {"type": "task",
           "transitions": {"ALWAYS": {"target": "x", "target_inputs": []}}}}})",
       "blocks.w.transitions.ALWAYS.target_inputs: expected object"},
  };
  for (const auto& c : cases) {
    try {
      Workflow::load(parse_json(c.document));
      ADD_FAILURE() << "loaded " << c.document;
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), c.what) << c.document;
    }
  }
}

TEST(Workflow, IsRefNeedsAWholeTemplateNamingATask) {
  Workflow workflow = Workflow::load(parse_json(kSample));
  // is_ref is true only for a string that is exactly one {{...}} template without spaces, whose
  // first dotted part names a task. prompt is an input, not a task, and a template with text
  // before or after it does not count.
  struct Case {
    Json value;
    bool is_ref;
  } cases[] = {
      {"{{writer.text}}", true},
      {"{{writer}}", true},
      {"{{painter.url.0}}", true},
      {"{{ writer.text }}", false},
      {"{{prompt}}", false},
      {"{{ghost.text}}", false},
      {"{{writer.a}}{{writer.b}}", false},
      {"x{{writer.text}}", false},
      {"{{writer.text}}!", false},
      {"{{}}", false},
      {5, false},
      {Json::array({"{{writer.text}}"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(workflow.is_ref(c.value), c.is_ref) << dumps(c.value);
  // ref_head returns the text between the braces up to the first dot with its space kept, so "
  // writer" names no task.
  EXPECT_EQ(ref_head("{{ writer.text }}"), " writer");
  // A template whose closing braces are incomplete has no head.
  EXPECT_FALSE(ref_head("{{}").has_value());
}

// Loading any JSON either succeeds or fails with one of the two error types; nothing else may
// escape (a type error of the JSON library, an out-of-range access, a crash).
void expect_loads_or_fails_cleanly(const Json& document) {
  // The written form is reloaded too, so to_json must produce loadable JSON for any document that
  // load accepted.
  try {
    Workflow workflow = Workflow::load(document);
    Workflow::load(workflow.to_json());
  } catch (const ValidationError&) {
  } catch (const WendralException&) {
  } catch (const std::exception& e) {
    // The two expected error types are caught first, so if they derive from std::exception they
    // are not reported here. Any other exception is a failure.
    ADD_FAILURE() << e.what() << " for " << dumps(document);
  }
}

// Visits a node before its children, depth first, giving each position a stable pre-order index as
// long as the tree is not changed.
void for_each_position(Json& node, const std::function<void(Json&)>& visit) {
  visit(node);
  if (node.is_object()) {
    for (auto& [key, child] : node.items()) for_each_position(child, visit);
  } else if (node.is_array()) {
    for (auto& child : node) for_each_position(child, visit);
  }
}

// Covers each JSON type plus values shaped like records, tasks, workflows and transitions, so a
// swap can put a valid-looking structure in the wrong place.
const Json kReplacements = parse_json(
    R"([null, true, 0, -1, 2.5, "", "x", "{{writer.text}}", [], {}, [1, "a"], {"type": "text"},
        {"type": "task"}, {"type": "workflow", "blocks": []}, {"ALWAYS": "writer"}])");

TEST(Workflow, EveryTypeSwapOfEveryFieldLoadsOrFailsCleanly) {
  Json sample = parse_json(kSample);
  int positions = 0;
  // A first walk counts the positions; each run then copies the sample and replaces exactly one of
  // them.
  for_each_position(sample, [&](Json&) { ++positions; });
  for (int position = 0; position < positions; ++position) {
    for (const Json& replacement : kReplacements) {
      Json document = sample;
      int index = 0;
      for_each_position(document, [&](Json& node) {
        // index counts across the whole walk, so only the node visited at that position is
        // replaced. The walk then descends into the replacement, but the index is already past the
        // match.
        if (index++ == position) node = replacement;
      });
      expect_loads_or_fails_cleanly(document);
    }
  }
}

TEST(Workflow, RandomMutationsLoadOrFailCleanly) {
  // A fixed seed makes every run apply the same mutations, so a failure can be reproduced.
  std::mt19937 random(20240611);
  Json sample = parse_json(kSample);
  for (int round = 0; round < 3000; ++round) {
    Json document = sample;
    // Each round applies one to four mutations, since random() % 4 ranges over 0 to 3.
    int mutations = 1 + static_cast<int>(random() % 4);
    for (int m = 0; m < mutations; ++m) {
      // Node pointers are collected afresh for every mutation, because the previous mutation may
      // have replaced or removed nodes.
      std::vector<Json*> nodes;
      for_each_position(document, [&](Json& node) { nodes.push_back(&node); });
      Json& target = *nodes[random() % nodes.size()];
      switch (random() % 3) {
        case 0:
          target = kReplacements[random() % kReplacements.size()];
          break;
        case 1:  // drop a member
          if (target.is_object() && !target.empty()) {
            auto it = target.begin();
            // Moves the iterator to a member picked at random; its key is then passed to erase.
            std::advance(it, random() % target.size());
            target.erase(it.key());
          }
          break;
        default:  // one level too deep, as an editor bug might write it
          // The root is among the nodes, so a whole document can be wrapped and become an array.
          target = Json::array({target});
          break;
      }
    }
    expect_loads_or_fails_cleanly(document);
  }
}

}  // namespace
}  // namespace wendral
