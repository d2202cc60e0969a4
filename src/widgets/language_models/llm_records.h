// The inputs and outputs records that the language-model widgets share: the function parameter
// and memory item records, and the field list of the chat inputs (with or without the GPT-only
// `model` and `stream`). Built once; immutable and shared by every thread.
#pragma once

#include <vector>

#include "core/schema.h"

namespace wendral::llm_records {

RecordSchemaRef function_parameter();
RecordSchemaRef memory_item();

// The chat inputs fields in declaration order. `gpt_fields` adds `model` first and `stream`
// after `max_tokens`.
std::vector<Field> chat_fields(bool gpt_fields);

// {"reply": text or map, required}.
RecordSchemaRef reply_outputs();

}  // namespace wendral::llm_records
