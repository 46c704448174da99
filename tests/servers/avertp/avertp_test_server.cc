/*
 * Runs the avertp core behind a loopback socket on a thread of its own, and a lossy UDP relay on
 * another. TestServer::Run polls a wake pipe, the datagram or listening socket and every accepted
 * TCP connection, and hands each datagram or each whole TCP frame to the core's Handle with a peer
 * key. The core answers through SendTo, which turns the key back into an address or a connection.
 * Stop writes to the wake pipe and joins the thread before closing any descriptor; UdpRelay::Run
 * likewise polls, queues datagrams with a due time and sends them once due.
 */
#include "servers/avertp/avertp_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <random>
#include <vector>

namespace avertp_server {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Reads back the port the kernel chose, so Start(0) reports a real port.
uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// One byte on the pipe makes the thread's poll see the wake descriptor readable, which ends its
// loop.
void WakeUp(int fd) {
  const char b = 1;
  if (fd >= 0) (void)!write(fd, &b, 1);
}

}  // namespace

bool TestServer::Start(uint16_t port) {
  // Stopping first lets Start be called again on a running server.
  Stop();
  const bool udp = transport_ == Transport::kUdp;
  fd_ = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  const int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a = Loopback(port);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      (!udp && listen(fd_, 16) != 0) || pipe(wake_) != 0) {
    CloseFd(&fd_);
    return false;
  }
  port_ = BoundPort(fd_);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void TestServer::Stop() {
  if (thread_.joinable()) {
    WakeUp(wake_[1]);
    thread_.join();
  }
  CloseFd(&fd_);
  CloseFd(&wake_[0]);
  CloseFd(&wake_[1]);
  std::lock_guard<std::mutex> lock(peers_mutex_);
  for (auto& peer : tcp_peers_) close(peer.first);
  tcp_peers_.clear();
}

void TestServer::SendTo(PeerKey peer, const Bytes& packet) {
  if (transport_ == Transport::kUdp) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(static_cast<uint32_t>(peer >> 16));
    a.sin_port = htons(static_cast<uint16_t>(peer));
    sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return;
  }
  // A 24-byte packet goes out as A6 04 00 18 followed by its 24 bytes.
  Bytes frame{0xA6, 4, static_cast<uint8_t>(packet.size() >> 8),
              static_cast<uint8_t>(packet.size())};
  frame.insert(frame.end(), packet.begin(), packet.end());
  std::lock_guard<std::mutex> lock(peers_mutex_);
  const int fd = static_cast<int>(peer);
  // A connection already closed and erased gets nothing; the lock stays held through the send, so
  // ReadTcp cannot close the descriptor mid-write.
  if (tcp_peers_.count(fd) == 0) return;
  size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    // An error or a zero-byte send abandons the rest of the frame.
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

void TestServer::ReadTcp(int fd) {
  uint8_t chunk[4096];
  const ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
  if (got <= 0) {
    // Zero means the peer closed and negative an error; either way the core forgets the peer
    // before the descriptor is closed and can be reused.
    core_.Forget(static_cast<PeerKey>(fd));
    std::lock_guard<std::mutex> lock(peers_mutex_);
    tcp_peers_.erase(fd);
    close(fd);
    return;
  }
  Bytes pending;
  {
    std::lock_guard<std::mutex> lock(peers_mutex_);
    Bytes& held = tcp_peers_[fd];
    held.insert(held.end(), chunk, chunk + got);
    // The held bytes are moved out under the lock and parsed without it, because Handle may call
    // SendTo, which takes the same mutex.
    pending.swap(held);
  }
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  size_t at = 0;
  while (pending.size() - at >= 4) {
    const uint8_t* f = pending.data() + at;
    // A6 04 00 18 means a 4-byte header and a 24-byte payload, 28 bytes in all; with fewer held,
    // the frame waits for the next recv.
    const size_t header = f[1];
    const size_t payload = (static_cast<size_t>(f[2]) << 8) | f[3];
    if (f[0] != 0xA6 || header < 4) {
      at = pending.size();  // not our framing: drop what is held
      break;
    }
    if (pending.size() - at < header + payload) break;
    core_.Handle(static_cast<PeerKey>(fd), ntohl(a.sin_addr.s_addr), ntohs(a.sin_port), f + header,
                 payload);
    at += header + payload;
  }
  std::lock_guard<std::mutex> lock(peers_mutex_);
  auto it = tcp_peers_.find(fd);
  // The unparsed tail goes back into the peer's buffer for the next read.
  if (it != tcp_peers_.end())
    it->second.assign(pending.begin() + static_cast<long>(at), pending.end());
}

void TestServer::Run() {
  const bool udp = transport_ == Transport::kUdp;
  for (;;) {
    // The list is rebuilt on every pass because connections are accepted and closed between
    // passes.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> lock(peers_mutex_);
      for (auto& peer : tcp_peers_) fds.push_back({peer.first, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 1000) < 0) continue;
    // The wake pipe is checked first, so Stop ends the loop even while other descriptors are
    // ready.
    if (fds[0].revents != 0) return;
    if (fds[1].revents & POLLIN) {
      if (udp) {
        uint8_t packet[8192];
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        const ssize_t n =
            recvfrom(fd_, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&a), &len);
        if (n > 0) {
          const uint32_t ip = ntohl(a.sin_addr.s_addr);
          const uint16_t port = ntohs(a.sin_port);
          core_.Handle((static_cast<PeerKey>(ip) << 16) | port, ip, port, packet,
                       static_cast<size_t>(n));
        }
      } else {
        const int fd = accept(fd_, nullptr, nullptr);
        if (fd >= 0) {
          const int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
          std::lock_guard<std::mutex> lock(peers_mutex_);
          // operator[] registers the connection with an empty buffer, which puts it in the next
          // pass's poll list.
          tcp_peers_[fd];
        }
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      // Any event, hang-up and error included, goes to ReadTcp, whose failing recv then removes
      // the peer.
      if (fds[i].revents != 0) ReadTcp(fds[i].fd);
    }
  }
}

void UdpRelay::SetRule(int drop_percent, int delay_ms, uint32_t seed) {
  drop_percent_ = drop_percent;
  delay_ms_ = delay_ms;
  seed_ = seed;
}

bool UdpRelay::Start(uint16_t server_port) {
  Stop();
  client_fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  server_fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any = Loopback(0);
  sockaddr_in server = Loopback(server_port);
  if (client_fd_ < 0 || server_fd_ < 0 ||
      bind(client_fd_, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 ||
      connect(server_fd_, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0 ||
      pipe(wake_) != 0) {
    CloseFd(&client_fd_);
    CloseFd(&server_fd_);
    return false;
  }
  port_ = BoundPort(client_fd_);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void UdpRelay::Stop() {
  if (thread_.joinable()) {
    WakeUp(wake_[1]);
    thread_.join();
  }
  CloseFd(&client_fd_);
  CloseFd(&server_fd_);
  CloseFd(&wake_[0]);
  CloseFd(&wake_[1]);
}

void UdpRelay::Run() {
  using Clock = std::chrono::steady_clock;
  struct Held {
    Clock::time_point due;
    bool to_server;
    Bytes bytes;
  };
  std::deque<Held> held;  // in due order: every datagram waits the same time
  // Drops come in blocks of 100 client datagrams: drop_percent of each
  // block, at positions the seeded generator picks. The loss rate is exact
  // over every block, the pattern random.
  std::mt19937 random(seed_);
  std::vector<bool> block;
  size_t in_block = 0;
  // Refills a block of 100 once it is used up: drop_percent_ is read only at a refill, so a change
  // applies from the next block; with 30, exactly 30 of each 100 are marked at shuffled positions,
  // and a value over 100 marks all. seed_ is read once when Run starts, so a new seed takes effect
  // at the next Start.
  auto next_dropped = [&] {
    if (in_block == block.size()) {
      block.assign(100, false);
      for (int i = 0; i < drop_percent_.load() && i < 100; ++i)
        block[static_cast<size_t>(i)] = true;
      std::shuffle(block.begin(), block.end(), random);
      in_block = 0;
    }
    return static_cast<bool>(block[in_block++]);
  };
  sockaddr_in client{};
  bool have_client = false;
  for (;;) {
    int timeout = 1000;
    if (!held.empty()) {
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - Clock::now())
              .count();
      // The extra millisecond covers truncation: 2.7 ms left becomes 2, then 3, so poll does not
      // wake just before the front is due.
      timeout = wait < 0 ? 0 : static_cast<int>(wait) + 1;
    }
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {client_fd_, POLLIN, 0}, {server_fd_, POLLIN, 0}};
    if (poll(fds, 3, timeout) < 0) continue;
    if (fds[0].revents != 0) return;
    // Every datagram read in this pass gets the same due time from the current delay, so a changed
    // delay applies only to datagrams read afterwards.
    const auto due = Clock::now() + std::chrono::milliseconds(delay_ms_.load());
    uint8_t packet[8192];
    if (fds[1].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n =
          recvfrom(client_fd_, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        // Replies go to whichever client sent last.
        client = from;
        have_client = true;
        if (next_dropped()) {
          ++dropped_;
        } else {
          held.push_back({due, true, Bytes(packet, packet + n)});
        }
      }
    }
    if (fds[2].revents & POLLIN) {
      const ssize_t n = recv(server_fd_, packet, sizeof(packet), 0);
      if (n > 0) held.push_back({due, false, Bytes(packet, packet + n)});
    }
    const auto now = Clock::now();
    while (!held.empty() && held.front().due <= now) {
      Held& h = held.front();
      if (h.to_server) {
        send(server_fd_, h.bytes.data(), h.bytes.size(), 0);
        // Counts only datagrams sent to the server; dropped ones are counted in dropped_ instead.
        ++forwarded_;
      } else if (have_client) {
        sendto(client_fd_, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<sockaddr*>(&client),
               sizeof(client));
      }
      held.pop_front();
    }
  }
}

}  // namespace avertp_server
