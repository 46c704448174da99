// nginx on a loopback port for tests and benches, in a folder of its own
// (configuration, pid, logs and served files), run in the foreground as a
// child process and ended with the object. Header-only.
//
// The caller adds `location` blocks; one server block serves them with the
// folder's "www" as its root, by default over plain HTTP on 127.0.0.1:<port>.
// Options add loopback addresses (IPv4 or IPv6) for HTTP, an HTTPS port on
// addresses of its own with a certificate and key, and the echo module.
// Every request lands in access.log as
// "<server address>:<port> <host header> "<request line>" <status>".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace http_test {

struct NginxOptions {
  // Plain HTTP on port() at each address ("::1" style for IPv6).
  std::vector<std::string> http_addresses = {"127.0.0.1"};
  // HTTPS on https_port() at each address, with this certificate and key.
  std::vector<std::string> https_addresses;
  std::string cert_file;
  std::string key_file;
  // Loads the echo module (echo, echo_read_request_body, ...).
  bool echo_module = false;
};

class NginxServer {
 public:
  NginxServer() {
    char pattern[] = "/tmp/vexo_nginx_XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir_ = pattern;
    std::filesystem::create_directories(www());
  }
  ~NginxServer() {
    Stop();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  const std::string& dir() const { return dir_; }
  std::string www() const { return dir_ + "/www"; }
  uint16_t port() const { return port_; }
  uint16_t https_port() const { return https_port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The access log's lines so far.
  std::vector<std::string> AccessLog() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ + "/access.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Access-log lines that contain `part`.
  int CountAccess(const std::string& part) const {
    int n = 0;
    for (const std::string& l : AccessLog()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  // Writes the configuration with `locations` inside the server block
  // ("$PORT" in it becomes the port, "$HTTPS_PORT" the HTTPS port) and starts
  // nginx; true once it takes connections on the first HTTP address (within
  // 5 s).
  bool Start(const std::string& locations, const NginxOptions& options = NginxOptions()) {
    if (dir_.empty() || options.http_addresses.empty()) return false;
    port_ = FreePort();
    https_port_ = options.https_addresses.empty() ? 0 : FreePort();
    first_address_ = options.http_addresses.front();
    std::string body = locations;
    for (size_t at; (at = body.find("$HTTPS_PORT")) != std::string::npos;) {
      body.replace(at, 11, std::to_string(https_port_));
    }
    for (size_t at; (at = body.find("$PORT")) != std::string::npos;) {
      body.replace(at, 5, std::to_string(port_));
    }
    std::ostringstream listen;
    for (const std::string& a : options.http_addresses) {
      listen << "    listen " << Bracketed(a) << ":" << port_ << ";\n";
    }
    for (const std::string& a : options.https_addresses) {
      listen << "    listen " << Bracketed(a) << ":" << https_port_ << " ssl;\n";
    }
    if (!options.https_addresses.empty()) {
      listen << "    ssl_certificate " << options.cert_file << ";\n"
             << "    ssl_certificate_key " << options.key_file << ";\n";
    }
    std::ofstream conf(dir_ + "/nginx.conf");
    conf << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\n"
         << (options.echo_module ? "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n"
                                 : "")
         << "pid " << dir_ << "/nginx.pid;\n"
         << "error_log " << dir_ << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  log_format vexo '$server_addr:$server_port $host \"$request\" $status';\n"
         << "  access_log " << dir_ << "/access.log vexo;\n"
         << "  client_body_temp_path " << dir_ << "/body;\n"
         << "  proxy_temp_path " << dir_ << "/proxy;\n"
         << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n"
         << "  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
         << "  scgi_temp_path " << dir_ << "/scgi;\n"
         << "  server {\n"
         << listen.str() << "    root " << www() << ";\n"
         << body << "\n  }\n}\n";
    conf.close();
    pid_ = fork();
    if (pid_ == 0) {
      std::freopen("/dev/null", "w", stdout);
      std::freopen((dir_ + "/stderr.log").c_str(), "w", stderr);
      execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(), "-g",
             "daemon off;", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return false;
    for (int i = 0; i < 500; ++i) {
      if (Accepts()) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      poll(nullptr, 0, 10);
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }

  static std::string Bracketed(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
  }

  bool Accepts() const {
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (first_address_.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port_);
      if (inet_pton(AF_INET6, first_address_.c_str(), &a->sin6_addr) != 1) return false;
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(port_);
      if (inet_pton(AF_INET, first_address_.c_str(), &a->sin_addr) != 1) return false;
      len = sizeof(*a);
    }
    const int fd = socket(storage.ss_family, SOCK_STREAM, 0);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&storage), len) == 0;
    close(fd);
    return ok;
  }

  std::string dir_;
  std::string first_address_ = "127.0.0.1";
  uint16_t port_ = 0;
  uint16_t https_port_ = 0;
  pid_t pid_ = -1;
};

// Runs a shell command; its standard output, or empty on failure.
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  if (pclose(pipe) != 0) out.clear();
  return out;
}

}  // namespace http_test
