// Every setting the studio reads from its configuration (the process environment taken at start
// plus the settings page's entries, see config_env.h): one declared list with each setting's
// type, default, bounds, help line and whether it is read at start or at each use, and typed
// accessors over it. Code reads a setting through its handle in `settings::`, never by a name
// written out; the README's settings tables are checked against this list by a test.
// A bad value follows one rule: the default is used instead, and one warning names the setting,
// the value and the value used (a secret's value is never logged). The warning is given again
// only when the value changes to another bad one.
// System variables (HOME, XDG_DATA_HOME, TMPDIR) and the tests' fault hook are not settings.
// Every function here is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendral {

enum class SettingKind {
  kText,    // any text; empty counts as unset
  kList,    // comma-separated entries, blanks around them dropped
  kNumber,  // a decimal number within the bounds (a fraction allowed)
  kCount,   // a whole number within the bounds
  kSwitch,  // 1, true, on, yes or 0, false, off, no (any case)
};

enum class SettingRead { kLive, kAtStart };

struct SettingSpec {
  const char* name;
  SettingKind kind;
  // The value used when the setting is unset, empty or bad, as text; empty for none.
  const char* fallback = "";
  // Numbers and counts: a value must be above `above` and below `below`.
  double above = 0;
  double below = 1e9;
  SettingRead read = SettingRead::kLive;
  bool secret = false;  // never logged, not even a bad value
  // A second name read when the first is unset or empty (the lower-case proxy variables).
  const char* other_name = nullptr;
  // Read from the data directory's .env file instead of the configuration.
  bool from_dotenv = false;
  const char* help = "";
};

// The whole list, in the README's order.
// clang-format off
inline constexpr SettingSpec kSettingList[] = {
    // Outside servers and how they are reached.
    {.name = "BRANNIC_OPENAPI_HOST", .kind = SettingKind::kText,
     .help = "the maker's platform open API"},
    {.name = "BRANNIC_OPENAPI_TEST_HOST", .kind = SettingKind::kText,
     .help = "the platform's test open API, used when BRANNIC_DEPLOY is TEST"},
    {.name = "BRANNIC_DEPLOY", .kind = SettingKind::kText,
     .help = "TEST: the test host; set at all: ComfyUI tasks run on the platform"},
    {.name = "BRANNIC_FILE_STORE_URL", .kind = SettingKind::kText,
     .help = "the platform's file store (default: the open-API host + /public/v1/store)"},
    {.name = "WENDRAL_HUB_URL", .kind = SettingKind::kText,
     .help = "the release hub; unset, the update check contacts nothing"},
    {.name = "WENDRAL_RELEASE_REPO", .kind = SettingKind::kText, .fallback = "brannic-ai/Wendral",
     .help = "the repository checked for updates"},
    {.name = "WENDRAL_INSTALL_ROOT", .kind = SettingKind::kText,
     .help = "the installation whose start script a restart refreshes"},
    {.name = "WENDRAL_NODE", .kind = SettingKind::kText, .fallback = "node",
     .read = SettingRead::kAtStart, .help = "the Node.js executable for JavaScript"},
    {.name = "OPENAI_BASE_URL", .kind = SettingKind::kText,
     .help = "the chat completions API of the GPT widget (default https://api.openai.com/v1)"},
    {.name = "OPENAI_TIMEOUT", .kind = SettingKind::kNumber, .fallback = "600",
     .help = "seconds the GPT widget waits without a byte from that API"},
    {.name = "COMFYUI_API", .kind = SettingKind::kText,
     .help = "the ComfyUI server a ComfyUI task uses when it names none"},
    {.name = "RUNNINGHUB_API_HOST", .kind = SettingKind::kText,
     .fallback = "https://www.runninghub.cn", .help = "the RunningHub API"},
    {.name = "WENDRAL_ASSISTANT_URL", .kind = SettingKind::kText,
     .help = "the assistant service; unset, its endpoints answer that it is not configured"},
    {.name = "WENDRAL_ASSISTANT_MAX_WAIT", .kind = SettingKind::kCount, .fallback = "1800",
     .help = "seconds an assistant request polls its job"},
    {.name = "WENDRAL_EMOJI_FONT", .kind = SettingKind::kText,
     .fallback = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf",
     .help = "the colour emoji font of the image text tools"},
    {.name = "WENDRAL_GITHUB_API", .kind = SettingKind::kText,
     .fallback = "https://api.github.com", .help = "GitHub's REST API"},
    {.name = "WENDRAL_OTLP_ENDPOINT", .kind = SettingKind::kText, .fallback = "localhost:4317",
     .read = SettingRead::kAtStart, .help = "the trace collector, host:port"},
    {.name = "WENDRAL_TRACE_EXPORT", .kind = SettingKind::kSwitch, .fallback = "on",
     .read = SettingRead::kAtStart, .help = "off turns trace export off"},
    {.name = "HTTP_PROXY", .kind = SettingKind::kText, .other_name = "http_proxy",
     .help = "the proxy of outgoing http requests"},
    {.name = "HTTPS_PROXY", .kind = SettingKind::kText, .other_name = "https_proxy",
     .help = "the proxy of outgoing https requests"},
    {.name = "ALL_PROXY", .kind = SettingKind::kText, .other_name = "all_proxy",
     .help = "the proxy of outgoing requests the two above leave"},
    {.name = "NO_PROXY", .kind = SettingKind::kText, .other_name = "no_proxy",
     .help = "hosts reached without a proxy"},
    {.name = "GIT_SSH_COMMAND", .kind = SettingKind::kText,
     .help = "the ssh command of git (default: ssh that asks nothing)"},
    // Keys.
    {.name = "OPENAI_API_KEY", .kind = SettingKind::kText, .secret = true,
     .help = "the key of the OpenAI widgets"},
    {.name = "BRANNIC_API_KEY", .kind = SettingKind::kText, .secret = true,
     .help = "the key of the platform's open API"},
    {.name = "BRANNIC_KEY", .kind = SettingKind::kText, .secret = true,
     .help = "the key of uploads to the platform's file store"},
    {.name = "CIVITAI_API_KEY", .kind = SettingKind::kText, .secret = true,
     .help = "the key of model downloads from Civitai"},
    {.name = "RUNNINGHUB_API_KEY", .kind = SettingKind::kText, .secret = true,
     .help = "the key of RunningHub workflow copies"},
    // Guards and bounds of the service.
    {.name = "WENDRAL_ALLOWED_HOSTS", .kind = SettingKind::kList,
     .help = "extra Host names accepted"},
    {.name = "WENDRAL_ALLOWED_ORIGINS", .kind = SettingKind::kList,
     .help = "origins of other sites allowed to call the API"},
    {.name = "WENDRAL_MAX_JSON_BODY_MB", .kind = SettingKind::kNumber, .fallback = "64",
     .help = "largest JSON request body in MB"},
    {.name = "WENDRAL_MAX_CONNECTIONS_PER_CLIENT", .kind = SettingKind::kCount,
     .fallback = "256", .help = "open connections one client address may hold"},
    {.name = "WENDRAL_MIN_TRANSFER_RATE_KB", .kind = SettingKind::kNumber, .fallback = "32",
     .help = "slowest rate in KB/s of a request body and of a response's reader"},
    {.name = "WENDRAL_RESPONSE_TIMEOUT_S", .kind = SettingKind::kNumber, .fallback = "60",
     .help = "seconds a client has to read a whole response, plus its size at the rate"},
    {.name = "WENDRAL_GIT_TIMEOUT", .kind = SettingKind::kNumber, .fallback = "120",
     .help = "seconds one git call may take"},
    {.name = "WENDRAL_PACKAGE_INSTALL_TIMEOUT", .kind = SettingKind::kNumber, .fallback = "300",
     .help = "seconds the install of missing custom widget packages at start may take"},
    {.name = "WENDRAL_MAX_TURN_ROUNDS", .kind = SettingKind::kCount, .fallback = "1000",
     .help = "states one app turn may run"},
    {.name = "WENDRAL_RESTORE_MAX_MB", .kind = SettingKind::kNumber, .fallback = "8192",
     .help = "most a backup archive may write when unpacked, in MB"},
    {.name = "WENDRAL_RESTORE_MAX_RATIO", .kind = SettingKind::kNumber, .fallback = "100",
     .help = "largest ratio of an archive entry's size to its compressed size"},
    {.name = "WENDRAL_RESTORE_RATIO_FLOOR_MB", .kind = SettingKind::kNumber, .fallback = "10",
     .help = "size in MB below which an archive entry's ratio is not checked"},
    {.name = "WENDRAL_IMPORT_MAX_BUNDLES", .kind = SettingKind::kCount, .fallback = "100",
     .help = "ComfyUI workflows one app import may carry"},
    {.name = "WENDRAL_IMPORT_MAX_MB", .kind = SettingKind::kNumber, .fallback = "64",
     .help = "most one app import may write, in MB"},
    // Set by the launcher, a hosting deployment or the data directory's .env.
    {.name = "WENDRAL_DATA_DIR", .kind = SettingKind::kText, .read = SettingRead::kAtStart,
     .help = "the data directory"},
    {.name = "WENDRAL_RESOURCE_DIR", .kind = SettingKind::kText, .read = SettingRead::kAtStart,
     .help = "the packaged resources"},
    {.name = "TAVRIX_PROJECT_ROOT", .kind = SettingKind::kText, .fallback = "data",
     .help = "the project tree root"},
    {.name = "CUSTOM_WIDGETS_DIR", .kind = SettingKind::kText, .fallback = "custom_widgets",
     .help = "the folder of custom widget packages"},
    {.name = "RUN_AS_CLOUD_SERVER", .kind = SettingKind::kText,
     .help = "any value: requests carry their user's project root"},
    {.name = "MODAL_IS_REMOTE", .kind = SettingKind::kText,
     .help = "1: breakpoints are kept in BREAKPOINT_CACHE_DIR"},
    {.name = "BREAKPOINT_CACHE_DIR", .kind = SettingKind::kText,
     .help = "the breakpoint folder of a remote deployment"},
    {.name = "EXPRESSON_LANGUAGE", .kind = SettingKind::kText, .fallback = "python",
     .read = SettingRead::kAtStart, .from_dotenv = true,
     .help = "python or js: the language of expressions"},
};
// clang-format on

std::span<const SettingSpec> all_settings();

// A handle on one setting of the list; its kind picks the accessor's result type.
template <SettingKind K>
struct SettingHandle {
  static constexpr SettingKind kind = K;
  const SettingSpec* spec;
  constexpr const char* name() const { return spec->name; }
};
using TextSetting = SettingHandle<SettingKind::kText>;
using ListSetting = SettingHandle<SettingKind::kList>;
using NumberSetting = SettingHandle<SettingKind::kNumber>;
using CountSetting = SettingHandle<SettingKind::kCount>;
using SwitchSetting = SettingHandle<SettingKind::kSwitch>;

namespace detail {

consteval const SettingSpec* setting_named(std::string_view name, SettingKind kind) {
  for (const SettingSpec& spec : kSettingList)
    if (std::string_view(spec.name) == name && spec.kind == kind) return &spec;
  throw "no setting of that name and kind in the list";
}

// The handle of the setting `name`; not a constant (so not compiling) when the list does not
// hold `name` with the handle's kind.
template <class Handle>
consteval Handle named(std::string_view name) {
  return Handle{setting_named(name, Handle::kind)};
}

}  // namespace detail

// The value as configured, possibly empty; empty optional when unset (for settings whose mere
// presence means something).
std::optional<std::string> setting_raw(const SettingSpec& spec);
template <SettingKind K>
std::optional<std::string> setting_raw(SettingHandle<K> handle) {
  return setting_raw(*handle.spec);
}

// The value, or the default when unset or empty.
std::string setting_value(TextSetting handle);
// The value when set and not empty.
std::optional<std::string> setting_if_set(TextSetting handle);
std::vector<std::string> setting_value(ListSetting handle);
double setting_value(NumberSetting handle);
std::uint64_t setting_value(CountSetting handle);
bool setting_value(SwitchSetting handle);

// `text` read as a value of `spec` (a number, count or switch as 1 or 0), or empty when it is not
// one: the check of a value without the configuration.
std::optional<double> parse_setting(const SettingSpec& spec, std::string_view text);

namespace settings {

inline constexpr auto kBrannicOpenapiHost = detail::named<TextSetting>("BRANNIC_OPENAPI_HOST");
inline constexpr auto kBrannicOpenapiTestHost =
    detail::named<TextSetting>("BRANNIC_OPENAPI_TEST_HOST");
inline constexpr auto kBrannicDeploy = detail::named<TextSetting>("BRANNIC_DEPLOY");
inline constexpr auto kBrannicFileStoreUrl = detail::named<TextSetting>("BRANNIC_FILE_STORE_URL");
inline constexpr auto kHubUrl = detail::named<TextSetting>("WENDRAL_HUB_URL");
inline constexpr auto kReleaseRepo = detail::named<TextSetting>("WENDRAL_RELEASE_REPO");
inline constexpr auto kInstallRoot = detail::named<TextSetting>("WENDRAL_INSTALL_ROOT");
inline constexpr auto kNode = detail::named<TextSetting>("WENDRAL_NODE");
inline constexpr auto kOpenaiBaseUrl = detail::named<TextSetting>("OPENAI_BASE_URL");
inline constexpr auto kOpenaiTimeout = detail::named<NumberSetting>("OPENAI_TIMEOUT");
inline constexpr auto kComfyuiApi = detail::named<TextSetting>("COMFYUI_API");
inline constexpr auto kRunninghubApiHost = detail::named<TextSetting>("RUNNINGHUB_API_HOST");
inline constexpr auto kAssistantUrl = detail::named<TextSetting>("WENDRAL_ASSISTANT_URL");
inline constexpr auto kAssistantMaxWait = detail::named<CountSetting>("WENDRAL_ASSISTANT_MAX_WAIT");
inline constexpr auto kEmojiFont = detail::named<TextSetting>("WENDRAL_EMOJI_FONT");
inline constexpr auto kGithubApi = detail::named<TextSetting>("WENDRAL_GITHUB_API");
inline constexpr auto kOtlpEndpoint = detail::named<TextSetting>("WENDRAL_OTLP_ENDPOINT");
inline constexpr auto kTraceExport = detail::named<SwitchSetting>("WENDRAL_TRACE_EXPORT");
inline constexpr auto kHttpProxy = detail::named<TextSetting>("HTTP_PROXY");
inline constexpr auto kHttpsProxy = detail::named<TextSetting>("HTTPS_PROXY");
inline constexpr auto kAllProxy = detail::named<TextSetting>("ALL_PROXY");
inline constexpr auto kNoProxy = detail::named<TextSetting>("NO_PROXY");
inline constexpr auto kGitSshCommand = detail::named<TextSetting>("GIT_SSH_COMMAND");
inline constexpr auto kOpenaiApiKey = detail::named<TextSetting>("OPENAI_API_KEY");
inline constexpr auto kBrannicApiKey = detail::named<TextSetting>("BRANNIC_API_KEY");
inline constexpr auto kBrannicKey = detail::named<TextSetting>("BRANNIC_KEY");
inline constexpr auto kCivitaiApiKey = detail::named<TextSetting>("CIVITAI_API_KEY");
inline constexpr auto kRunninghubApiKey = detail::named<TextSetting>("RUNNINGHUB_API_KEY");
inline constexpr auto kAllowedHosts = detail::named<ListSetting>("WENDRAL_ALLOWED_HOSTS");
inline constexpr auto kAllowedOrigins = detail::named<ListSetting>("WENDRAL_ALLOWED_ORIGINS");
inline constexpr auto kMaxJsonBodyMb = detail::named<NumberSetting>("WENDRAL_MAX_JSON_BODY_MB");
inline constexpr auto kMaxConnectionsPerClient =
    detail::named<CountSetting>("WENDRAL_MAX_CONNECTIONS_PER_CLIENT");
inline constexpr auto kMinTransferRateKb =
    detail::named<NumberSetting>("WENDRAL_MIN_TRANSFER_RATE_KB");
inline constexpr auto kResponseTimeoutS =
    detail::named<NumberSetting>("WENDRAL_RESPONSE_TIMEOUT_S");
inline constexpr auto kGitTimeout = detail::named<NumberSetting>("WENDRAL_GIT_TIMEOUT");
inline constexpr auto kPackageInstallTimeout =
    detail::named<NumberSetting>("WENDRAL_PACKAGE_INSTALL_TIMEOUT");
inline constexpr auto kMaxTurnRounds = detail::named<CountSetting>("WENDRAL_MAX_TURN_ROUNDS");
inline constexpr auto kRestoreMaxMb = detail::named<NumberSetting>("WENDRAL_RESTORE_MAX_MB");
inline constexpr auto kRestoreMaxRatio = detail::named<NumberSetting>("WENDRAL_RESTORE_MAX_RATIO");
inline constexpr auto kRestoreRatioFloorMb =
    detail::named<NumberSetting>("WENDRAL_RESTORE_RATIO_FLOOR_MB");
inline constexpr auto kImportMaxBundles = detail::named<CountSetting>("WENDRAL_IMPORT_MAX_BUNDLES");
inline constexpr auto kImportMaxMb = detail::named<NumberSetting>("WENDRAL_IMPORT_MAX_MB");
inline constexpr auto kDataDir = detail::named<TextSetting>("WENDRAL_DATA_DIR");
inline constexpr auto kResourceDir = detail::named<TextSetting>("WENDRAL_RESOURCE_DIR");
inline constexpr auto kProjectRoot = detail::named<TextSetting>("TAVRIX_PROJECT_ROOT");
inline constexpr auto kCustomWidgetsDir = detail::named<TextSetting>("CUSTOM_WIDGETS_DIR");
inline constexpr auto kRunAsCloudServer = detail::named<TextSetting>("RUN_AS_CLOUD_SERVER");
inline constexpr auto kModalIsRemote = detail::named<TextSetting>("MODAL_IS_REMOTE");
inline constexpr auto kBreakpointCacheDir = detail::named<TextSetting>("BREAKPOINT_CACHE_DIR");
inline constexpr auto kExpressionLanguage = detail::named<TextSetting>("EXPRESSON_LANGUAGE");

}  // namespace settings

}  // namespace wendral
