// Request records on the router: what a body that lacks a member answers on the routes where a
// missing member is the endpoint's own failure, members kept beyond the record, and the body as
// sent after validation. Dispatched in memory, without a listener.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/json.h"
#include "servers/http/request_record.h"
#include "servers/http/router.h"

namespace wendral::http {
namespace {

using T = FieldType;

Response dispatch(const Router& router, std::string method, std::string body) {
  Request request;
  request.method = std::move(method);
  request.path = "/save";
  request.body = std::move(body);
  Response response;
  router.dispatch(request, response);
  return response;
}

Json body_of(const Response& response) {
  return parse_json(response.body);
}

RecordSchemaRef save_record() {
  return request_record("SaveRequest", {member("flow_id", T::string()), member("workflow"),
                                        member_or("version_name", T::string(), "")});
}

void echo(const Request& request, Response& response) {
  response.json(request.json());
}

TEST(RequestRecordsTest, MissingMembersAnswerAsTheRouteAsks) {
  struct Case {
    const char* name;
    RouteOptions options;
    const char* method;
    const char* body;
    int status;
    Json detail;  // null: the detail is a 422 list naming the location below
    Json loc = nullptr;
  };
  const RouteOptions refused{.body = record_validator(save_record())};
  const RouteOptions server_error{.body = record_validator(save_record()),
                                  .missing_member_is_server_error = true};
  const RouteOptions any_body{.body = record_validator(save_record()),
                              .missing_member_is_server_error = true,
                              .non_object_body_lacks_members = true};
  const std::vector<Case> cases = {
      // By default a missing member is a body that does not fit: 422 naming it.
      {"default missing", refused, "POST", R"({"flow_id": "f"})", 422, nullptr,
       Json{"body", "workflow"}},
      // Where the route says so, the same body fails the endpoint and names the member.
      {"missing is 500", server_error, "POST", R"({"flow_id": "f"})", 500,
       "missing request member 'workflow'"},
      // A member of the wrong kind is still the request's fault.
      {"wrong kind stays 422", server_error, "POST", R"({"flow_id": 5, "workflow": {}})", 422,
       nullptr, Json{"body", "flow_id"}},
      // The first member in record order decides, as a handler reading them in turn would.
      {"first failing member decides", server_error, "POST", R"({"flow_id": 5})", 422, nullptr,
       Json{"body", "flow_id"}},
      // A GET carries no body: it lacks every member.
      {"GET without a body", server_error, "GET", "", 500, "missing request member 'flow_id'"},
      // A POST without a body, or with one that is not an object, does not fit the record...
      {"POST without a body", server_error, "POST", "", 422, nullptr, Json{"body"}},
      {"array body", server_error, "POST", "[1]", 422, nullptr, Json{"body"}},
      // ...unless the route reads its members from whatever was sent.
      {"array body lacks members", any_body, "POST", "[1]", 500,
       "missing request member 'flow_id'"},
      {"no body lacks members", any_body, "POST", "", 500, "missing request member 'flow_id'"},
      // Text that is not JSON is refused before any record looks at it.
      {"malformed", any_body, "POST", "{", 422, nullptr, Json{"body"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router router;
    router.route({"GET", "POST"}, "/save", echo, c.options);
    Response response = dispatch(router, c.method, c.body);
    EXPECT_EQ(response.status, c.status) << response.body;
    Json detail = body_of(response)["detail"];
    if (c.detail.is_null()) {
      ASSERT_TRUE(detail.is_array()) << response.body;
      EXPECT_EQ(detail[0]["loc"], c.loc);
    } else {
      EXPECT_EQ(detail, c.detail);
    }
  }
}

TEST(RequestRecordsTest, AMissingMemberFollowsTheRoutesErrorStyle) {
  Router router;
  router.post("/save", echo,
              {.body = record_validator(save_record()),
               .errors = ErrorStyle::failure,
               .missing_member_is_server_error = true});
  Response response = dispatch(router, "POST", R"({"flow_id": "f"})");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(body_of(response),
            (Json{{"success", false}, {"message", "missing request member 'workflow'"}}));
}

TEST(RequestRecordsTest, KeptMembersFollowTheDeclaredOnesInTheOrderSent) {
  Router router;
  router.post("/save", echo, {.body = record_validator(save_record(), UnknownMembers::keep)});
  Response response =
      dispatch(router, "POST", R"({"name": "n", "workflow": 1, "flow_id": "f", "tags": [1]})");
  ASSERT_EQ(response.status, 200) << response.body;
  // Declared members first (defaults filled), then the others as sent.
  EXPECT_EQ(response.body,
            R"({"flow_id":"f","workflow":1,"version_name":"","name":"n","tags":[1]})");

  Router dropping;
  dropping.post("/save", echo, {.body = record_validator(save_record())});
  EXPECT_EQ(dispatch(dropping, "POST", R"({"name": "n", "workflow": 1, "flow_id": "f"})").body,
            R"({"flow_id":"f","workflow":1,"version_name":""})");
}

TEST(RequestRecordsTest, TheSentBodyOutlivesValidation) {
  // A release is named by the hash of what was sent: undeclared members and absent defaults
  // included as sent.
  Router router;
  router.post("/save",
              [](const Request& request, Response& response) {
                response.json(Json{{"validated", request.json()}, {"sent", sent_body(request)}});
              },
              {.body = record_validator(save_record())});
  Response response = dispatch(router, "POST", R"({"flow_id": "f", "workflow": 1, "x": 2})");
  ASSERT_EQ(response.status, 200) << response.body;
  Json answer = body_of(response);
  EXPECT_EQ(answer["validated"], (Json{{"flow_id", "f"}, {"workflow", 1}, {"version_name", ""}}));
  EXPECT_EQ(answer["sent"], (Json{{"flow_id", "f"}, {"workflow", 1}, {"x", 2}}));
}

}  // namespace
}  // namespace wendral::http
