// WendralException: the one error record of the studio (code, head, message, traceback, link),
// raised and caught as a C++ exception. Immutable after construction; safe to share.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "infra/json.h"

namespace wendral {

// what() returns the message given to the constructor, through the std::runtime_error base.
class WendralException : public std::runtime_error {
 public:
  // traceback defaults to none and link to empty, so a throw can pass just code, head and message,
  // as check_and_convert_transitions does.
  WendralException(std::string error_code, std::string error_head, std::string msg,
                   std::optional<std::string> traceback = std::nullopt, std::string link = "");

  // These accessors return references into the exception object, valid only while the caught
  // object lives.
  const std::string& error_code() const { return error_code_; }
  const std::string& error_head() const { return error_head_; }
  // Same text as what(), kept as a std::string for format_dict.
  const std::string& msg() const { return msg_; }
  const std::optional<std::string>& traceback() const { return traceback_; }
  const std::string& link() const { return link_; }

  // {"error_code", "error_head", "msg", "traceback", "link"} in that order.
  Json format_dict() const;

 private:
  // Each field is moved in by the constructor and never changed afterwards; the class has no
  // setters.
  std::string error_code_;
  std::string error_head_;
  std::string msg_;
  // Left unset, rather than empty, when no traceback was given.
  std::optional<std::string> traceback_;
  // Empty, not absent, when no link was given.
  std::string link_;
};

// The code table: every code and head the studio raises, as named constants.
namespace error_codes {
// Each constant points at a string literal, so compare codes by their text (for example as
// std::string), not by pointer: equal texts need not share an address.
inline constexpr const char* kAutomataInit = "WENDRAL-1100";
inline constexpr const char* kRunningError = "WENDRAL-1101";
inline constexpr const char* kWidgetExecution = "WENDRAL-1102";
inline constexpr const char* kNotImplemented = "WENDRAL-1103";
inline constexpr const char* kMissingInput = "WENDRAL-1104";
inline constexpr const char* kMissingDefault = "WENDRAL-1105";
inline constexpr const char* kCodeExecution = "WENDRAL-1106";
inline constexpr const char* kExpressionEvaluation = "WENDRAL-1107";
inline constexpr const char* kMissingBrannicKey = "WENDRAL-1108";
inline constexpr const char* kHttpRequest = "WENDRAL-1109";
inline constexpr const char* kWorkflowInit = "WENDRAL-1110";
// Some names carry their number, as kValueError1111, k1113, k1115 and kGitError1117 do; refer to
// them exactly as they stand.
inline constexpr const char* kValueError1111 = "WENDRAL-1111";
inline constexpr const char* kPackageNotRegistered = "WENDRAL-1112";
inline constexpr const char* k1113 = "WENDRAL-1113";
inline constexpr const char* kLocalChanges = "WENDRAL-1114";
inline constexpr const char* k1115 = "WENDRAL-1115";
inline constexpr const char* kCommitMismatch = "WENDRAL-1116";
inline constexpr const char* kGitError1117 = "WENDRAL-1117";
inline constexpr const char* kComfyRuntime = "COMFY-1000";
inline constexpr const char* kComfyInvalidPrompt = "COMFY-1101";
inline constexpr const char* kComfyNoOutputs = "COMFY-1102";
inline constexpr const char* kComfyOutputsFailed = "COMFY-1103";
inline constexpr const char* kComfyInputsFailed = "COMFY-1104";
inline constexpr const char* kComfyOutputProcessing = "COMFY-1105";
inline constexpr const char* kComfyOthers = "COMFY-1106";
inline constexpr const char* kUnknown = "UNKNOWN-9999";
}  // namespace error_codes

namespace error_heads {
// Heads form a separate table, and a thrown error names its code and its head explicitly, e.g.
// kAutomataInit with kAutomataInit in check_and_convert_transitions.
inline constexpr const char* kAutomataInit = "Automata Initialization Error";
// Several heads have no code of the same name, e.g. kValueError, kInvalidJsonResponse and
// kWidgetNotFound, so the code to pair with them is chosen where the error is thrown.
inline constexpr const char* kValueError = "Value Error";
// A head may carry detail after a colon; the whole text is used as error_head.
inline constexpr const char* kRunningError =
    "Wendral Running Error: cannot find available target state in conditional transition";
inline constexpr const char* kWidgetExecution = "Widget Execution Error";
inline constexpr const char* kNotImplemented = "Not Implemented Error";
inline constexpr const char* kMissingInput = "Wendral Execution Error: missing input";
inline constexpr const char* kMissingDefault = "Wendral Execution Error: missing default value";
inline constexpr const char* kCodeExecution = "Code Execution Error";
inline constexpr const char* kExpressionEvaluation = "Expression Evaluation Error";
inline constexpr const char* kMissingBrannicKey = "Missing BRANNIC_KEY";
inline constexpr const char* kHttpRequest = "HTTP Request Error";
inline constexpr const char* kInvalidJsonResponse = "Invalid JSON Response";
inline constexpr const char* kInvalidResponseFormat = "Invalid Response Format";
inline constexpr const char* kWorkflowInit = "Workflow Initialization Error";
inline constexpr const char* kPackageNotRegistered = "Package Not Registered Error";
inline constexpr const char* kOpenAIClientInit = "OpenAI Client Initialization Error";
inline constexpr const char* kWidgetNotFound = "Widget Not Found Error";
inline constexpr const char* kWidgetExport = "Widget Export Error";
inline constexpr const char* kLocalChanges = "Local Changes Error";
inline constexpr const char* kImageTextFuser = "Image-Text Fuser Error";
inline constexpr const char* kGitError = "Git Error";
inline constexpr const char* kCommitMismatch = "Commit Mismatch Error";
inline constexpr const char* kComfyRuntime = "ComfyUI Workflow RunTime Error";
inline constexpr const char* kComfyInvalidPrompt =
    "ComfyUI Workflow Validation Error: invalid_prompt";
inline constexpr const char* kComfyNoOutputs =
    "ComfyUI Workflow Validation Error: prompt_no_outputs";
inline constexpr const char* kComfyOutputsFailed =
    "ComfyUI Workflow Validation Error: prompt_outputs_failed_validation";
inline constexpr const char* kComfyInputsFailed =
    "ComfyUI Workflow Validation Error: prompt_inputs_failed_validation";
inline constexpr const char* kComfyOutputProcessing = "ComfyUI Workflow Output Processing Error";
inline constexpr const char* kComfyOthers = "ComfyUI Workflow Validation Error: others";
// These three connection heads have no code constant of their own name.
inline constexpr const char* kComfyHttpError =
    "Unknown HTTPError occurs when we attempt to connect with ComfyUI";
inline constexpr const char* kComfyUrlError =
    "Unknown URLError occurs when we attempt to connect with ComfyUI";
inline constexpr const char* kComfyUnknownError =
    "Unknown Error occurs when we attempt to connect with ComfyUI";
inline constexpr const char* kInvalidEvent = "Invalid Event";
inline constexpr const char* kHistoricalEvent = "Historical Event";
inline constexpr const char* kUnknownError = "Unknown Error";
}  // namespace error_heads

}  // namespace wendral
