// GPTWidget ("GPT"): puts a prompt to an OpenAI GPT model, through OpenAI's chat completions API
// when an OpenAI key or base URL is set (language_models/openai_chat.h), otherwise through the
// platform's GPT widget of the chosen model. A streamed reply is reported as it grows.
// With OPENAI_BASE_URL set, `model` also takes a name outside its four choices (a server of the
// user's own serves its own models); the record and its JSON Schema keep the four choices.
#pragma once

#include "utils/base_widget.h"

namespace wendral {

class GPTWidget : public BaseWidget {
 public:
  static const WidgetInfo& static_info();
  const WidgetInfo& info() const override { return static_info(); }
  Json execute(Environ& environ, const Json& config) override;

 protected:
  Json make_config(Json inputs) const override;
};

}  // namespace wendral
