/*
 * Tests for the local-file helpers: URL checks, path and media-type mapping, version reading, and
 * uploading local media files to a store, either one value at a time or across nested JSON. The
 * LocalFiles fixture gives each test its own temporary working directory. It also points the
 * platform host at a LoopbackServer whose store handler counts uploads and can be told to fail, so
 * tests assert on uploads_ and on the requests the server recorded. Pure helpers run without the
 * fixture. Fixture tests need SetUp to have changed the working directory before any relative path
 * is written.
 */
#include "utils/local_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <cstdlib>
#include <set>

#include "../fakes/loopback_server.h"
#include "core/wendral_exception.h"
#include "infra/config_env.h"
#include "infra/files.h"
#include "infra/trace.h"
#include "infra/uuid.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::RawRequest;
using testing::RawResponse;

// Runs each test in a fresh working directory with a fake file store behind the platform host.
class LocalFiles : public ::testing::Test {
 protected:
  // Changes the process-wide working directory, so relative paths such as "input/a.png" in each
  // test resolve inside dir_/work. The uuid suffix gives each run a directory of its own.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("wendral_local_files_" + uuid4_hex());
    fs::create_directories(dir_ / "work");
    fs::current_path(dir_ / "work");
    // Clears the store URL and both proxy spellings so that values from the surrounding
    // environment cannot send uploads anywhere but the loopback store.
    for (const char* name : {"BRANNIC_FILE_STORE_URL", "HTTP_PROXY", "http_proxy"}) {
      config_.set(name, std::nullopt);
    }
    config_.set("BRANNIC_KEY", "TEST_UPLOAD_KEY");
    // Only the host is set here, so uploads go to the default /public/v1/store path, the one
    // target store() accepts.
    config_.set("BRANNIC_OPENAPI_HOST", store_.url());
  }
  // Moves out of dir_ before removing it, so the process is not left sitting in a deleted
  // directory.
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  RawResponse store(const RawRequest& request) {
    if (request.target != "/public/v1/store") return RawResponse{.status = 404};
    if (fail_uploads_)
      return RawResponse{.status = 500, .content_type = "text/plain", .body = "boom"};
    auto parts = testing::parse_multipart(request);
    if (parts.size() != 1) return RawResponse{.status = 400};
    ++uploads_;
    return RawResponse{.body = "{\"url\": \"https://cdn.test/" + std::to_string(uploads_.load()) +
                               "/" + parts[0].filename + "\"}"};
  }

  fs::path old_cwd_;
  fs::path dir_;
  ScopedConfigValues config_;
  // Atomic because store() runs on the server's threads while the test body reads and sets these.
  std::atomic<int> uploads_{0};
  std::atomic<bool> fail_uploads_{false};
  // Declared last, so the server whose handler captures this is built after, and destroyed before,
  // the fields that store() reads.
  LoopbackServer store_{[this](const RawRequest& r) { return store(r); }};
};

TEST(LocalFilesPure, IsValidUrl) {
  const std::vector<std::pair<Json, bool>> cases = {
      {"https://a/b", true},
      {"http://127.0.0.1:8099/x.png?y=1", true},
      {"ftp://host", true},
      {"HTTPS://Example.com", true},
      {"data:image/png;base64,AAAA", false},
      {"C:\\x\\y.png", false},
      {"C:/x/y.png", false},
      {"input/a.png", false},
      {"/abs/a.png", false},
      {"file:///etc/passwd", false},
      {"//host/path", false},
      {"1http://a", false},
      {"http://", false},
      {"http://[::1", false},
      {"", false},
      {5, false},
      {nullptr, false},
      {Json::array({"https://a/b"}), false},
  };
  // The value is streamed so that a failing case names its input.
  for (const auto& [value, expected] : cases) EXPECT_EQ(is_valid_url(value), expected) << value;
}

TEST(LocalFilesPure, PathsTypesAndIds) {
  EXPECT_EQ(windows_to_linux_path("a\\b\\c.png"), "a/b/c.png");
  // Only the separators change; the drive prefix is kept as written.
  EXPECT_EQ(windows_to_linux_path("C:\\x"), "C:/x");
  // The extension is matched without regard to case. A bare "png" has no dot, so it has no
  // extension and no type.
  EXPECT_EQ(media_type_for("x/Photo.PNG"), "image/png");
  EXPECT_EQ(media_type_for("a.JPEG"), "image/jpeg");
  EXPECT_EQ(media_type_for("clip.mov"), "video/quicktime");
  EXPECT_EQ(media_type_for("notes.txt"), std::nullopt);
  EXPECT_EQ(media_type_for("png"), std::nullopt);
  // Fifty ids must each be 32 lowercase hex characters, and all of them must be distinct.
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    std::string id = generate_comfyui_workflow_id();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50u);
}

// With no VERSION file the result is "dev", and surrounding whitespace is trimmed. Content holding
// the \xff byte, or a VERSION that is a directory, gives "unknown".
TEST_F(LocalFiles, CurrentVersionFromTheWorkingDirectory) {
  EXPECT_EQ(get_current_version(), "dev");
  write_file_atomic("VERSION", "  v1.2.3\n");
  EXPECT_EQ(get_current_version(), "v1.2.3");
  write_file_atomic("VERSION", "v1\xff\n");
  EXPECT_EQ(get_current_version(), "unknown");
  fs::remove("VERSION");
  fs::create_directory("VERSION");
  EXPECT_EQ(get_current_version(), "unknown");
}

TEST_F(LocalFiles, UploadSendsTheFileWithKeyAndMediaType) {
  // The explicit length of 9 keeps the embedded NUL, so the check on data proves the body is sent
  // as raw bytes, not cut at the NUL.
  std::string bytes("\x89PNG\0data", 9);
  write_file_atomic("input/sub/photo.png", bytes);
  EXPECT_EQ(upload_file_to_brannic("input/sub/photo.png"), "https://cdn.test/1/photo.png");
  RawRequest sent = store_.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("x-brannic-openapi-key"), "TEST_UPLOAD_KEY");
  auto parts = testing::parse_multipart(sent);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "photo.png");
  EXPECT_EQ(parts[0].content_type, "image/png");
  EXPECT_EQ(parts[0].data, bytes);

  // A full store address wins over the host.
  config_.set("BRANNIC_OPENAPI_HOST", "http://127.0.0.1:1");
  // The host set just above cannot serve the store, so the second URL, with counter 2, can only
  // come from BRANNIC_FILE_STORE_URL.
  config_.set("BRANNIC_FILE_STORE_URL", store_.url("/public/v1/store"));
  EXPECT_EQ(upload_file_to_brannic("input/sub/photo.png"), "https://cdn.test/2/photo.png");
}

TEST_F(LocalFiles, UploadFailures) {
  write_file_atomic("a.png", "x");
  write_file_atomic("notes.txt", "x");
  // Fails the test if f returns. Otherwise it checks the code, head and message of the
  // WendralException; any other exception type escapes and fails the test.
  auto expect_error = [](const std::function<void()>& f, const std::string& code,
                         const std::string& head, const std::string& msg) {
    try {
      f();
      ADD_FAILURE() << "expected " << code;
    } catch (const WendralException& e) {
      EXPECT_EQ(e.error_code(), code);
      EXPECT_EQ(e.error_head(), head);
      EXPECT_EQ(e.msg(), msg);
    }
  };
  // The extension check comes before any request, so nothing is counted.
  expect_error([] { upload_file_to_brannic("notes.txt"); }, "WENDRAL-1109", "HTTP Request Error",
               "Unsupported file type: .txt");
  fail_uploads_ = true;
  // While fail_uploads_ is set, store() answers 500 without counting, so uploads_ stays 0.
  expect_error([] { upload_file_to_brannic("a.png"); }, "WENDRAL-1109", "HTTP Request Error",
               "[HTTP ERROR] 500 - boom \n");
  // A missing file throws a plain runtime_error, not a WendralException.
  EXPECT_THROW(upload_file_to_brannic("absent.png"), std::runtime_error);
  config_.set("BRANNIC_KEY", std::nullopt);
  // The key check fails with WENDRAL-1108 even though a.png exists and has a media type.
  expect_error([] { upload_file_to_brannic("a.png"); }, "WENDRAL-1108", "Missing BRANNIC_KEY",
               "BRANNIC_KEY not found in ENV. Please set BRANNIC_KEY in settings for CDN "
               "uploading.");
  EXPECT_EQ(uploads_.load(), 0);
}

TEST_F(LocalFiles, SingleValueUploadsOnlyLocalMediaFiles) {
  // Bare names are looked up under input/, so "a.png" resolves to input/a.png. The non-media file,
  // the missing file, the object and the number all come back unchanged, which leaves exactly one
  // upload.
  write_file_atomic("input/a.png", "a");
  write_file_atomic("notes.txt", "n");
  EXPECT_EQ(process_local_file_path("a.png"), "https://cdn.test/1/a.png");
  EXPECT_EQ(process_local_file_path("notes.txt"), "notes.txt");
  EXPECT_EQ(process_local_file_path("missing.png"), "missing.png");
  EXPECT_EQ(process_local_file_path(Json{{"x", "a.png"}}), (Json{{"x", "a.png"}}));
  EXPECT_EQ(process_local_file_path(3), 3);
  EXPECT_EQ(uploads_.load(), 1);
}

// There are thirteen distinct files. output/x.png appears twice as a value, at the top and under
// nested, but is uploaded once, giving 1 + 12 = 13 uploads; the key of the same name is not
// touched.
TEST_F(LocalFiles, NestedValueUploadsEachFileOnceAndReplacesEveryLeaf) {
  write_file_atomic("output/x.png", "x");
  for (int i = 0; i < 12; ++i) write_file_atomic("input/f" + std::to_string(i) + ".wav", "w");
  Json files = Json::array();
  for (int i = 0; i < 12; ++i) files.push_back("f" + std::to_string(i) + ".wav");
  Json value = {{"output/x.png", "output/x.png"},
                {"nested", {{"again", "output/x.png"}, {"n", 1}, {"t", "plain text"}}},
                {"files", files}};
  Json result = process_local_file_path_async(value, 4);
  EXPECT_EQ(uploads_.load(), 13);
  EXPECT_EQ(result.begin().key(), "output/x.png");  // keys stay as they are
  std::string url = result["output/x.png"];
  // The counter in the URL depends on upload order, so only the prefix and the file name are
  // checked.
  EXPECT_TRUE(url.starts_with("https://cdn.test/") && url.ends_with("/x.png")) << url;
  EXPECT_EQ(result["nested"]["again"], url);
  EXPECT_EQ(result["nested"]["n"], 1);
  EXPECT_EQ(result["nested"]["t"], "plain text");
  for (int i = 0; i < 12; ++i)
    EXPECT_TRUE(result["files"][i].get<std::string>().ends_with("/f" + std::to_string(i) + ".wav"));
  EXPECT_EQ(process_local_file_path_async(Json{{"a", "nothing here"}}),
            (Json{{"a", "nothing here"}}));

  // The second pass requests all 13 files again, so nothing from the first call is reused.
  fail_uploads_ = true;
  EXPECT_THROW(process_local_file_path_async(value, 3), WendralException);
  EXPECT_EQ(store_.requests().size(), 13u + 13u);  // every upload was tried before the failure
}

TEST_F(LocalFiles, ConfinementKeepsFilesOutsideTheFolderLocal) {
  write_file_atomic(dir_ / "outside.png", "secret");
  write_file_atomic("inside/ok.png", "ok");
  fs::create_symlink(dir_ / "outside.png", "inside/link.png");
  // root limits lookups to work/inside. The symlink lies inside root, but its target does not.
  fs::path root = fs::current_path() / "inside";
  std::string outside = (dir_ / "outside.png").string();
  EXPECT_FALSE(find_local_media_file(outside));  // outside the data directory
  EXPECT_FALSE(find_local_media_file(outside, root));
  EXPECT_FALSE(find_local_media_file("inside/link.png", root));
  EXPECT_FALSE(find_local_media_file("inside/../../outside.png", root));
  EXPECT_TRUE(find_local_media_file("inside/ok.png", root));
  Json result = process_local_file_path_async(Json::array({outside, "inside/ok.png"}), 2, root);
  EXPECT_EQ(result[0], outside);
  EXPECT_EQ(result[1], "https://cdn.test/1/ok.png");
  EXPECT_EQ(uploads_.load(), 1);
}

// ".json" is a media type, so without the secrets rule a text naming settings.json would send
// every key to the platform.
TEST_F(LocalFiles, KeysAndHiddenFilesAreNeverUploaded) {
  // The key file, the .env file and the hidden files are each reached below by several routes.
  // Every one of them must stay text.
  write_file_atomic("settings.json", "{\"envs\": {\"OPENAI_API_KEY\": \"sk-secret\"}}");
  write_file_atomic(".env", "OPENAI_API_KEY=sk-secret");
  write_file_atomic(".hidden/a.png", "a");
  write_file_atomic("input/.b.png", "b");
  write_file_atomic("output/ok.json", "{}");
  fs::create_symlink("../settings.json", "input/keys.json");
  // A hard link is the file itself under another name: no path rule sees through it.
  fs::create_hard_link("settings.json", "output/hard_keys.json");
  fs::create_hard_link(".env", "input/hard_env.png");
  // twin.png is an ordinary file, yet the expected result keeps it and its hard link local, so
  // having a second hard link is enough to keep a file from being uploaded.
  write_file_atomic("output/twin.png", "t");
  fs::create_hard_link("output/twin.png", "output/twin_link.png");
  // The 18-byte entry holds a NUL after settings.json, so a read that stops at the NUL would see
  // the key file while the full name ends in .png.
  Json texts = Json::array({"settings.json", "./settings.json", "keys.json", "input/keys.json",
                            ".env", ".hidden/a.png", ".b.png", "input/.b.png",
                            std::string("settings.json\0.png", 18), "output/hard_keys.json",
                            "hard_env.png", "input/hard_env.png", "output/twin.png",
                            "output/twin_link.png"});
  // Only ok.json is uploaded, which shows that .json itself is an accepted type.
  EXPECT_EQ(process_local_file_path_async(Json{{"texts", texts}, {"ok", "output/ok.json"}}),
            (Json{{"texts", texts}, {"ok", "https://cdn.test/1/ok.json"}}));
  // The single-value path applies the same rules.
  for (const Json& text : texts) EXPECT_EQ(process_local_file_path(text), text);
  // A direct upload refuses these paths too, with a runtime_error, before any request is made.
  EXPECT_THROW(upload_file_to_brannic("settings.json"), std::runtime_error);
  EXPECT_THROW(upload_file_to_brannic("input/keys.json"), std::runtime_error);
  EXPECT_THROW(upload_file_to_brannic("output/hard_keys.json"), std::runtime_error);
  EXPECT_EQ(uploads_.load(), 1);
}

// The uploads run on a pool of their own; their calls still belong to the caller's trace.
TEST_F(LocalFiles, UploadsBelongToTheCallersTrace) {
  // Spans may end on the upload threads, so the mutex guards ended.
  std::mutex mutex;
  std::vector<SpanData> ended;
  set_span_sink([&](const SpanData& span) {
    std::lock_guard lock(mutex);
    ended.push_back(span);
  });
  for (int i = 0; i < 4; ++i) write_file_atomic("input/u" + std::to_string(i) + ".png", "u");
  std::string trace_id;
  {
    // The server span stays open while the uploads run, so each upload's client span should carry
    // its trace id.
    Span request("POST /api/app/export", SpanKind::server);
    trace_id = request.context().trace_id_hex();
    process_local_file_path_async(Json::array({"u0.png", "u1.png", "u2.png", "u3.png"}), 3);
  }
  // The sink is cleared before ended is read, so no later span writes to the vector.
  set_span_sink(nullptr);
  int uploads = 0;
  // Only client spans count; each of the four uploads must have made one in the request's trace.
  for (const SpanData& span : ended) {
    if (span.kind != SpanKind::client) continue;
    ++uploads;
    EXPECT_EQ(span.context.trace_id_hex(), trace_id);
  }
  EXPECT_EQ(uploads, 4);
}

// make_temp_file downloads into TMPDIR, keeping the last extension of the URL path. A 404 throws
// and leaves no file behind.
TEST_F(LocalFiles, TempFileFromUrl) {
  fs::create_directory(dir_ / "tmp");
  // TMPDIR is saved and restored by hand because setenv changes it for the whole process.
  const char* old_tmp = std::getenv("TMPDIR");
  std::optional<std::string> saved_tmp =
      old_tmp ? std::optional<std::string>(old_tmp) : std::nullopt;
  ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  LoopbackServer files([](const RawRequest& r) {
    if (r.target.starts_with("/media/pic.tar.gz")) return RawResponse{.body = "GZDATA"};
    return RawResponse{.status = 404, .body = "no"};
  });
  // The dot in the query "sig=a.b" must not be taken as the extension; only ".gz" from the path
  // counts.
  fs::path file = make_temp_file(files.url("/media/pic.tar.gz?sig=a.b"));
  EXPECT_EQ(file.extension(), ".gz");
  EXPECT_EQ(file.parent_path(), dir_ / "tmp");
  EXPECT_EQ(read_file(file), "GZDATA");
  fs::remove(file);

  std::string missing = files.url("/media/none.png");
  try {
    make_temp_file(missing);
    ADD_FAILURE() << "a 404 must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to download content from url: " + missing);
  }
  // The failed download left nothing in the directory.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  if (saved_tmp)
    ::setenv("TMPDIR", saved_tmp->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace wendral
