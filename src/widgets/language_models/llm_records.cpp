/*
 * Builds the record schemas that the language-model widgets share. The function-parameter,
 * memory-item and reply-output records are each made once in a function-local static, and every
 * later call returns that same instance. chat_fields instead builds a new field vector on each
 * call. It nests the memory-item and function-parameter records as the element types of its two
 * array fields and appends the shared callback and widget-run-id fields. Its flag decides whether
 * the model and stream fields are included.
 */
#include "widgets/language_models/llm_records.h"

#include "utils/base_widget.h"

namespace wendral::llm_records {

RecordSchemaRef function_parameter() {
  // The static is initialized on the first call only, and C++ makes that initialization
  // thread-safe. Only name and type carry no default, so a parameter must supply those two;
  // default and description fall back to null.
  static const RecordSchemaRef record =
      make_record(RecordSchema{.name = "FunctionParameter",
                               .fields = {
                                   Field{.name = "name",
                                         .type = FieldType::string(),
                                         .description = "The name of the parameter."},
                                   Field{.name = "type",
                                         .type = FieldType::string(),
                                         .description = "The type of the parameter."},
                                   Field{.name = "default",
                                         .type = FieldType::any(),
                                         .default_value = Json(nullptr),
                                         .description = "The default value of the parameter."},
                                   Field{.name = "description",
                                         .type = FieldType::nullable(FieldType::string()),
                                         .default_value = Json(nullptr),
                                         .description = "The description of the parameter."},
                               }});
  return record;
}

RecordSchemaRef memory_item() {
  // The role field accepts only the two listed choices. The content field accepts a string, an
  // array or a map of any values. Neither field gives a default value.
  static const RecordSchemaRef record = make_record(RecordSchema{
      .name = "MemoryItem",
      .fields = {
          Field{.name = "role", .type = FieldType::string(), .choices = {"user", "assistant"}},
          Field{.name = "content",
                .type = FieldType::any_of({FieldType::string(), FieldType::array(FieldType::any()),
                                           FieldType::map(FieldType::any())})},
      }});
  return record;
}

// The vector's order is the inputs record's declaration order. With gpt_fields true it starts with
// model and puts stream directly after max_tokens. With false, both fields are absent and the
// vector starts at system_prompt.
std::vector<Field> chat_fields(bool gpt_fields) {
  std::vector<Field> fields;
  if (gpt_fields) {
    // The default gpt-4o is itself one of the listed choices.
    fields.push_back(Field{.name = "model",
                           .type = FieldType::string(),
                           .default_value = "gpt-4o",
                           .choices = {"gpt-3.5-turbo", "gpt-4o", "gpt-4o-mini", "gpt-4-turbo"}});
  }
  fields.push_back(
      Field{.name = "system_prompt", .type = FieldType::string(), .default_value = ""});
  fields.push_back(Field{.name = "user_prompt", .type = FieldType::string(), .default_value = ""});
  fields.push_back(Field{.name = "input_image",
                         .type = FieldType::nullable(FieldType::string()),
                         .default_value = Json(nullptr)});
  // Each element is typed by the shared memory_item record. The empty-array default means no
  // earlier turns.
  fields.push_back(Field{.name = "memory",
                         .type = FieldType::array(FieldType::nested(memory_item())),
                         .default_value = Json::array()});
  fields.push_back(Field{.name = "function_parameters",
                         .type = FieldType::array(FieldType::nested(function_parameter())),
                         .default_value = Json::array()});
  // Only auto or manual is accepted; auto is the default.
  fields.push_back(Field{.name = "memory_mode",
                         .type = FieldType::string(),
                         .default_value = "auto",
                         .choices = {"auto", "manual"}});
  fields.push_back(Field{.name = "temperature", .type = FieldType::number(), .default_value = 0.7});
  fields.push_back(Field{.name = "top_p", .type = FieldType::number(), .default_value = 1.0});
  // Null means no limit: openai_chat_request leaves max_tokens out of the request entirely when it
  // is null.
  fields.push_back(Field{.name = "max_tokens",
                         .type = FieldType::nullable(FieldType::integer()),
                         .default_value = Json(nullptr)});
  if (gpt_fields) {
    fields.push_back(Field{.name = "stream", .type = FieldType::boolean(), .default_value = false});
  }
  fields.push_back(
      Field{.name = "presence_penalty", .type = FieldType::number(), .default_value = 0.0});
  fields.push_back(
      Field{.name = "frequency_penalty", .type = FieldType::number(), .default_value = 0.0});
  fields.push_back(
      Field{.name = "knowledge_base_token", .type = FieldType::string(), .default_value = ""});
  // These two fields come from helpers outside this file. They sit between the penalty fields and
  // the function-name fields.
  fields.push_back(callback_field());
  fields.push_back(widget_run_id_field());
  fields.push_back(
      Field{.name = "function_name", .type = FieldType::string(), .default_value = ""});
  fields.push_back(
      Field{.name = "function_description", .type = FieldType::string(), .default_value = ""});
  return fields;
}

RecordSchemaRef reply_outputs() {
  // The reply is a string for a plain completion, or a map when run_chat_on_openai returns the
  // parsed arguments of a tool call.
  static const RecordSchemaRef record = make_record(RecordSchema{
      .name = "OutputsSchema",
      .fields = {Field{
          .name = "reply",
          .type = FieldType::any_of({FieldType::string(), FieldType::map(FieldType::any())})}}});
  return record;
}

}  // namespace wendral::llm_records
