// App export and import over the real router on loopback, with a key pair of the test's own so
// that exported environment values can be read back, and the fake platform as the file store:
// what an export gathers (bundles once each, merged dependencies, workflows, media uploaded once,
// withheld and enciphered environment values), its failures as failure documents, refused names,
// the upload of the whole document, and imports that give new ids and own bundle copies or, when
// the document is broken, write nothing. Also the key checks the service's start relies on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <functional>
#include <map>
#include <set>

#include "fakes/fake_platform.h"
#include "fakes/json_client.h"
#include "infra/config_env.h"
#include "infra/files.h"
#include "servers/app_export_service.h"
#include "servers/http/server.h"
#include "temp_cwd.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// ---- Keys ----

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Writes the public half of the key as PEM into a memory BIO and copies those bytes out; the BIO
// is freed on return.
std::string public_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// An RSA key pair made once for the whole program (2048 bits, as the studio ships).
struct TestKeys {
  // pair is declared before pem, so the key exists when pem is computed from it.
  Pkey pair{EVP_RSA_gen(2048), EVP_PKEY_free};
  std::string pem = public_pem(pair.get());

  // Deciphers a lower-case hexadecimal RSA-OAEP (SHA-256, MGF1 SHA-256) ciphertext.
  std::string decipher(const std::string& hex) const {
    // Turns each pair of hex digits into one byte; an odd trailing digit is dropped.
    std::vector<unsigned char> in;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      in.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    // The context uses the private key with OAEP padding and SHA-256 for both the digest and MGF1.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(pair.get(), nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_decrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256());
    std::size_t size = 0;
    // The first call, with no output buffer, only gives the size; failures return "<bad>" so
    // comparisons fail instead of the helper throwing.
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &size, in.data(), in.size()) <= 0) return "<bad>";
    std::string out(size, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size, in.data(),
                         in.size()) <= 0)
      return "<bad>";
    out.resize(size);
    return out;
  }
};

// The function-local static makes the slow key generation happen once, on first use, for every
// test.
const TestKeys& keys() {
  static const TestKeys instance;
  return instance;
}

// Each refused key must name both the reason and the label given as the second argument.
TEST(AppExportKey, OnlyAPemRsaPublicKeyIsTakenAndItBoundsTheText) {
  Pkey ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  struct Case {
    const char* name;
    std::string pem;
    const char* error;
  };
  // An empty file is refused like any other text that is not PEM.
  const std::vector<Case> refused = {
      {"not PEM at all", "key", "is not a PEM public key"},
      {"an empty file", "", "is not a PEM public key"},
      {"a PEM of another kind", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "is not a PEM public key"},
      {"an elliptic-curve key", public_pem(ec.get()), "is not an RSA public key"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      ExportKey::parse(c.pem, "the.pem");
      ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
      EXPECT_THAT(e.what(), HasSubstr("the.pem"));
    }
  }

  ExportKey key = ExportKey::parse(keys().pem, "test");
  // A 2048-bit key has a 256-byte modulus; OAEP with SHA-256 takes 2 × 32 + 2 = 66 bytes, leaving
  // 256 − 66 = 190 bytes of text.
  EXPECT_EQ(key.modulus_bytes(), 256u);
  EXPECT_EQ(key.max_text_bytes(), 190u);
  std::string longest(190, 'x');
  EXPECT_EQ(keys().decipher(key.encipher(longest)), longest);
  // One byte over the 190-byte bound throws length_error.
  EXPECT_THROW(key.encipher(longest + "x"), std::length_error);
  // Random padding: the same text never gives the same ciphertext twice.
  EXPECT_NE(key.encipher("same"), key.encipher("same"));
}

class AppExportRegistration : public testing::TempCwdTest {};

// Registration reads the key file at kExportKeyPath: a missing file or one that is not PEM throws,
// and only a valid RSA public key lets it register.
TEST_F(AppExportRegistration, ThrowsWithoutAUsableKeyFile) {
  http::Router router;
  EXPECT_THROW(register_app_export_service(router), std::runtime_error);
  write_file_atomic(kExportKeyPath, "key");
  EXPECT_THROW(register_app_export_service(router), std::runtime_error);
  write_file_atomic(kExportKeyPath, keys().pem);
  EXPECT_NO_THROW(register_app_export_service(router));
}

// ---- The stored app ----

constexpr const char* kBundleA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// A is named by its file path (kLocationA) and B by its id, so both ways of naming a bundle are
// covered.
constexpr const char* kBundleB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kLocationA =
    std::string("data/comfy_workflow/") + kBundleA + "/workflow.wendral.json";

// Either location or comfy_workflow_id may be null; the export must resolve whichever is given.
Json comfy_task(const std::string& name, Json location, Json id) {
  return {{"type", "task"},
          {"name", name},
          {"mode", "widget"},
          {"widget_class_name", "ComfyUIWidget"},
          {"api", "http://127.0.0.1:1"},
          {"location", std::move(location)},
          {"comfy_workflow_id", std::move(id)},
          {"inputs", Json::object()}};
}

// The code task's params are where a media path inside a workflow is found.
Json code_task(const std::string& name, Json params) {
  return {{"type", "task"},
          {"name", name},
          {"mode", "widget"},
          {"widget_class_name", "CodeRunnerWidget"},
          {"inputs",
           {{"language", "python"}, {"code", "def main(p):\n  return 1\n"}, {"params", params}}}};
}

// A task that calls the stored workflow under the given id.
Json call_task(const std::string& name, const std::string& workflow_id) {
  return {{"type", "task"},
          {"name", name},
          {"mode", "workflow"},
          {"workflow_id", workflow_id},
          {"inputs", Json::object()}};
}

// Every state renders the same picture path, so the export sees it several times; initial is the
// first key of states as iteration gives it.
Json app(Json states) {
  Json blocks = Json::object();
  for (auto& [name, tasks] : states.items())
    blocks[name] = {{"type", "state"},
                    {"blocks", tasks},
                    {"render", {{"text", "hi"}, {"image", "output/pic.png"}}}};
  return {{"type", "automata"}, {"initial", states.begin().key()}, {"blocks", blocks}};
}

// Two ComfyUI states share bundle A by its path; a third state names bundle B by id and calls a
// workflow. The picture appears in the app and in the workflow.
Json stored_app() {
  return app({{"paint", Json::array({comfy_task("c1", kLocationA, nullptr)})},
              {"again", Json::array({comfy_task("c2", kLocationA, nullptr)})},
              {"more", Json::array({comfy_task("c3", nullptr, kBundleB), call_task("w", "w1")})}});
}

// A stored bundle holds its graph, API graph, schemas and dependencies; the export keeps only the
// first three per bundle.
Json bundle(Json dependencies) {
  return {{"workflow", {{"last_node_id", 1}, {"nodes", Json::array()}}},
          {"workflow_api", {{"1", {{"class_type", "A"}}}}},
          {"schemas", {{"inputs", Json::object()}, {"outputs", Json::object()}}},
          {"dependencies", std::move(dependencies)}};
}

// A and B overlap on comfyui_version, custom node n1 and model m1, so the merge rules show in the
// expected result.
const Json kDependenciesA = parse_json(R"({
  "comfyui_version": {"name": "comfyui", "commit": "a"},
  "custom_nodes": [{"name": "n1", "repo": "from-a"}],
  "models": {"m1": {"filename": "a.safetensors"}},
  "files": {"f1": "a"}})");
const Json kDependenciesB = parse_json(R"({
  "comfyui_version": {"commit": "b"},
  "custom_nodes": [{"name": "n1", "repo": "from-b"}, {"name": "n2", "repo": "b"}],
  "models": {"m1": {"filename": "b.safetensors"}, "m2": {"filename": "m2"}},
  "pypi": {"p": "1"}})");

// Seven settings values, of which only MY_TOKEN (with a non-ASCII character) and RETRIES (a
// number) are exported; the rest are withheld.
const Json kEnvs = parse_json(R"({"BRANNIC_API_KEY": "k1", "OPENAI_API_KEY": "k2",
  "COMFYUI_API": "http://c", "HTTP_PROXY": "http://p", "HTTPS_PROXY": "http://p",
  "MY_TOKEN": "tok-\u00e9", "RETRIES": 3})");

class AppExportTest : public testing::TempCwdTest {
 protected:
  // Points the platform client at the fake platform, clears the file-store URL, and writes the
  // key, VERSION, settings, app a1 with its three files, both bundles, workflow w1 and the picture
  // before the service starts.
  void SetUp() override {
    TempCwdTest::SetUp();
    config_.set("BRANNIC_KEY", "store-key");
    config_.set("BRANNIC_OPENAPI_HOST", platform_.url());
    config_.set("BRANNIC_FILE_STORE_URL", std::nullopt);
    write_file_atomic(kExportKeyPath, keys().pem);
    write_file_atomic("VERSION", "1.2.3\n");
    write_settings(kEnvs);
    write_json_file("data/app/a1/latest/automata.json", stored_app());
    write_json_file("data/app/a1/latest/metadata.json", {{"name", "Painter"}});
    write_json_file("data/app/a1/latest/reactflow.json", {{"nodes", Json::array()}});
    write_json_file(kLocationA, bundle(kDependenciesA));
    write_json_file(std::string("data/comfy_workflow/") + kBundleB + "/workflow.wendral.json",
                    bundle(kDependenciesB));
    write_json_file(
        "data/workflow/w1/tavrix.json",
        {{"type", "workflow"}, {"blocks", {{"t", code_task("t", {{"pic", "output/pic.png"}})}}}});
    write_file_atomic("output/pic.png", "PNG");
    register_app_export_service(router_);
    port_ = server_.start_in_background();
  }
  void TearDown() override {
    server_.stop();
    TempCwdTest::TearDown();
  }

  static void write_settings(const Json& envs) {
    write_json_file("settings.json", {{"model_location", "models"}, {"envs", envs}});
  }
  // Each request uses a new client with a 30-second read timeout.
  testing::JsonReply post(const std::string& path, const Json& body,
                          const httplib::Headers& headers = {}) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(30));
    return testing::post_json(c, path, body, headers);
  }
  // Extra entries override or extend the body.
  testing::JsonReply export_app(const std::string& app_id, Json extra = Json::object()) {
    Json body = {{"app_id", app_id}, {"version_name", "latest"}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    return post("/api/app/export", body);
  }
  // The temp root holds nothing once an export has answered.
  bool temp_is_empty() const {
    std::error_code ec;
    return !fs::exists(dir() / "data/temp") || fs::is_empty(dir() / "data/temp");
  }

  // server_ is declared after router_ so it is built with a router that already exists.
  ScopedConfigValues config_;
  testing::FakePlatform platform_;
  http::Router router_;
  http::Server server_{router_};
  int port_ = 0;
};

TEST_F(AppExportTest, GathersTheAppItsWorkflowsAndBundlesWithMediaUploadedOnce) {
  auto reply = export_app("a1");
  ASSERT_EQ(reply.status, 200) << reply.text;
  ASSERT_EQ(reply.body["success"], true) << reply.text;
  EXPECT_EQ(reply.body["message"], "");
  EXPECT_FALSE(reply.body.contains("data_url"));
  EXPECT_FALSE(reply.body.contains("message_detail"));
  EXPECT_TRUE(temp_is_empty());
  // The document's members must come in this order.
  const Json& data = reply.body["data"];
  std::vector<std::string> members;
  for (const auto& [k, v] : data.items()) members.push_back(k);
  EXPECT_THAT(members, ::testing::ElementsAre("automata", "workflows", "comfyui_workflows",
                                              "comfyui_dependencies", "metadata", "reactflow",
                                              "dependencies", "envs"));

  // Both states that use bundle A name it by one new id; bundle B keeps its own.
  const Json& states = data["automata"]["blocks"];
  // c1 and c2 both named bundle A by path; the export gives them one new id, clears the path and
  // switches their mode to comfy_workflow.
  const Json& c1 = states["paint"]["blocks"][0];
  const Json& c2 = states["again"]["blocks"][0];
  const Json& c3 = states["more"]["blocks"][0];
  ASSERT_TRUE(c1["comfy_workflow_id"].is_string());
  const std::string id_a = c1["comfy_workflow_id"].get<std::string>();
  EXPECT_EQ(c2["comfy_workflow_id"], id_a);
  EXPECT_TRUE(c1["location"].is_null());
  EXPECT_EQ(c1["mode"], "comfy_workflow");
  // c3 already named B by id and keeps it.
  EXPECT_EQ(c3["comfy_workflow_id"], kBundleB);
  // Each bundle once, with just its graph, API graph and schemas.
  const Json& bundles = data["comfyui_workflows"];
  ASSERT_EQ(bundles.size(), 2u) << bundles;
  // The stored dependencies are left out of each bundle and gathered into comfyui_dependencies.
  EXPECT_EQ(bundles[id_a], (Json{{"workflow", bundle({})["workflow"]},
                                 {"workflow_api", bundle({})["workflow_api"]},
                                 {"schemas", bundle({})["schemas"]}}));
  EXPECT_TRUE(bundles.contains(kBundleB));
  // Maps merged key by key (B came later and wins), custom nodes by name (A came first and wins).
  EXPECT_EQ(data["comfyui_dependencies"], parse_json(R"({
    "comfyui_version": {"name": "comfyui", "commit": "b"},
    "custom_nodes": [{"name": "n1", "repo": "from-a"}, {"name": "n2", "repo": "b"}],
    "models": {"m1": {"filename": "b.safetensors"}, "m2": {"filename": "m2"}},
    "files": {"f1": "a"}, "pypi": {"p": "1"}})"));

  // The picture went to the store once and both places name its address.
  auto uploads = platform_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].filename, "pic.png");
  EXPECT_EQ(uploads[0].key, "store-key");
  EXPECT_EQ(states["paint"]["render"]["image"], uploads[0].url);
  EXPECT_EQ(data["workflows"]["w1"]["blocks"]["t"]["inputs"]["params"]["pic"], uploads[0].url);

  EXPECT_EQ(data["metadata"], (Json{{"name", "Painter"}}));
  EXPECT_EQ(data["reactflow"], (Json{{"nodes", Json::array()}}));
  const Json& dependencies = data["dependencies"];
  // VERSION is written with a trailing newline, which the export drops.
  EXPECT_EQ(dependencies["wendral_version"]["version"], "1.2.3");
  EXPECT_TRUE(dependencies["wendral_version"]["repo"].is_string());
  EXPECT_EQ(dependencies["models"], Json::object());
  EXPECT_EQ(dependencies["custom_widgets"], Json::array());
  EXPECT_EQ(dependencies["used_func"], Json::array());

  // The withheld keys never travel; the others are enciphered under the key.
  const Json& envs = data["envs"];
  // Each value is 512 hex digits, i.e. 256 bytes, one RSA modulus.
  ASSERT_EQ(envs.size(), 2u) << envs;
  for (const auto& [name, value] : envs.items()) {
    ASSERT_TRUE(value.is_string());
    EXPECT_EQ(value.get<std::string>().size(), 512u) << name;
    EXPECT_EQ(value.get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(keys().decipher(envs["MY_TOKEN"]), "tok-\u00e9");
  EXPECT_EQ(keys().decipher(envs["RETRIES"]), "3");
  // A second export enciphers the same value differently, as random padding requires.
  EXPECT_NE(export_app("a1").body["data"]["envs"]["MY_TOKEN"], envs["MY_TOKEN"]);
  // The stored app is not changed by its export.
  EXPECT_EQ(read_json_file("data/app/a1/latest/automata.json"), stored_app());
}

TEST_F(AppExportTest, FailuresBecomeFailureDocuments) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string app_id;
    const char* message;
  };
  // Writes the three files an app version needs, so each case only chooses the automata.
  auto store = [](const std::string& id, const Json& automata) {
    write_json_file("data/app/" + id + "/latest/automata.json", automata);
    write_json_file("data/app/" + id + "/latest/metadata.json", Json::object());
    write_json_file("data/app/" + id + "/latest/reactflow.json", Json::object());
  };
  // A path beside the temporary directory, outside the data directory.
  const std::string outside = dir().string() + "-outside.wendral.json";
  const std::vector<Case> cases = {
      {"a version that does not exist", [] {}, "nope", "nope/latest does not exist"},
      {"no settings file", [] { fs::remove("settings.json"); }, "a1", "settings.json"},
      {"a called workflow that does not exist",
       [&] {
         store("a2", app({{"s", Json::array({call_task("w", "gone")})}}));
       },
       "a2", "gone"},
      {"a bundle path that does not exist",
       [&] {
         store("a3", app({{"s", Json::array({comfy_task("c", "data/x.wendral.json", nullptr)})}}));
       },
       "a3", "data/x.wendral.json does not exist"},
      {"a bundle path outside the data directory",
       [&] {
         write_json_file(outside, bundle({}));
         store("a4", app({{"s", Json::array({comfy_task("c", outside, nullptr)})}}));
       },
       "a4", "cannot be exported"},
      {"a bundle id that names no stored bundle",
       [&] {
         store("a5", app({{"s", Json::array({comfy_task("c", nullptr, "f00d")})}}));
       },
       "a5", "f00d"},
      {"a document the dependency check refuses",
       [&] {
         store("a6", {{"type", "state"}, {"blocks", Json::array()}});
       },
       "a6", "state"},
      {"a failed upload", [&] { platform_.fail_uploads(500, "store down"); }, "a1", "store down"},
      {"an environment value too long for the key",
       [] {
         // 191 bytes is one more than a 2048-bit key allows.
         write_settings({{"LONG_ONE", std::string(191, 'x')}});
       },
       "a1", "LONG_ONE"},
  };
  // Every failure still answers 200, with success false, empty data, a message naming the cause, a
  // detail string and an empty temp directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto reply = export_app(c.app_id);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body["success"], false) << reply.text;
    EXPECT_EQ(reply.body["data"], Json::object());
    EXPECT_THAT(reply.body.value("message", ""), HasSubstr(c.message));
    EXPECT_TRUE(reply.body["message_detail"].is_string());
    EXPECT_TRUE(temp_is_empty());
    // Put the shared state back for the next case.
    write_settings(kEnvs);
    platform_.fail_uploads(0);
  }
  fs::remove(outside);
  // An over-long value is named, never shown.
  write_settings({{"LONG_ONE", std::string(191, 'q')}});
  // The over-long value is named in the reply but its text never appears.
  EXPECT_THAT(export_app("a1").text, ::testing::Not(HasSubstr(std::string(191, 'q'))));
  // The withheld keys may be as long as they like: they are not enciphered.
  write_settings({{"HTTPS_PROXY", std::string(500, 'x')}});
  EXPECT_EQ(export_app("a1").body["success"], true);
}

TEST_F(AppExportTest, NamesThatAreNotSingleComponentsAreRefusedWith400) {
  const fs::path elsewhere = dir().string() + "-elsewhere";
  write_json_file(elsewhere / "latest/automata.json", stored_app());
  // "link" points at a directory holding a valid app, so its refusal comes from the name and not
  // from a missing file.
  fs::create_symlink(elsewhere, dir() / "data/app/link");
  const std::vector<std::pair<std::string, std::string>> names = {
      {"..", "latest"}, {".", "latest"}, {"a1/latest", "latest"}, {"a\\b", "latest"},
      {"", "latest"},   {"a1", ".."},    {"a1", "x/y"},           {"link", "latest"}};
  for (const auto& [app_id, version] : names) {
    SCOPED_TRACE(app_id + " " + version);
    auto reply = post("/api/app/export", {{"app_id", app_id}, {"version_name", version}});
    EXPECT_EQ(reply.status, 400) << reply.text;
  }
  // A missing version_name is refused with 422 rather than 400.
  EXPECT_EQ(post("/api/app/export", {{"app_id", "a1"}}).status, 422);
  fs::remove(dir() / "data/app/link");
  fs::remove_all(elsewhere);
}

TEST_F(AppExportTest, UploadedDocumentIsTheDataAndLeavesNothingUnderTemp) {
  // upload_cdn adds a second upload of the whole document; max_workers 0 still succeeds.
  auto reply = export_app("a1", {{"upload_cdn", true}, {"max_workers", 0}});
  ASSERT_EQ(reply.body["success"], true) << reply.text;
  auto uploads = platform_.uploads();
  ASSERT_EQ(uploads.size(), 2u);  // the picture, then the document
  EXPECT_EQ(uploads[1].filename, "a1.json");
  EXPECT_EQ(uploads[1].content_type, "application/json");
  EXPECT_EQ(reply.body["data_url"], uploads[1].url);
  EXPECT_EQ(parse_json(uploads[1].content), reply.body["data"]);
  EXPECT_TRUE(temp_is_empty());

  // Without the picture the only upload is the document's, and it fails.
  fs::remove("output/pic.png");
  platform_.fail_uploads(503, "busy");
  reply = export_app("a1", {{"upload_cdn", true}});
  EXPECT_EQ(reply.body["success"], false);
  EXPECT_THAT(reply.body.value("message", ""), HasSubstr("busy"));
  EXPECT_TRUE(temp_is_empty());
}

// ---- Import ----

std::set<std::string> entries(const fs::path& folder) {
  // Names of the folder's direct entries, so two listings can be compared as sets.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

TEST_F(AppExportTest, EachImportIsANewAppWithBundlesOfItsOwn) {
  // The export's data is the document an import takes back.
  Json document = export_app("a1").body["data"];
  ASSERT_FALSE(document.empty());
  const std::set<std::string> bundles_before = entries("data/comfy_workflow");

  auto first = post("/api/app/import", document);
  auto second = post("/api/app/import", document);
  // The user-id header sends this import under data_cloud/user_u7 instead of data.
  auto cloud = post("/api/app/import", document, {{"x-brannic-openapi-user-id", "u7"}});
  std::set<std::string> ids;
  for (const auto* reply : {&first, &second, &cloud}) {
    ASSERT_EQ(reply->status, 200) << reply->text;
    EXPECT_EQ(reply->body["success"], true);
    EXPECT_EQ(reply->body["message"], "");
    ids.insert(reply->body["data"]["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 3u);
  // Each of the two local imports writes its own copies of both bundles, giving four new entries;
  // the cloud import's copies go under its own root.
  EXPECT_EQ(entries("data/comfy_workflow").size(), bundles_before.size() + 4);

  std::set<std::string> locations;
  // Each imported app has one version, "latest", copies of metadata and reactflow, and tasks that
  // name their bundle by path under the import's own root instead of by id.
  auto check_app = [&](const fs::path& app_root, const std::string& id, const char* comfy_root) {
    SCOPED_TRACE(id);
    fs::path latest = app_root / id / "latest";
    EXPECT_EQ(entries(app_root / id), (std::set<std::string>{"latest"}));
    EXPECT_EQ(read_json_file(latest / "metadata.json"), document["metadata"]);
    EXPECT_EQ(read_json_file(latest / "reactflow.json"), document["reactflow"]);
    Json automata = read_json_file(latest / "automata.json");
    std::map<std::string, std::string> by_task;
    for (const char* state : {"paint", "again", "more"}) {
      const Json& task = automata["blocks"][state]["blocks"][0];
      EXPECT_FALSE(task.contains("comfy_workflow_id")) << task;
      ASSERT_TRUE(task["location"].is_string()) << task;
      std::string location = task["location"].get<std::string>();
      EXPECT_THAT(location, ::testing::StartsWith(comfy_root));
      EXPECT_THAT(location, ::testing::EndsWith("/workflow.wendral.json"));
      by_task[state] = location;
      Json stored = read_json_file(location);
      // Every bundle carries the whole merged dependency record.
      EXPECT_EQ(stored["dependencies"], document["comfyui_dependencies"]);
      EXPECT_EQ(stored["workflow_api"], bundle({})["workflow_api"]);
    }
    // paint and again share one bundle copy, while more has its other one.
    EXPECT_EQ(by_task["paint"], by_task["again"]);
    EXPECT_NE(by_task["paint"], by_task["more"]);
    locations.insert(by_task["paint"]);
    locations.insert(by_task["more"]);
  };
  check_app("data/app", first.body["data"]["id"].get<std::string>(), "data/comfy_workflow/");
  check_app("data/app", second.body["data"]["id"].get<std::string>(), "data/comfy_workflow/");
  check_app("data_cloud/user_u7/app", cloud.body["data"]["id"].get<std::string>(),
            "data_cloud/user_u7/comfy_workflow/");
  // Two copies per import over three imports: six distinct locations, no copy shared between
  // imports.
  EXPECT_EQ(locations.size(), 6u);
}

TEST_F(AppExportTest, ABrokenDocumentIsRefusedBeforeAnythingIsWritten) {
  Json document = export_app("a1").body["data"];
  ASSERT_FALSE(document.empty());
  // Maps each path under data to its file's contents, or "dir", so any write would change the map.
  auto snapshot = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator("data"))
      out[e.path().string()] = e.is_regular_file() ? read_file(e.path()) : "dir";
    return out;
  };
  const auto before = snapshot();

  Json unknown_id = document;
  // An id the document carries no bundle for is refused with 500 and a detail naming it.
  unknown_id["automata"]["blocks"]["more"]["blocks"][0]["comfy_workflow_id"] = "not-carried";
  auto reply = post("/api/app/import", unknown_id);
  EXPECT_EQ(reply.status, 500);
  EXPECT_THAT(reply.body.value("detail", ""), HasSubstr("not-carried"));

  Json no_automata = document;
  no_automata.erase("automata");
  // A document without automata is refused with 422, and neither refusal changed anything under
  // data.
  EXPECT_EQ(post("/api/app/import", no_automata).status, 422);
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace wendral
