// Moving apps through the real binary: a backup streamed as a ZIP archive, restored into an empty
// and into the same studio, hostile archives refused, and the temporary folders gone afterwards.
#include <gtest/gtest.h>
#include <zip.h>

#include <regex>

#include "infra/files.h"
#include "infra/json.h"
#include "infra/zip_archive.h"
#include "service_process.h"

namespace wendral::testing {
namespace {

using namespace std::chrono_literals;

// Each test builds a source studio through the MovingApps fixture, which writes one app with two
// versions, a ComfyUI workflow the app refers to by location and a plain workflow it refers to by
// id, then starts the service over that tree. Studio ties a ServiceProcess to a data folder and a
// private TMPDIR, so tests can check that backup and recovery leave no temporary folders behind;
// project() is the folder where the service keeps its items. backup() fetches the archive that the
// restore tests feed back through recover(). Comparing snapshot_tree results shows that refused or
// cancelled restores change nothing on disk.
const std::string kComfy = "0123456789abcdef0123456789abcdef";

// A studio whose temporary folders the test can watch: TMPDIR points inside the test's folder.
struct Studio {
  // The tmp folder is created here, before any start(), so the service sees an existing TMPDIR and
  // does not fall back to /tmp; data and the service's data_dir name the same folder.
  explicit Studio(const fs::path& dir)
      : data(dir / "data"),
        tmp(dir / "tmp"),
        service({.data_dir = dir / "data", .env = {{"TMPDIR", (dir / "tmp").string()}}}) {
    fs::create_directories(tmp);
  }
  // The project tree sits one level below the service's data_dir, under data/data.
  fs::path project() const { return data / "data"; }
  // Polls up to 100 times at 20 ms, about two seconds in all, and returns false only if tmp still
  // holds something after the last try.
  bool tmp_is_empty() const {
    // The response lets go of its folder just after the last byte: allow it a moment.
    for (int i = 0; i < 100; ++i) {
      if (fs::is_empty(tmp)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  fs::path data;
  fs::path tmp;
  ServiceProcess service;
};

void put(const fs::path& path, const std::string& text) {
  write_file_atomic(path, text);
}

// Posts the archive as the multipart field "file" with a fixed backup-style file name. An empty
// strategy leaves the field out so the service's default applies; any other value, accepted or
// not, is sent as given.
httplib::Result recover(httplib::Client& client, const std::string& archive,
                        const std::string& strategy) {
  httplib::MultipartFormDataItems form{
      {"file", archive, "20260101_1_backup.zip", "application/zip"}};
  if (!strategy.empty()) form.push_back({"strategy", strategy, "", ""});
  return client.Post("/api/app/recovery", form);
}

class MovingApps : public ::testing::Test {
 protected:
  // The latest automata.json points at the ComfyUI workflow by its data/comfy_workflow/ location
  // and at workflow w1 by id, which gives the backup two dependencies to carry along with the
  // app's two versions.
  void SetUp() override {
    fs::path p = first_.project();
    put(p / "app/a1/latest/automata.json",
        R"({"blocks": {"s1": {"blocks": [{"location": "data/comfy_workflow/)" + kComfy +
            R"(/workflow.wendral.json"}, {"workflow_id": "w1"}]}}})");
    put(p / "app/a1/latest/metadata.json", R"({"name": "Story"})");
    put(p / "app/a1/v1(abc)/automata.json", "{}");
    put(p / "comfy_workflow" / kComfy / "workflow.wendral.json", "{}");
    put(p / "workflow/w1/latest/tavrix.json", "{}");
    ASSERT_TRUE(first_.service.start()) << first_.service.output();
  }

  // Returns an empty string when the request fails, so the failure is recorded here and later
  // tests get an archive the service will refuse instead of a crash.
  std::string backup() {
    auto client = first_.service.client();
    auto res = client.Get("/api/app/backup");
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 200) << res->body;
    return res->body;
  }

  // dir_ is declared before first_, so it is constructed first and destroyed last; first_ needs
  // its path, and it goes away before the folder it lives in.
  TempDir dir_;
  Studio first_{dir_.path() / "first"};
};

TEST_F(MovingApps, BackupStreamsAnArchiveWithItsLengthAndLeavesNoTemporaryFolder) {
  auto client = first_.service.client();
  auto res = client.Get("/api/app/backup");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/zip");
  // A Content-Length equal to the received body size shows that the length was sent up front and
  // matched the bytes actually streamed.
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
  std::smatch m;
  std::string disposition = res->get_header_value("Content-Disposition");
  // The download name must be digits, an underscore, digits, then _backup.zip; group 1 holds the
  // stem without the extension.
  ASSERT_TRUE(std::regex_match(disposition, m,
                               std::regex(R"(attachment; filename="(\d{8}_\d+_backup)\.zip")")))
      << disposition;
  EXPECT_TRUE(first_.tmp_is_empty());

  fs::path archive = dir_.path() / "b.zip";
  put(archive, res->body);
  fs::create_directories(dir_.path() / "out");
  // Unpacking the saved body checks that the archive is a readable ZIP laid out like the project
  // tree.
  unzip_into(archive, dir_.path() / "out");
  std::set<std::string> versions;
  for (const auto& e : fs::directory_iterator(dir_.path() / "out/app/a1"))
    versions.insert(e.path().filename().string());
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_TRUE(versions.count("v1(abc)"));
  // latest is stored under a new name: the backup stem followed by 64 word characters in
  // parentheses. Digits sort before 'v', so that renamed folder is the first entry of the set.
  EXPECT_TRUE(std::regex_match(*versions.begin(), std::regex(R"(\d{8}_\d+_backup\(\w{64}\))")))
      << *versions.begin();
  EXPECT_TRUE(fs::exists(dir_.path() / "out/comfy_workflow" / kComfy / "workflow.wendral.json"));
  EXPECT_TRUE(fs::exists(dir_.path() / "out/workflow/w1/latest/tavrix.json"));
}

TEST_F(MovingApps, AClientThatLeavesMidStreamLeavesNoTemporaryFolder) {
  // Random bytes do not deflate: the archive is far bigger than the socket buffers.
  std::string noise(8 << 20, '\0');
  std::mt19937 gen(7);
  for (auto& c : noise) c = static_cast<char>(gen());
  put(first_.project() / "workflow/w1/latest/noise.bin", noise);

  // A raw socket lets the test close the connection exactly when it wants, after only the first
  // bytes of the response have arrived.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(first_.service.port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string request = "GET /api/app/backup HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  char buffer[4096];
  ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);  // the stream has begun
  ::close(fd);
  EXPECT_TRUE(first_.tmp_is_empty());
  EXPECT_TRUE(first_.service.running());
}

TEST_F(MovingApps, AStartRemovesFoldersThatAGoneStudioLeftBehind) {
  Studio next(dir_.path() / "next");
  // No process holds pid 4999999 (above the kernel's largest); this test process is alive.
  fs::path abandoned = next.tmp / "backup_20260101_1_backup_0f0e_4999999_aBcDeF";
  // The live folder carries this test's own pid, which is running, so it must survive while the
  // abandoned one is deleted.
  fs::path live = next.tmp / ("recovery_1_0f0e_" + std::to_string(::getpid()) + "_aBcDeF");
  put(abandoned / "20260101_1_backup.zip", "partial");
  put(live / "upload.zip", "in use");
  ASSERT_TRUE(next.service.start()) << next.service.output();
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(live / "upload.zip"));
}

TEST_F(MovingApps, RestoreIntoAnEmptyStudioThenIntoTheSameStudioUnderEachStrategy) {
  std::string archive = backup();
  Studio second(dir_.path() / "second");
  ASSERT_TRUE(second.service.start()) << second.service.output();
  auto client = second.service.client();

  auto res = recover(client, archive, "");  // replace_all by default
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  Json reply = parse_json(res->body);
  EXPECT_EQ(reply["message"], "Recovery completed successfully");
  EXPECT_TRUE(reply["data"]["conflicts"].empty());
  const Json& app = reply["data"]["results"][0];
  EXPECT_EQ(app["type"], "copied");
  for (const auto& v : app["versions"]) EXPECT_EQ(v["status"], "copied") << v;
  for (const auto& d : app["dependencies"]) EXPECT_EQ(d["status"], "copied") << d;
  // No latest folder is restored, because the backup stores that version under its renamed stem.
  EXPECT_FALSE(fs::exists(second.project() / "app/a1/latest"));
  EXPECT_TRUE(fs::exists(second.project() / "comfy_workflow" / kComfy / "workflow.wendral.json"));
  EXPECT_TRUE(second.tmp_is_empty());

  // Every later strategy meets the same app already in place, so tree_before is the baseline for
  // the strategies that must not write.
  auto tree_before = snapshot_tree(second.project());
  res = recover(client, archive, "cancel");
  ASSERT_TRUE(res);
  reply = parse_json(res->body);
  EXPECT_EQ(reply["message"], "Recovery cancelled due to conflicts");
  // Both version folders from the archive collide with the ones just restored.
  EXPECT_EQ(reply["data"]["conflicts"][0]["conflicting_versions"].size(), 2u);
  EXPECT_EQ(snapshot_tree(second.project()), tree_before);

  res = recover(client, archive, "skip_existing");
  ASSERT_TRUE(res);
  reply = parse_json(res->body);
  EXPECT_EQ(reply["data"]["results"][0]["type"], "skipped");
  EXPECT_EQ(snapshot_tree(second.project()), tree_before);

  res = recover(client, archive, "keep_backup");
  ASSERT_TRUE(res);
  reply = parse_json(res->body);
  EXPECT_EQ(reply["data"]["results"][0]["type"], "backup_created");
  // keep_backup leaves a v1(abc)_copy folder next to the restored version, and every dependency
  // reports renamed.
  EXPECT_TRUE(fs::exists(second.project() / "app/a1/v1(abc)_copy"));
  for (const auto& d : reply["data"]["results"][0]["dependencies"])
    EXPECT_EQ(d["status"], "renamed") << d;

  res = recover(client, archive, "replace_all");
  ASSERT_TRUE(res);
  reply = parse_json(res->body);
  EXPECT_EQ(reply["data"]["results"][0]["type"], "replaced");
  // After four restores through the same service, the private TMPDIR must be empty again.
  EXPECT_TRUE(second.tmp_is_empty());
}

TEST_F(MovingApps, RefusedRequestsAndHostileArchivesRestoreNothing) {
  auto client = first_.service.client();
  // overwrite is not an accepted strategy, so the request is refused with 422 and the detail names
  // the field.
  auto bad = recover(client, backup(), "overwrite");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 422);
  EXPECT_NE(bad->body.find("strategy"), std::string::npos) << bad->body;
  // A form with a strategy but no file is also refused with 422, and the detail names the missing
  // field.
  auto none = client.Post("/api/app/recovery",
                          httplib::MultipartFormDataItems{{"strategy", "cancel", "", ""}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 422);
  EXPECT_NE(none->body.find("file"), std::string::npos) << none->body;

  // Builds an archive with one ordinary version file plus one entry called name. With link set,
  // the entry's external attributes mark it as a Unix symbolic link, with the file type held in
  // the upper 16 bits.
  auto hostile = [&](const std::string& name, bool link) {
    fs::path path = dir_.path() / "hostile.zip";
    // Removing the old file first keeps ZIP_CREATE from opening the previous case's archive and
    // adding to it.
    fs::remove(path);
    int code = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE, &code);
    // The buffer is static so it outlives zip_close, which reads the sources at that point; the
    // sources are made with freep 0, so libzip never frees it.
    static const std::string doc = "{}";
    zip_file_add(zip, "app/new/v1(h)/automata.json",
                 zip_source_buffer(zip, doc.data(), doc.size(), 0), 0);
    zip_int64_t i =
        zip_file_add(zip, name.c_str(), zip_source_buffer(zip, doc.data(), doc.size(), 0), 0);
    if (link)
      zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    zip_close(zip);
    return read_text(path);
  };
  // The truncated case cuts a real backup in half, which loses the central directory stored at the
  // end of a ZIP archive.
  std::string good = backup();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zip-slip", hostile("app/../../../../../escaped.json", false)},
      {"absolute name", hostile((dir_.path() / "escaped.json").string(), false)},
      {"symbolic link", hostile("app/new/v2(h)", true)},
      {"truncated", good.substr(0, good.size() / 2)},
      {"not an archive", "hello"},
  };
  auto before = snapshot_tree(first_.project());
  // Every case must fail as a whole: status 500, a detail starting with "Recovery failed: ", the
  // project tree unchanged, and nothing written outside it.
  for (const auto& [why, archive] : cases) {
    auto res = recover(client, archive, "replace_all");
    ASSERT_TRUE(res) << why;
    EXPECT_EQ(res->status, 500) << why;
    // rfind with start position 0 tests for a prefix.
    EXPECT_EQ(parse_json(res->body)["detail"].get<std::string>().rfind("Recovery failed: ", 0), 0u)
        << why << ": " << res->body;
    EXPECT_EQ(snapshot_tree(first_.project()), before) << why;
    EXPECT_FALSE(fs::exists(dir_.path() / "escaped.json")) << why;
  }
  EXPECT_TRUE(first_.tmp_is_empty());
}

TEST_F(MovingApps, MigrationChecksConvertsOnceAndReportsFailures) {
  fs::path app = first_.project() / "app/old";
  const std::string current = R"({"version": "v0.3.0", "app_type": "chat_bot"})";
  put(app / "v030/metadata.json", current);
  put(app / "v030/automata.json", R"({"blocks": {"s": {"blocks": [{"widget_class_name": "W"}]}}})");
  put(app / "bare/automata.json", R"({"blocks": {"s": {"blocks": [{"widget_class_name": "W"}]}}})");
  put(app / "two/metadata.json", R"({"version": "2.0"})");
  put(app / "x1/metadata.json", R"({"version": "x1"})");
  put(app / "bot/metadata.json", R"({"version": "v0.2.9", "app_type": "x_bot"})");
  put(app / "bot/automata.json",
      R"({"blocks": {"s": {"inputs": {"q": {"type": "text"}}, "blocks": [{"widget_class_name": "W"}]}}})");
  auto client = first_.service.client();

  auto check = client.Get("/api/app/check_migrate?app_id=old");
  ASSERT_TRUE(check);
  ASSERT_EQ(check->status, 200) << check->body;
  Json checked = parse_json(check->body);
  // Four versions need work: bare, two, x1 and bot. v030 is already at the current version and is
  // left out of the report.
  EXPECT_EQ(checked["message"], "App data needs migration (4 versions)");
  EXPECT_EQ(checked["data"]["need_migrate"], true);
  EXPECT_FALSE(checked["data"]["versions"].contains("v030"));
  EXPECT_EQ(checked["data"]["versions"]["x1"],
            parse_json(R"({"version": "x1", "is_migrated": false, "error": null})"));

  auto v030_before = read_text(app / "v030/automata.json");
  auto migrate = client.Post("/api/app/migrate", R"({"app_id": "old"})", "application/json");
  ASSERT_TRUE(migrate);
  ASSERT_EQ(migrate->status, 200) << migrate->body;
  Json done = parse_json(migrate->body);
  EXPECT_EQ(done["message"], "App data migration completed successfully");
  // "2.0" sorts below "v0.3.0" and is converted; "x1" sorts above it and is left alone.
  std::set<std::string> converted;
  for (auto& [name, status] : done["data"]["versions"].items()) {
    EXPECT_EQ(status["is_migrated"], true) << name;
    converted.insert(name);
  }
  EXPECT_EQ(converted, (std::set<std::string>{"bare", "two", "bot"}));
  // bare had no metadata.json, so migration writes one with the current version and the default
  // app_type chat_bot.
  Json bare_meta = parse_json(read_text(app / "bare/metadata.json"));
  EXPECT_EQ(bare_meta["version"], "v0.3.0");
  EXPECT_EQ(bare_meta["app_type"], "chat_bot");
  // Each task's widget_class_name is carried over as widget_name.
  EXPECT_EQ(
      parse_json(read_text(app / "bare/automata.json"))["blocks"]["s"]["blocks"][0]["widget_name"],
      "W");
  // An app_type that is already set is kept.
  EXPECT_EQ(parse_json(read_text(app / "bot/metadata.json"))["app_type"], "x_bot");
  // The bot gets the widget name only: its input makes no form state.
  EXPECT_EQ(parse_json(read_text(app / "bot/automata.json"))["blocks"].size(), 1u);
  // v030 needed no migration, so its automata.json must be byte for byte the same.
  EXPECT_EQ(read_text(app / "v030/automata.json"), v030_before);

  auto tree = snapshot_tree(app);
  // A second run finds nothing to convert and must leave the tree exactly as it was, which shows
  // that conversion happens only once.
  auto again = client.Post("/api/app/migrate", R"({"app_id": "old"})", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(parse_json(again->body)["message"], "App data no need migrate");
  EXPECT_EQ(snapshot_tree(app), tree);

  // One version whose tasks are a map fails alone; the other converts.
  put(first_.project() / "app/mixed/good/automata.json", "{}");
  put(first_.project() / "app/mixed/bad/automata.json", R"({"blocks": {"s": {"blocks": {}}}})");
  auto mixed = client.Post("/api/app/migrate", R"({"app_id": "mixed"})", "application/json");
  ASSERT_TRUE(mixed);
  Json partial = parse_json(mixed->body);
  // success is false as soon as any version fails, even though the other version was converted.
  EXPECT_EQ(partial["success"], false);
  EXPECT_EQ(partial["message"], "App data migration partially completed (1/2 versions)");
  EXPECT_EQ(partial["data"]["versions"]["bad"]["error"].get<std::string>().rfind(
                "Comfy workflow location migration failed: ", 0),
            0u)
      << partial;
  // A failed version gets no metadata.json, unlike the versions that convert.
  EXPECT_FALSE(fs::exists(first_.project() / "app/mixed/bad/metadata.json"));

  struct Refusal {
    std::string target;
    int status;
    std::string detail;
  };
  // Metadata that is not valid JSON makes the check answer 400 instead of skipping the version.
  put(first_.project() / "app/broken/v/metadata.json", "{oops");
  // Ids and version names containing .. are answered as not found, with the name quoted back
  // unchanged.
  const std::vector<Refusal> refusals = {
      {"?app_id=nope", 404, "App flow not found: nope"},
      {"?app_id=..", 404, "App flow not found: .."},
      {"?app_id=old&version_name=nope", 404, "Version not found: nope"},
      {"?app_id=old&version_name=../old", 404, "Version not found: ../old"},
  };
  for (const auto& r : refusals) {
    auto res = client.Get("/api/app/check_migrate" + r.target);
    ASSERT_TRUE(res) << r.target;
    EXPECT_EQ(res->status, r.status) << r.target;
    EXPECT_EQ(parse_json(res->body)["detail"], r.detail) << r.target;
  }
  auto broken = client.Get("/api/app/check_migrate?app_id=broken");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);
  EXPECT_EQ(
      parse_json(broken->body)["detail"].get<std::string>().rfind("Invalid JSON format in ", 0), 0u)
      << broken->body;
  // A check without app_id, and a migrate body without it, are both refused with 422.
  auto missing = client.Get("/api/app/check_migrate");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 422);
  auto no_id = client.Post("/api/app/migrate", R"({})", "application/json");
  ASSERT_TRUE(no_id);
  EXPECT_EQ(no_id->status, 422);
}

}  // namespace
}  // namespace wendral::testing
