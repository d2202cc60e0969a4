// Shorthands for the request records that endpoint files declare at their top, beside their route
// tables: a record of named members, each required or with a fallback, validated by the router
// (record_validator, router.h) before the handler runs. Pure functions; any thread may call them.
#pragma once

#include <initializer_list>

#include "core/schema.h"
#include "servers/http/router.h"

namespace wendral::http {

// A member the body must hold.
Field member(const char* name, FieldTypeRef type = FieldType::any());

// A member that reads as `fallback` when the body lacks it.
Field member_or(const char* name, FieldTypeRef type, Json fallback);

// The record `name` of `fields`, in the order the handler reads them: the first member that does
// not fit is the one the refusal names.
RecordSchemaRef request_record(const char* name, std::initializer_list<Field> fields);

// The options of routes that answer a member missing from the body as a failure of the endpoint
// (RouteOptions::missing_member_is_server_error).
inline const RouteOptions kMissingIsServerError{.missing_member_is_server_error = true};

// `options` with its body validated against `record`.
RouteOptions with_record(const RecordSchemaRef& record, RouteOptions options = {},
                         UnknownMembers unknown = UnknownMembers::drop);

}  // namespace wendral::http
