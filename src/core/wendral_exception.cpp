/*
 * Stores the five parts of a studio error and turns them into one JSON object in a fixed key
 * order.
 */
#include "core/wendral_exception.h"

namespace wendral {

WendralException::WendralException(std::string error_code, std::string error_head, std::string msg,
                                   std::optional<std::string> traceback, std::string link)
    : std::runtime_error(msg),
      error_code_(std::move(error_code)),
      error_head_(std::move(error_head)),
      msg_(std::move(msg)),
      traceback_(std::move(traceback)),
      link_(std::move(link)) {}

Json WendralException::format_dict() const {
  Json out = Json::object();
  out["error_code"] = error_code_;
  out["error_head"] = error_head_;
  out["msg"] = msg_;
  // An absent traceback becomes JSON null, not an empty string.
  out["traceback"] = traceback_ ? Json(*traceback_) : Json(nullptr);
  out["link"] = link_;
  return out;
}

}  // namespace wendral
