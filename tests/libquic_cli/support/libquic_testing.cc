#include "libquic_cli/support/libquic_testing.h"

#include <event2/event.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "libquic_cli/quic_context_impl.h"

namespace {

struct Settle {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

// Passes through the worker's queue of ready events a few times over, so
// that events which ready events made ready (a due timer that fires and
// re-arms, a close that reports streams) are behind it.
constexpr int kHops = 3;

struct Hop {
  std::shared_ptr<Settle> settle;
  event_base* base;
  int left;
};

// Hops not yet finished. A worker whose loop ends first never runs its hop;
// kept here, that one is not counted as a leak.
std::mutex g_hops_mutex;
auto* g_hops = new std::map<Hop*, std::unique_ptr<Hop>>;

void OnHop(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
  auto* hop = static_cast<Hop*>(arg);
  if (--hop->left > 0 && event_base_once(hop->base, -1, EV_TIMEOUT, &OnHop, hop, nullptr) == 0) {
    return;
  }
  const std::shared_ptr<Settle> settle = hop->settle;
  {
    std::lock_guard<std::mutex> lock(g_hops_mutex);
    g_hops->erase(hop);
  }
  {
    std::lock_guard<std::mutex> lock(settle->mutex);
    settle->done = true;
  }
  settle->cv.notify_all();
}

}  // namespace

extern "C" int32_t quic_ctx_set_verify_peer_for_testing(quic_context* ctx, int32_t verify) {
  if (ctx == nullptr) return -1;
  ctx->client->set_verify_peer(verify != 0);
  return 0;
}

namespace quic_test {

ScopedQuicManualClock::ScopedQuicManualClock() : previous_(&quic::DefaultQuicClock()) {
  clock_.SetMicros(int64_t{1000} * 1000000);  // an arbitrary start: 1000 s
  quic::SetDefaultQuicClock(&clock_);
}

ScopedQuicManualClock::~ScopedQuicManualClock() { quic::SetDefaultQuicClock(previous_); }

bool SettleWorker(quic_context* ctx, int timeout_ms) {
  if (ctx == nullptr || ctx->client == nullptr) return false;
  quic::EventLoop& loop = ctx->client->loop();
  if (!loop.running() || loop.stopped()) return false;
  auto settle = std::make_shared<Settle>();
  Hop* hop = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_hops_mutex);
    auto owned = std::make_unique<Hop>(Hop{settle, loop.base(), kHops});
    hop = owned.get();
    (*g_hops)[hop] = std::move(owned);
    // Without a timeout the event is made ready at once, behind those
    // already ready, in order.
    if (event_base_once(loop.base(), -1, EV_TIMEOUT, &OnHop, hop, nullptr) != 0) {
      g_hops->erase(hop);
      return false;
    }
  }
  std::unique_lock<std::mutex> lock(settle->mutex);
  return settle->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return settle->done; });
}

}  // namespace quic_test
