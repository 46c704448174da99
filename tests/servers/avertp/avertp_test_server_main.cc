// avertp_test_server: the local avertp media server on the command line.
//   avertp_test_server [--tcp] [--port N] [--version V] [--info 42|43]
// Serves 127.0.0.1 until interrupted; prints the port it listens on.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "servers/avertp/avertp_test_server.h"

namespace {
// Written by the signal handler and read by the main loop; volatile sig_atomic_t makes that write
// well defined.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  bool tcp = false;
  int port = 8123;
  avertp_server::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--tcp") {
      tcp = true;
    } else if (arg == "--port" && has_value) {
      // atoi gives 0 for a non-number, which Start takes as any free port.
      port = std::atoi(argv[++i]);
    } else if (arg == "--version" && has_value) {
      options.version = static_cast<uint8_t>(std::atoi(argv[++i]));
    } else if (arg == "--info" && has_value) {
      options.session_info = std::atoi(argv[++i]);
    } else {
      // Reached for an unknown flag, or for a value flag given as the last argument.
      std::fprintf(stderr, "usage: %s [--tcp] [--port N] [--version V] [--info 42|43]\n", argv[0]);
      return 2;
    }
  }
  avertp_server::TestServer server(tcp ? avertp_server::TestServer::Transport::kTcp
                                       : avertp_server::TestServer::Transport::kUdp);
  // Options go in before Start, so the serving thread has them from its first packet.
  server.core().SetOptions(options);
  if (!server.Start(static_cast<uint16_t>(port))) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("avertp test server on 127.0.0.1:%u (%s)\n", server.port(), tcp ? "tcp" : "udp");
  // Flushing makes the port line readable at once when stdout is a pipe.
  std::fflush(stdout);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_stop) pause();
  // Reached once SIGINT or SIGTERM has set g_stop and woken pause.
  server.Stop();
  return 0;
}
