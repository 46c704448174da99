// chronyd as a real NTP server on one loopback address, port 123: a
// configuration in a private folder (local stratum 10, loopback clients
// allowed, no UDP command port; a command socket in the folder for chronyc),
// started with `chronyd -x -d` and killed and reaped at the end. Ready once
// it answered a client request. Needs root (port 123).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace ntp_test {

class ChronyServer {
 public:
  static constexpr const char* kChronyd = "/usr/sbin/chronyd";
  static constexpr const char* kChronyc = "/usr/bin/chronyc";

  static bool Installed() { return access(kChronyd, X_OK) == 0; }

  explicit ChronyServer(const std::string& ip) : ip_(ip) {
    char dir[] = "/tmp/vexo-chrony.XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    {
      std::ofstream conf(dir_ + "/chrony.conf");
      conf << "local stratum 10\n"
           << "allow 127.0.0.0/8\n"
           << "bindaddress " << ip_ << "\n"
           << "port 123\n"
           << "cmdport 0\n"
           << "bindcmdaddress " << dir_ << "/chronyd.sock\n"
           << "pidfile " << dir_ << "/chronyd.pid\n"
           << "driftfile " << dir_ << "/drift\n";
    }
    pid_ = Spawn({kChronyd, "-x", "-d", "-u", "root", "-f", dir_ + "/chrony.conf"});
    ok_ = pid_ > 0 && WaitUntilAnswering();
    base_ = ok_ ? ReceivedPackets() : 0;
  }
  ~ChronyServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  ChronyServer(const ChronyServer&) = delete;
  ChronyServer& operator=(const ChronyServer&) = delete;

  bool ok() const { return ok_; }
  const std::string& ip() const { return ip_; }

  // NTP requests received since the server was ready (chronyc serverstats),
  // or -1 when chronyc cannot tell.
  int Requests() const {
    int n = ReceivedPackets();
    return n < 0 ? -1 : n - base_;
  }

 private:
  static pid_t Spawn(std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  int ReceivedPackets() const {
    const std::string command =
        std::string(kChronyc) + " -h " + dir_ + "/chronyd.sock serverstats 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    int n = -1;
    char line[256];
    while (fgets(line, sizeof(line), p) != nullptr) {
      std::string s(line);
      if (s.rfind("NTP packets received", 0) == 0) n = std::atoi(s.c_str() + s.find(':') + 1);
    }
    pclose(p);
    return n;
  }

  // One client request every 100 ms until a reply comes (at most 10 s).
  bool WaitUntilAnswering() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(123);
    inet_pton(AF_INET, ip_.c_str(), &to.sin_addr);
    unsigned char request[48] = {0x23};
    request[47] = 1;
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      unsigned char answer[128];
      answered = recv(fd, answer, sizeof(answer), 0) >= 48;
    }
    close(fd);
    return answered;
  }

  std::string ip_;
  std::string dir_;
  pid_t pid_ = -1;
  bool ok_ = false;
  int base_ = 0;
};

}  // namespace ntp_test
