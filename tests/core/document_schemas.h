// The JSON Schemas of the document records that the browser editor's types are generated from.
// They are kept as files in web/schemas (one record a file, written as below); the core tests
// check that the files say what the records say, and after a record changed
//   build/tests/write_document_schemas web/schemas
// writes them anew (the editor's build then generates its types from them).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/automata.h"
#include "core/chat_records.h"
#include "core/state.h"
#include "core/task.h"
#include "core/variables.h"
#include "core/workflow.h"
#include "infra/json.h"

namespace wendral::test {

// File name and schema of every record the editor reads or writes as a whole.
inline std::vector<std::pair<std::string, Json>> document_schemas() {
  return {
      {"workflow.json", Workflow::schema().json_schema()},
      // A workflow's tasks: a widget, an inline block, a call of a stored workflow.
      {"workflow_widget_task.json", Task::schema(TaskKind::kWidget, true).json_schema()},
      {"workflow_block_task.json", Task::schema(TaskKind::kBlock, true).json_schema()},
      {"workflow_workflow_task.json", Task::schema(TaskKind::kWorkflow, true).json_schema()},
      {"automata.json", Automata::schema().json_schema()},
      {"state.json", StateWithTransitions::schema().json_schema()},
      {"input_text.json", Input::schema(VarKind::kText).json_schema()},
      {"input_number.json", Input::schema(VarKind::kNum).json_schema()},
      {"input_boolean.json", Input::schema(VarKind::kBool).json_schema()},
      {"input_file.json", Input::schema(VarKind::kFile).json_schema()},
      {"input_array.json", Input::schema(VarKind::kArray).json_schema()},
      {"input_object.json", Input::schema(VarKind::kObject).json_schema()},
      {"server_message.json", ServerMessage::schema()->json_schema()},
      {"user_send_embed_obj.json", UserSendEmbedObj::schema()->json_schema()},
  };
}

// The text of a schema file: two-space indents, a final newline.
inline std::string schema_file_text(const Json& schema) {
  DumpOptions options;
  options.indent = 2;
  options.ensure_ascii = false;
  return dumps(schema, options) + "\n";
}

}  // namespace wendral::test
