/*
 * Puts the hub core on two transports. AccessHubTcp runs a poll loop on its own thread over a
 * loopback listening socket, an eventfd used to wake it, and at most one client socket. Received
 * bytes are fed to the core as transport stream 0, and the core's output is written back to that
 * client under client_mutex_. AccessHubQuic routes each QUIC stream's data into the core, using
 * the QUIC stream id as the transport stream, and sends the core's output with SendOnStream. On
 * both transports a silent flag drops outgoing bytes while the core still records what arrives.
 */
#include "servers/accesshub/access_hub_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hubtest {

AccessHubTcp::AccessHubTcp(const std::string& secret, const std::string& rand)
    : core_(HeadForm::kMultiTcp, secret, rand) {
  // The transport number is ignored because everything goes to the one client socket; in multi-TCP
  // it is always 0 anyway.
  core_.SetOutput([this](uint32_t, const std::string& bytes) { Output(bytes); });
  core_.InstallDefaultHandlers();
}

AccessHubTcp::~AccessHubTcp() { Stop(); }

bool AccessHubTcp::Start(uint16_t port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  // SO_REUSEADDR lets a restarted hub bind again to a port still in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 16) != 0) {
    // On failure the socket stays in listen_fd_ until Stop, or the destructor, closes it.
    return false;
  }
  socklen_t len = sizeof(addr);
  // Reads back the bound port, which the kernel picks when port is 0.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  running_.store(true);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void AccessHubTcp::Stop() {
  // The exchange means only the first Stop after Start wakes and joins the thread; later calls,
  // including the destructor's, go straight to closing.
  if (running_.exchange(false)) {
    uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof(one)) < 0) {
      // The thread also wakes on its poll time-out.
    }
    thread_.join();
  }
  // Runs after the join, so the run thread can no longer be using the client socket.
  DropClient(false);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

bool AccessHubTcp::client_connected() const {
  std::lock_guard<std::mutex> lock(client_mutex_);
  return client_fd_ >= 0;
}

void AccessHubTcp::Output(const std::string& bytes) {
  if (silent_.load()) return;
  // Held for the whole send so DropClient cannot close the socket mid-write. Output is reached
  // from inside core handlers, which is why Run feeds the core without holding this non-recursive
  // mutex.
  std::lock_guard<std::mutex> lock(client_mutex_);
  size_t done = 0;
  while (client_fd_ >= 0 && done < bytes.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE; on any failure
    // the bytes not yet sent are dropped.
    ssize_t n = send(client_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void AccessHubTcp::DropClient(bool reset) {
  std::lock_guard<std::mutex> lock(client_mutex_);
  if (client_fd_ < 0) return;
  if (reset) {
    // Linger on with a zero time-out makes close reset the connection (RST) and discard unsent
    // data.
    linger l{1, 0};
    setsockopt(client_fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  }
  close(client_fd_);
  client_fd_ = -1;
}

void AccessHubTcp::CloseConnection() { DropClient(false); }
void AccessHubTcp::ResetConnection() { DropClient(true); }

void AccessHubTcp::Run() {
  char buffer[65536];
  while (running_.load()) {
    int client;
    {
      std::lock_guard<std::mutex> lock(client_mutex_);
      // A snapshot of the socket; the lock is released before Feed, whose handlers may call
      // Output.
      client = client_fd_;
    }
    pollfd fds[3] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {client, POLLIN, 0}};
    // Without a client only the first two entries are polled; the 50 ms time-out also bounds how
    // long Stop waits if the eventfd write failed.
    poll(fds, client >= 0 ? 3 : 2, 50);
    if (fds[0].revents & POLLIN) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        int one = 1;
        // TCP_NODELAY sends small frames at once instead of holding them back.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        DropClient(false);
        std::lock_guard<std::mutex> lock(client_mutex_);
        client_fd_ = fd;
        client_closed_.store(false);
        accepted_.fetch_add(1);
        // Skips reading this round, because the snapshot may be the socket DropClient has just
        // closed.
        continue;
      }
    }
    if (client >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = recv(client, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0) {
        core_.Feed(0, std::string_view(buffer, static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        std::lock_guard<std::mutex> lock(client_mutex_);
        // Closes only if the socket is still the one that was read, so a connection that another
        // thread meanwhile dropped or replaced is left alone.
        if (client_fd_ == client) {
          close(client_fd_);
          client_fd_ = -1;
          // client_closed_ is set only here, when the peer closed, and not by CloseConnection or
          // ResetConnection.
          client_closed_.store(true);
        }
      }
    }
  }
}

AccessHubQuic::AccessHubQuic(const std::string& secret, const std::string& rand,
                             const std::string& cert_file, const std::string& key_file,
                             uint16_t port)
    : core_(HeadForm::kAccessHub, secret, rand) {
  quic_test::QuicTestServer::Options options;
  options.cert_file = cert_file;
  options.key_file = key_file;
  options.max_streams_bidi = 128;
  // Gives stream credit back as streams close, so tests can open more than 128 streams in total.
  options.extend_streams_on_close = true;
  options.port = port;
  server_ = std::make_unique<quic_test::QuicTestServer>(options);
  // Echo is off so that only the core's replies go back to the client.
  server_->SetEcho(false);
  server_->SetStreamDataHandler([this](int64_t stream_id, const std::string& data) {
    // The access-hub head has no stream id, so the QUIC stream id serves as the core's transport
    // stream.
    core_.Feed(static_cast<uint32_t>(stream_id), data);
  });
  core_.SetOutput([this](uint32_t stream, const std::string& bytes) {
    // The silent flag is checked on each write, so switching it takes effect at once.
    if (!silent_.load()) server_->SendOnStream(stream, bytes);
  });
  core_.InstallDefaultHandlers();
}

AccessHubQuic::~AccessHubQuic() { Stop(); }

bool AccessHubQuic::Start(const std::string& ip) { return server_->Start(ip); }
void AccessHubQuic::Stop() { server_->Stop(); }

void AccessHubQuic::CloseWithApplicationCode(uint64_t code) {
  server_->CloseAll(code, true, "hub closes");
}

void AccessHubQuic::ResetStream(uint32_t stream_id, uint64_t code) {
  server_->ResetStream(stream_id, code);
}

}  // namespace hubtest
