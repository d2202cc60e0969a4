/*
 * Turns configuration text into typed setting values. Each typed setting_value reads the current
 * text through setting_raw, which takes a config snapshot and falls back to other_name, then
 * parses it by the spec's kind. Number, count and switch settings share numeric_value, which uses
 * the spec's fallback text when the value is bad and logs each distinct bad value once. Text and
 * list settings are never parsed or reported.
 */
#include "infra/settings_registry.h"

#include <charconv>
#include <cmath>
#include <map>
#include <mutex>

#include "infra/config_env.h"
#include "infra/log.h"
#include "infra/text.h"

namespace wendral {

namespace {

std::string number_text(double value) {
  char text[32];
  // %.15g keeps up to 15 significant digits, so bounds read naturally in messages: 0.5 prints as
  // "0.5" and 1e6 as "1000000".
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

std::optional<double> parse_number(const SettingSpec& spec, std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  // The whole text must be consumed and both bounds are exclusive. With above 0 and below 10,
  // "9.5" passes, while "0", "10", "5x" and " 5" fail, as do inf and nan.
  if (text.empty() || error != std::errc() || at != end || !std::isfinite(value) ||
      value <= spec.above || value >= spec.below)
    return std::nullopt;
  return value;
}

std::optional<double> parse_count(const SettingSpec& spec, std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  // Parsing into an unsigned integer rejects "-1", and "2.5" stops at the '.', so at != end.
  // Digits beyond 64 bits set an error.
  auto [at, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || at != end) return std::nullopt;
  // Above 2^53 the double may round, and the bounds are checked against that rounded number.
  const auto number = static_cast<double>(value);
  if (number <= spec.above || number >= spec.below) return std::nullopt;
  return number;
}

std::optional<double> parse_switch(std::string_view text) {
  // Words are trimmed and lowercased first, so " ON " reads as 1.
  const std::string word = lower(trim_blanks(text));
  if (word == "1" || word == "true" || word == "on" || word == "yes") return 1;
  if (word == "0" || word == "false" || word == "off" || word == "no") return 0;
  return std::nullopt;
}

std::string what_is_wanted(const SettingSpec& spec) {
  switch (spec.kind) {
    case SettingKind::kNumber:
      return "a number above " + number_text(spec.above) + " and below " + number_text(spec.below);
    case SettingKind::kCount:
      return "a whole number above " + number_text(spec.above) + " and below " +
             number_text(spec.below);
    case SettingKind::kSwitch:
      return "one of 1, true, on, yes, 0, false, off, no";
    default:
      return "text";
  }
}

// Says once that `spec` holds `bad` and that `used` stands in for it; again only when the value
// changes to another bad one, so a setting read on every request does not flood the log.
void report_bad_value(const SettingSpec& spec, const std::string& bad, std::string_view used) {
  static std::mutex mutex;
  static std::map<std::string, std::string, std::less<>> reported;
  {
    std::lock_guard lock(mutex);
    // try_emplace only inserts on a setting's first report. After that the stored text is
    // compared, so a repeat of the same bad value returns silently.
    auto [it, fresh] = reported.try_emplace(spec.name, bad);
    if (!fresh) {
      if (it->second == bad) return;
      it->second = bad;
    }
  }
  // A secret setting's value never reaches the log.
  const std::string value = spec.secret ? "its value" : "'" + excerpt(bad) + "'";
  log_warning(std::string("setting ") + spec.name + ": " + value + " is not " +
              what_is_wanted(spec) + "; using " + std::string(used) + " instead");
}

// The number a number, count or switch setting stands for: its value, or its default when the
// value is unset, empty or bad (reported).
double numeric_value(const SettingSpec& spec) {
  const std::optional<std::string> raw = setting_raw(spec);
  if (raw && !raw->empty()) {
    if (auto parsed = parse_setting(spec, *raw)) return *parsed;
    report_bad_value(spec, *raw, spec.fallback);
  }
  // The fallback goes through the same parser. If it also fails, the result is 0 and nothing is
  // reported.
  auto fallback = parse_setting(spec, spec.fallback);
  return fallback.value_or(0);
}

}  // namespace

std::span<const SettingSpec> all_settings() {
  return kSettingList;
}

std::optional<std::string> setting_raw(const SettingSpec& spec) {
  auto snapshot = config_snapshot();
  auto value = snapshot->get(spec.name);
  // The other name is used when the main value is unset or empty, and its value is returned even
  // if that too is empty.
  if ((!value || value->empty()) && spec.other_name != nullptr) {
    if (auto other = snapshot->get(spec.other_name)) return other;
  }
  return value;
}

std::optional<double> parse_setting(const SettingSpec& spec, std::string_view text) {
  switch (spec.kind) {
    case SettingKind::kNumber:
      return parse_number(spec, text);
    case SettingKind::kCount:
      return parse_count(spec, text);
    case SettingKind::kSwitch:
      return parse_switch(text);
    default:
      return std::nullopt;
  }
}

std::string setting_value(TextSetting handle) {
  return setting_if_set(handle).value_or(handle.spec->fallback);
}

std::optional<std::string> setting_if_set(TextSetting handle) {
  auto value = setting_raw(handle);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::vector<std::string> setting_value(ListSetting handle) {
  std::vector<std::string> out;
  std::string_view text;
  const std::optional<std::string> value = setting_raw(handle);
  if (value) text = *value;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    // Items are trimmed and blanks dropped, so "a, ,b," yields ["a", "b"].
    std::string item(trim(text.substr(0, comma)));
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

double setting_value(NumberSetting handle) {
  return numeric_value(*handle.spec);
}

std::uint64_t setting_value(CountSetting handle) {
  // For a count, numeric_value gives a parsed unsigned value or 0, so the cast never meets a
  // negative number.
  return static_cast<std::uint64_t>(numeric_value(*handle.spec));
}

bool setting_value(SwitchSetting handle) {
  return numeric_value(*handle.spec) != 0;
}

}  // namespace wendral
