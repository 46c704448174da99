// Runs a private, headless PulseAudio daemon (package pulseaudio) for the
// audio backend's tests and benchmarks, and drives it with pactl (package
// pulseaudio-utils). The daemon lives in a fresh runtime folder, listens on
// its own socket there, starts with the null sinks "a" ("SinkA") and "b"
// ("SinkB") and the null source "mic", and is stopped by its pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pulse_test {

class PulseDaemonProcess {
 public:
  static constexpr const char* kDaemon = "/usr/bin/pulseaudio";
  static constexpr const char* kPactl = "/usr/bin/pactl";

  PulseDaemonProcess() = default;
  ~PulseDaemonProcess() { Stop(); }
  PulseDaemonProcess(const PulseDaemonProcess&) = delete;
  PulseDaemonProcess& operator=(const PulseDaemonProcess&) = delete;

  static bool Installed() { return access(kDaemon, X_OK) == 0 && access(kPactl, X_OK) == 0; }

  // Starts the daemon and waits (at most 10 s) until `pactl info` answers.
  // False when it cannot be spawned or does not come up.
  bool Start() {
    char dir_template[] = "/tmp/vexo-pulse.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return false;
    dir_ = dir_template;
    server_ = "unix:" + dir_ + "/pa.sock";
    const std::vector<std::string> args = {
        kDaemon,
        "-n",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--use-pid-file=no",
        "--disable-shm=yes",
        "--log-target=stderr",
        "--log-level=error",
        "-L",
        "module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/pa.sock",
        "-L",
        "module-null-sink sink_name=a sink_properties=device.description=SinkA",
        "-L",
        "module-null-sink sink_name=b sink_properties=device.description=SinkB",
        "-L",
        "module-null-source source_name=mic",
    };
    std::vector<std::string> env = Environment({"XDG_RUNTIME_DIR=" + dir_, "HOME=" + dir_});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string log = dir_ + "/daemon.log";
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rv = Spawn(args, env, &actions, &pid_);
    posix_spawn_file_actions_destroy(&actions);
    if (rv != 0) {
      pid_ = -1;
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Pactl({"info"}) == 0) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
      dir_.clear();
    }
  }

  // The client's server string ("unix:/tmp/.../pa.sock").
  const std::string& server() const { return server_; }

  // Runs pactl with `args` against this daemon, at most 10 s. Returns its
  // exit status (-1 when it could not run or was stopped); its standard
  // output goes to `out` when given.
  int Pactl(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {kPactl};
    argv.insert(argv.end(), args.begin(), args.end());
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int rv = Spawn(argv, Environment({"PULSE_SERVER=" + server_}), &actions, &child);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (rv != 0) {
      close(pipe_fds[0]);
      return -1;
    }
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool timed_out = false;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      pollfd pfd{pipe_fds[0], POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(pipe_fds[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    if (timed_out) kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    if (out != nullptr) *out = text;
    if (timed_out || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  static std::vector<std::string> Environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string item = *entry;
      bool replaced = false;
      for (const std::string& add : extra) {
        if (item.compare(0, add.find('=') + 1, add, 0, add.find('=') + 1) == 0) replaced = true;
      }
      if (!replaced) env.push_back(item);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  static int Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const posix_spawn_file_actions_t* actions, pid_t* pid) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& item : env) envp.push_back(const_cast<char*>(item.c_str()));
    envp.push_back(nullptr);
    return posix_spawn(pid, args[0].c_str(), actions, nullptr, argv.data(), envp.data());
  }

  pid_t pid_ = -1;
  std::string dir_;
  std::string server_;
};

}  // namespace pulse_test
