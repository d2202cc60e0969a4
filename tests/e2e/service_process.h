// Starts the real build/wendral in a data directory of the test's choosing, waits until it
// answers, and stops it. Header-only so every end-to-end test file can use it.
//
//   TempDir dir;
//   ServiceProcess service({.data_dir = dir.path() / "data"});
//   ASSERT_TRUE(service.start()) << service.output();
//   auto client = service.client();
//   auto res = client.Get("/about");
//
// The child gets the test's environment plus `env` (std::nullopt unsets a variable), with
// WENDRAL_DATA_DIR set to `data_dir` when given, and the arguments `--port <free port>
// --disable_auto_launch` unless the test passes its own. Its standard output and error go to
// `output_file()`. The destructor stops the process (SIGTERM, then SIGKILL).
#pragma once

#include "support/test_paths.h"
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace wendral::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("wendral-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
    path_ = fs::canonical(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A port that was free a moment ago (the kernel's choice for port 0).
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

inline fs::path wendral_binary() {
  return wendral::test::binary_dir() / "wendral";
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Every file and folder under `root` with its size and content (links by their target), in
// path order: two equal snapshots mean nothing on disk changed.
inline std::map<std::string, std::string> snapshot_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "link -> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      std::string content = read_text(it->path());
      out[rel] = std::to_string(content.size()) + ":" + content;
    }
  }
  return out;
}

struct ServiceConfig {
  std::optional<fs::path> data_dir;                       // WENDRAL_DATA_DIR
  std::map<std::string, std::optional<std::string>> env;  // extra variables; nullopt unsets
  std::optional<std::vector<std::string>> args;           // replaces the default arguments
  int port = 0;                                           // 0: a free port
};

class ServiceProcess {
 public:
  explicit ServiceProcess(ServiceConfig config = {}) : config_(std::move(config)) {
    port_ = config_.port ? config_.port : free_port();
    output_ = fs::temp_directory_path() /
              ("wendral-e2e-out-" + std::to_string(::getpid()) + "-" + std::to_string(port_) + "-" +
               std::to_string(std::random_device{}()) + ".log");
  }
  ~ServiceProcess() {
    stop();
    std::error_code ec;
    fs::remove(output_, ec);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Spawns the binary and waits up to `timeout` until GET /about answers. False when the process
  // exited first or never answered (see output()).
  bool start(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    spawn();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!running()) return false;
      httplib::Client probe("127.0.0.1", port_);
      probe.set_connection_timeout(std::chrono::milliseconds(200));
      if (auto res = probe.Get("/about"); res && res->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Spawns the binary without waiting for it to answer (for starts that are meant to fail).
  void spawn() {
    std::vector<std::string> args{wendral_binary().string()};
    if (config_.args) {
      args.insert(args.end(), config_.args->begin(), config_.args->end());
    } else {
      args.insert(args.end(), {"--port", std::to_string(port_), "--disable_auto_launch"});
    }
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env.erase("WENDRAL_DATA_DIR");
    if (config_.data_dir) env["WENDRAL_DATA_DIR"] = config_.data_dir->string();
    for (const auto& [key, value] : config_.env) {
      if (value) {
        env[key] = *value;
      } else {
        env.erase(key);
      }
    }
    std::vector<std::string> env_text;
    for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    exit_code_.reset();
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == 0) return true;
    record_exit(status);
    return false;
  }

  // Waits for the process to end by itself; its exit code, or empty on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_code_;
  }

  void stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(5));
    }
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(std::chrono::seconds(5));
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::optional<int> exit_code() const { return exit_code_; }
  const fs::path& output_file() const { return output_; }
  std::string output() const { return read_text(output_); }

 private:
  void record_exit(int status) {
    if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exit_code_ = 128 + WTERMSIG(status);
    pid_ = -1;
  }

  ServiceConfig config_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  fs::path output_;
};

}  // namespace wendral::testing
