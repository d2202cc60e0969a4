/*
 * Builds the WidgetInfo shared by widgets that forward a call elsewhere. Its inputs are one text
 * field, whose name and description the caller chooses, plus an inputs map that defaults to empty.
 * Its output is a data member that is either a string or an array. Each call builds new records,
 * and the schema is marked dynamic.
 */
#include "widgets/remote_caller_info.h"

#include <utility>

namespace wendral {

WidgetInfo remote_caller_info(std::string name, std::string target_field,
                              std::string target_description) {
  return WidgetInfo{
      .NAME = std::move(name),
      .dynamic_schema = true,
      .InputsSchema =
          make_record(RecordSchema{.name = "InputsSchema",
                                   .fields = {Field{.name = std::move(target_field),
                                                    .type = FieldType::string(),
                                                    .description = std::move(target_description)},
                                              Field{.name = "inputs",
                                                    .type = FieldType::map(FieldType::any()),
                                                    .default_value = Json::object()}}}),
      .OutputsSchema = make_record(RecordSchema{
          .name = "OutputsSchema",
          .fields = {Field{.name = "data",
                           .type = FieldType::any_of(
                               {FieldType::string(), FieldType::array(FieldType::any())})}}}),
  };
}

}  // namespace wendral
