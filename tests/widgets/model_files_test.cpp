// Model files: the chunked SHA-256, the remote size, the locked download with its progress
// cadence, cancel marker, failures and Civitai key, and the per-run cache of loaded models.
#include "widgets/imagen_widgets/model_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../servers/temp_cwd.h"
#include "fakes/loopback_server.h"
#include "infra/config_env.h"
#include "infra/files.h"
#include "infra/hash.h"

namespace wendral {
namespace {

using ::testing::ElementsAre;
using testing::LoopbackServer;
using testing::RawRequest;
using testing::RawResponse;

class ModelFilesTest : public testing::TempCwdTest {
 protected:
  void SetUp() override {
    TempCwdTest::SetUp();
    // Proxy settings are cleared so downloads reach the loopback server directly.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
      config_.set(name, std::nullopt);
  }
  ScopedConfigValues config_;
};

// Bytes 0, 1, 2, ... 255, 0, 1, ... of the given length.
std::string pattern(size_t length) {
  std::string out(length, '\0');
  // The bytes repeat every 256, so any misplaced chunk changes the content and its hash.
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>(i & 0xff);
  return out;
}

// The progress values a download reported, and its other events as "type status".
struct EventLog {
  std::vector<long long> progress;
  std::vector<std::string> others;
  // Downloading events record their progress number; start and end events are kept as their type
  // and status, with "-" when there is no status.
  DownloadCallback function() {
    return [this](const DownloadEvent& e) {
      if (e.event_type == "downloading") {
        progress.push_back(e.outputs["progress"].get<long long>());
      } else {
        others.push_back(e.event_type + " " + e.task_status.value_or("-"));
      }
    };
  }
};

TEST_F(ModelFilesTest, Sha256IsTheSameWhateverTheChunkSize) {
  const std::string content = pattern(100'000);
  write_file_atomic("model.safetensors", content);
  // A one-byte chunk, a chunk size that does not divide 100000, and the default chunk size all
  // give the hash of the whole content.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, kSha256ChunkSize})
    EXPECT_EQ(compute_sha256("model.safetensors", chunk), sha256_hex(content)) << chunk;
  write_file_atomic("empty.bin", "");
  // An empty file hashes to the well-known SHA-256 of empty input.
  EXPECT_EQ(compute_sha256("empty.bin"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_THROW(compute_sha256("missing.bin"), std::runtime_error);
}

TEST_F(ModelFilesTest, TheRemoteSizeComesFromAHeadRequest) {
  LoopbackServer server([](const RawRequest& r) {
    // Any path other than /gone answers with a 1234-byte body.
    if (r.target == "/gone") return RawResponse{.status = 404, .body = "no"};
    return RawResponse{.body = std::string(1234, 'x')};
  });
  // The size is read from a HEAD request, so the body itself is not downloaded.
  EXPECT_EQ(get_file_size(server.url("/model")), 1234);
  EXPECT_EQ(server.requests().back().method, "HEAD");
  // Both a 404 and a refused connection give no size rather than an exception.
  EXPECT_EQ(get_file_size(server.url("/gone")), std::nullopt);
  EXPECT_EQ(get_file_size("http://127.0.0.1:1/none"), std::nullopt);
}

TEST_F(ModelFilesTest, ProgressIsReportedAtTheCadenceOfTheModelSize) {
  struct Case {
    const char* what;
    size_t body;
    std::optional<std::int64_t> model_size;
    size_t chunk;
    std::vector<long long> progress;
  };
  std::vector<long long> every_tenth;
  // Reports come at chunks 0, 10, ... 990. Chunk n carries (n+1)*100 bytes of 100000, so the
  // percentages run from 0 to 99.
  for (int n = 0; n < 1000; n += 10) every_tenth.push_back((n + 1) / 10);
  const std::vector<Case> cases = {
      // Fewer than 100 chunks: a report after every chunk, the last one shorter.
      {"small model", 450, 450, 100, {22, 44, 66, 88, 111}},
      // 1000 chunks: every tenth chunk.
      {"large model", 100'000, 100'000, 100, every_tenth},
      {"no model size", 450, std::nullopt, 100, {}},
  };
  for (const Case& c : cases) {
    const std::string content = pattern(c.body);
    LoopbackServer server([&](const RawRequest&) { return RawResponse{.body = content}; });
    EventLog log;
    auto result =
        safe_download(server.url("/m"), "models/ckpt/m.bin", c.model_size, log.function(), c.chunk);
    ASSERT_EQ(result, fs::path("models/ckpt/m.bin")) << c.what;
    EXPECT_EQ(read_file(*result), content) << c.what;
    EXPECT_EQ(log.progress, c.progress) << c.what;
    EXPECT_THAT(log.others, ElementsAre("download_start start", "download_end succeeded"));
    // The lock and part files are gone after a successful download.
    EXPECT_FALSE(fs::exists("models/ckpt/m.bin.lock")) << c.what;
    EXPECT_FALSE(fs::exists("models/ckpt/m.bin.part")) << c.what;
  }
}

TEST_F(ModelFilesTest, ACancelMarkerStopsTheDownloadAfterTheCurrentChunk) {
  const std::string content = pattern(1000);
  LoopbackServer server([&](const RawRequest&) { return RawResponse{.body = content}; });
  write_file_atomic("m.bin", "old model");
  int reports = 0;
  auto result = safe_download(
      server.url("/m"), "m.bin", 1000,
      [&](const DownloadEvent& e) {
        // The cancel marker appears during the third report, so the download stops after that
        // chunk.
        if (e.event_type == "downloading" && ++reports == 3) write_file_atomic("m.bin.cancel", "");
      },
      100);
  // The final path is still returned, but it keeps the old content.
  EXPECT_EQ(result, fs::path("m.bin"));
  EXPECT_EQ(reports, 3);
  // The marker is consumed, so it does not cancel the next download.
  EXPECT_FALSE(fs::exists("m.bin.cancel"));
  // The three chunks written stay aside; the final name never holds a partial file.
  EXPECT_EQ(read_file("m.bin.part"), content.substr(0, 300));
  EXPECT_EQ(read_file("m.bin"), "old model");
}

TEST_F(ModelFilesTest, AFailedDownloadGivesNothingAndLeavesNothingBehind) {
  LoopbackServer server([](const RawRequest& r) {
    // A 200 status whose connection drops mid-body counts as a failed download, just like a 404.
    if (r.target == "/cut") return RawResponse{.body = "partial", .hang_up = true};
    return RawResponse{.status = 404, .body = "not here"};
  });
  for (const char* path : {"/missing", "/cut"}) {
    EventLog log;
    EXPECT_EQ(safe_download(server.url(path), "dl/m.bin", 100, log.function()), std::nullopt)
        << path;
    EXPECT_THAT(log.others, ElementsAre("download_start start", "download_end failed"));
    // After a failure none of the final, part or lock files is left behind.
    EXPECT_FALSE(fs::exists("dl/m.bin")) << path;
    EXPECT_FALSE(fs::exists("dl/m.bin.part")) << path;
    EXPECT_FALSE(fs::exists("dl/m.bin.lock")) << path;
  }
}

TEST_F(ModelFilesTest, DownloadsOfOnePathWaitForEachOther) {
  std::atomic<int> active{0}, most{0};
  LoopbackServer server([&](const RawRequest&) {
    // Counts requests in flight; a peak of one means the two downloads never overlapped.
    most = std::max(most.load(), ++active);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    --active;
    return RawResponse{.body = "model bytes"};
  });
  auto first = std::async(std::launch::async,
                          [&] { return safe_download(server.url("/a"), "same.bin", 11); });
  auto second = std::async(std::launch::async,
                           [&] { return safe_download(server.url("/b"), "same.bin", 11); });
  EXPECT_EQ(first.get(), fs::path("same.bin"));
  EXPECT_EQ(second.get(), fs::path("same.bin"));
  // Both downloads still fetch, so the second waits for the lock rather than reusing the first's
  // file.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(read_file("same.bin"), "model bytes");
  EXPECT_FALSE(fs::exists("same.bin.lock"));
}

TEST_F(ModelFilesTest, TheCivitaiKeyGoesOnlyToCivitaiOverHttps) {
  config_.set("CIVITAI_API_KEY", "civ-key");
  struct Case {
    const char* url;
    bool authorised;
  };
  for (const Case& c : std::vector<Case>{{"https://civitai.com/api/download/models/1", true},
                                         {"https://www.CivitAI.com:443/m", true},
                                         {"http://civitai.com/m", false},
                                         {"https://civitai.com.evil.example/m", false},
                                         {"https://evil.example/civitai.com", false},
                                         {"https://notcivitai.com/m", false}}) {
    EXPECT_EQ(civitai_authorization(c.url),
              c.authorised ? std::optional<std::string>("Bearer civ-key") : std::nullopt)
        << c.url;
  }
  config_.set("CIVITAI_API_KEY", std::nullopt);
  // Without the setting there is nothing to send, even to Civitai.
  EXPECT_EQ(civitai_authorization("https://civitai.com/m"), std::nullopt);
}

TEST_F(ModelFilesTest, ALoadedModelIsCachedPerRunAndType) {
  Environ environ;
  std::vector<Json> loads;
  ModelLoadFn load = [&](const Json& arguments) {
    loads.push_back(arguments);
    // The loader records its arguments and returns a fresh object, so pointer equality shows a
    // cache hit.
    return std::make_shared<std::string>("weights of " + dumps(arguments));
  };
  LoadedModel first = load_ckpt_from_environ_or_disk("a.ckpt", environ, load, {"fp16"});
  LoadedModel again = load_ckpt_from_environ_or_disk("a.ckpt", environ, load, {"fp16"});
  EXPECT_EQ(first, again);
  ASSERT_EQ(loads.size(), 1u);
  // The loader receives the model id followed by the extra arguments.
  EXPECT_EQ(loads[0], (Json{"a.ckpt", "fp16"}));

  // Another type has its own cache; an id that is no path is not passed to the loader.
  load_ckpt_from_environ_or_disk("a.ckpt", environ, load, Json::array(), "lora", false);
  EXPECT_EQ(loads.back(), Json::array());
  EXPECT_TRUE(environ.contains("LORA_CACHE"));
  EXPECT_EQ(loads.size(), 2u);
  // The cache lives in the environ's non-persistent values.
  EXPECT_FALSE(environ.persistent_values().contains("CKPT_CACHE"));

  // A load that fails caches nothing.
  int attempts = 0;
  ModelLoadFn failing = [&](const Json&) -> LoadedModel {
    // Fails only the first attempt, so the second call reaching the loader proves the failure was
    // not cached.
    if (++attempts == 1) throw std::runtime_error("disk error");
    return std::make_shared<int>(1);
  };
  EXPECT_THROW(load_ckpt_from_environ_or_disk("b.ckpt", environ, failing), std::runtime_error);
  EXPECT_NE(load_ckpt_from_environ_or_disk("b.ckpt", environ, failing), nullptr);
  EXPECT_EQ(attempts, 2);
}

}  // namespace
}  // namespace wendral
