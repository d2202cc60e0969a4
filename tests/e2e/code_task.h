// A code-runner task for the documents that end-to-end tests run: the real JavaScript and Python
// paths, with no outside server. Header-only.
#pragma once

#include <string>
#include <utility>

#include "infra/json.h"

namespace wendral::testing {

// A "CodeRunnerWidget" task running `code` in `language` with `params`; `extra` members (such as
// "transitions") are added to the task.
inline Json code_task(const std::string& name, const std::string& language, const std::string& code,
                      Json params, Json extra = Json::object()) {
  Json task = {{"type", "task"},
               {"name", name},
               {"mode", "widget"},
               {"widget_class_name", "CodeRunnerWidget"},
               {"inputs", {{"language", language}, {"code", code}, {"params", std::move(params)}}}};
  for (auto& [key, value] : extra.items()) task[key] = value;
  return task;
}

}  // namespace wendral::testing
