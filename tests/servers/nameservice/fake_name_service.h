// A fake name service on one thread of its own, with plain POSIX sockets:
// one UDP socket and one TCP listener on ports of its own choosing (or the
// test's), and a second UDP socket for answers "from another port".
//
// Each request frame it reads (TCP: cut from the stream; UDP: one datagram)
// is recorded and handed to the test's handler, whose Reply says what to
// send back: any bytes (answers with any code, foreign ids, redirects, two
// frames in one write), split over two writes, held until Release(), sent
// from the other port, and whether to close the connection afterwards. With
// no handler, nothing is answered. It can also close every connection as
// soon as it is accepted.
//
// Its frame and message helpers are its own; only the schema is shared with
// the client. Every public call may come from any thread. The handler runs on
// the fake's thread.
#ifndef VEXO_TESTS_SERVERS_NAMESERVICE_FAKE_NAME_SERVICE_H_
#define VEXO_TESTS_SERVERS_NAMESERVICE_FAKE_NAME_SERVICE_H_

#include <google/protobuf/message_lite.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ns_fake {

struct Request {
  bool tcp = false;
  uint16_t command = 0;
  std::string request_id;  // "" when the body did not parse
  std::string body;
  std::string peer_ip;
  uint16_t peer_port = 0;
};

struct Output {
  std::string bytes;
  int split_at = 0;              // TCP: two writes, split_at bytes first
  bool hold = false;             // waits for Release()
  bool from_other_port = false;  // UDP: sent from the second socket
};

struct Reply {
  std::vector<Output> outputs;
  bool close = false;  // TCP: close the connection after the outputs
};

using Handler = std::function<Reply(const Request&)>;

class FakeNameService {
 public:
  // Binds on `ip` (IPv4 or IPv6 text); a port of 0 lets the system choose.
  explicit FakeNameService(const std::string& ip = "127.0.0.1", uint16_t udp_port = 0,
                           uint16_t tcp_port = 0);
  ~FakeNameService();
  FakeNameService(const FakeNameService&) = delete;
  FakeNameService& operator=(const FakeNameService&) = delete;

  bool ok() const { return ok_; }
  const std::string& ip() const { return ip_; }
  uint16_t udp_port() const { return udp_port_; }
  uint16_t tcp_port() const { return tcp_port_; }
  uint16_t other_port() const { return other_port_; }

  void SetHandler(Handler handler);
  void SetCloseOnAccept(bool close);

  std::vector<Request> Requests();
  // Waits (real time) until at least `count` requests were read.
  bool WaitForRequests(size_t count, int timeout_ms = 10000);
  // Connections the client closed (end of stream seen), accepted connections.
  int PeerCloses();
  int Accepted();
  bool WaitForPeerCloses(int count, int timeout_ms = 10000);
  // Sends every held output, in order.
  void Release();

 private:
  struct Connection {
    int fd = -1;
    std::string buffer;
  };
  struct Pending {
    Output out;
    int tcp_fd = -1;
    std::string peer;  // sockaddr bytes (UDP)
    bool close = false;
  };
  void Run();
  void OnDatagram(int fd);
  void OnStream(Connection& c);
  void Handle(const Request& request, int tcp_fd, const void* peer, unsigned peer_len);
  void Send(const Output& out, int tcp_fd, const void* peer, unsigned peer_len);
  void Wake();

  std::string ip_;
  bool ok_ = false;
  int family_ = 0;
  int udp_fd_ = -1, other_fd_ = -1, listen_fd_ = -1, wake_fd_ = -1;
  uint16_t udp_port_ = 0, tcp_port_ = 0, other_port_ = 0;
  std::thread thread_;
  bool stop_ = false;  // under mutex_

  std::mutex mutex_;
  std::condition_variable changed_;
  Handler handler_;
  bool close_on_accept_ = false;
  bool release_ = false;
  std::vector<Request> requests_;
  int peer_closes_ = 0;
  int accepted_ = 0;
  std::vector<Connection> connections_;  // fake thread only
  std::vector<Pending> held_;            // fake thread only
};

// The fake's own frame and message writers.
std::string Frame(uint16_t command, const std::string& body);
// An answer envelope {code, message, data} in a frame; `message` and `data`
// are left out when null.
std::string Answer(uint16_t command, int32_t code, const char* message,
                   const google::protobuf::MessageLite* data);
// NTP answers (command 13) and redirects (command 3) for the transport tests.
std::string NtpAnswer(const std::string& request_id, const std::vector<std::string>& addrs,
                      int32_t code = 0, const char* message = nullptr);
struct Server {
  bool tcp;
  std::string ip;
  uint16_t port;
};
std::string RedirectAnswer(const std::string& request_id, const std::vector<Server>& servers,
                           int32_t code = 0);

// Answers of the other kinds, for the DNS module's tests. Ips are IPv4 or
// IPv6 by their text; lifetimes are in seconds.
std::string ResolveAnswer(const std::string& request_id, const std::vector<std::string>& ips,
                          int32_t ttl_s, int32_t code = 0);
struct Entrance {
  std::string domain;
  std::vector<std::string> ips;
  uint32_t port = 0;
};
// Command 2: an HTTP and an HTTPS service entrance and the name-service
// servers.
std::string EntrancesAnswer(const std::string& request_id, const Entrance& http,
                            const Entrance& https, const std::vector<Server>& servers,
                            int32_t strategy, int32_t ttl_s, uint64_t server_time,
                            int32_t code = 0);
std::string DetectConfigAnswer(const std::string& request_id, const std::string& url,
                               int32_t code = 0);
// One group of QUIC nodes.
std::string DispatchAnswer(const std::string& request_id, const std::string& rand,
                           const std::string& group, const std::vector<std::string>& quic_nodes,
                           int32_t code = 0);
std::string ServerAddrsAnswer(const std::string& request_id, const std::vector<Server>& servers,
                              int32_t code = 0);

// A reply of one output.
inline Reply Send(std::string bytes) { return Reply{{Output{std::move(bytes)}}, false}; }

}  // namespace ns_fake

#endif  // VEXO_TESTS_SERVERS_NAMESERVICE_FAKE_NAME_SERVICE_H_
