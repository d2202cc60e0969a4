/*
 * Builds request record fields and schemas with designated initializers, and attaches a record's
 * validator to route options. `member` leaves the default value unset and `member_or` sets it.
 * `with_record` overwrites any body validator the options already held.
 */
#include "servers/http/request_record.h"

#include <utility>

namespace wendral::http {

Field member(const char* name, FieldTypeRef type) {
  return Field{.name = name, .type = std::move(type)};
}

Field member_or(const char* name, FieldTypeRef type, Json fallback) {
  return Field{.name = name, .type = std::move(type), .default_value = std::move(fallback)};
}

RecordSchemaRef request_record(const char* name, std::initializer_list<Field> fields) {
  return make_record(RecordSchema{.name = name, .fields = fields});
}

RouteOptions with_record(const RecordSchemaRef& record, RouteOptions options,
                         UnknownMembers unknown) {
  options.body = record_validator(record, unknown);
  return options;
}

}  // namespace wendral::http
