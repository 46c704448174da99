// The detection service and its HTTP detector against nginx on this
// process's loopback address (port 80), the detect echo server and a POST
// echo backend.
#include "kernel/modules/net-detect/qc_net_detect.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/strings/vexo_json.h"
#include "kernel/modules/net-detect/detect_service_env.h"
#include "kernel/modules/net-detect/net_detect_http.h"
#include "servers/detect/detect_echo_server.h"

namespace {

using detect_service_test::DetectEnv;
using detect_service_test::DetectNginx;
using detect_service_test::DetectResult;
using detect_service_test::DetectResults;
using detect_service_test::SettleNetAndHc;
using detect_test::DetectEchoServer;
using VEXO::CONNECTION::VexoDetectReportInfo;
using VEXO::CONNECTION::VexoHttpDetectRequest;
using VEXO::CONNECTION::VexoNetDetectRequest;

// Fixture for the detection service tests. One nginx on port 80 is shared by the whole suite, and
// each test gets its own DetectEnv for the resolver and the log capture. Every test either waits
// until the service's callbacks have fired or settles the net and HC tasks before it counts
// results.
class ServiceDetectTest : public ::testing::Test {
 protected:
  // nginx is started only when this process can serve port 80. Otherwise nginx_ stays null and
  // SetUp skips every test in the suite.
  static void SetUpTestSuite() {
    if (!detect_service_test::CanServePort80()) return;
    nginx_ = new DetectNginx();
    // A failed start fails the suite setup here rather than every test separately.
    ASSERT_TRUE(nginx_->Start()) << "nginx did not start";
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    // A null nginx_ here means the suite setup returned early because port 80 could not be served.
    if (nginx_ == nullptr) GTEST_SKIP() << "port 80 needs root";
  }

  // Reporting is off, so no record reaches a report callback unless a test turns it on. The
  // address defaults to nginx's. Tests pass an empty address either to resolve through the DNS
  // module or to make the start fail.
  static VexoHttpDetectRequest Http(const std::string& url, bool body,
                                    const std::string& ip = DetectNginx::address()) {
    VexoHttpDetectRequest r;
    r.url = url;
    r.ip = ip;
    r.body = body;
    r.report = false;
    return r;
  }
  static VexoNetDetectRequest Probe(uint16_t port, std::vector<VEXO::CONNECTION::VexoDetectPayload>
                                                       payloads = {{"ping", 0}}) {
    VexoNetDetectRequest r;
    r.target = "127.0.0.1";
    r.port = port;
    r.report = false;
    r.payloads = std::move(payloads);
    return r;
  }
  // Starts one HTTP detection and waits for its result.
  DetectResult RunHttp(const VexoHttpDetectRequest& request) {
    DetectResults results;
    // A zero sequence means the service refused the start. A nonzero one must match the seq
    // carried by the callback.
    const uint32_t seq = QCNetDetect::GetInstance()->StartHttpDetect(request, results.Callback());
    EXPECT_NE(seq, 0u);
    // Returns null when no result arrives within WaitFor's wait, so every caller asserts on the
    // returned pointer.
    if (!results.WaitFor(1)) return nullptr;
    // Settling before the size check makes sure a second, stray callback for the same detection
    // would already have been counted.
    SettleNetAndHc();
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(results.list()[0]->seq, seq);
    return results.list()[0];
  }

  // This pointer is shared by every test of the suite and is deleted in TearDownTestSuite.
  static DetectNginx* nginx_;
  DetectEnv env_;
};

DetectNginx* ServiceDetectTest::nginx_ = nullptr;

// Address given (resolve off): the request is pinned to that address and
// port 80 whatever host and port the URL names; GET or JSON POST by the
// body flag; a sample only for a 200 answer to a POST.
TEST_F(ServiceDetectTest, HttpDetectWithAnAddressTable) {
  // A code of 0 is success and 1300404 is what a 404 page yields. `samples` is the number of
  // echoed bodies expected.
  struct Case {
    const char* name;
    std::string url;
    bool body;
    int32_t code;
    size_t samples;
  };
  // This host and port are never contacted, because the request is pinned to nginx's address and
  // port 80.
  const std::string foreign = "http://detect-a.vexo.test:1";
  const Case cases[] = {
      {"GET", DetectNginx::Url("/ping"), false, 0, 0},
      {"GET, host and port of the URL not used", foreign + "/ping", false, 0, 0},
      {"POST echoed", DetectNginx::Url("/echo"), true, 0, 1},
      {"GET of a missing page", DetectNginx::Url("/missing"), false, 1300404, 0},
      {"POST to a missing page", DetectNginx::Url("/missing"), true, 1300404, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DetectResult r = RunHttp(Http(c.url, c.body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, c.code);
    // Every case reports nginx's address and port 80, even the foreign URL.
    EXPECT_EQ(r->ip, DetectNginx::address());
    EXPECT_EQ(r->port, 80u);
    // With resolve off no lookup is timed, so both DNS stamps are equal and lie between begin and
    // end.
    EXPECT_EQ(r->dns_begin, r->dns_end);
    EXPECT_LE(r->begin, r->dns_begin);
    EXPECT_LE(r->dns_end, r->end);
    // The cost field is exactly end minus begin, not a separately measured duration.
    EXPECT_EQ(r->cost, r->end - r->begin);
    ASSERT_EQ(r->samples.size(), c.samples);
  }
  // The host header still names the URL's host.
  EXPECT_EQ(nginx_->nginx().CountAccess(" detect-a.vexo.test \"GET /ping "), 1);
}

TEST_F(ServiceDetectTest, PostSendsTheJsonBodyAndItsEchoIsTheSample) {
  // The backend's list of seen requests grows across the suite's tests, so only the entries after
  // this count belong to this test.
  const size_t before = nginx_->backend().seen().size();
  DetectResult r = RunHttp(Http(DetectNginx::Url("/echo"), true));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->code, 0);
  std::vector<http_test::EchoRequest> seen = nginx_->backend().seen();
  ASSERT_EQ(seen.size(), before + 1);
  // Dropping the earlier entries puts this detection's request at index 0.
  seen.erase(seen.begin(), seen.begin() + static_cast<long>(before));
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].content_type, "application/json; charset=utf-8");
  // Five members in this order, compact.
  EXPECT_TRUE(std::regex_match(
      seen[0].body,
      std::regex(R"(\{"appid":0,"biz_type":0,"mode":1,"id_name":"","reqid":"[0-9]+-[0-9]+"\})")))
      << seen[0].body;
  // The sample is the backend's echo of the exact body sent, and its send and receive times fall
  // inside the detection's begin and end.
  ASSERT_EQ(r->samples.size(), 1u);
  EXPECT_EQ(r->samples[0].code, 0);
  EXPECT_EQ(r->samples[0].echo, seen[0].body);
  EXPECT_GE(r->samples[0].send_time, r->begin);
  EXPECT_GE(r->samples[0].recv_time, r->samples[0].send_time);
  EXPECT_LE(r->samples[0].recv_time, r->end);
  // Each body has its own request id.
  ASSERT_TRUE(RunHttp(Http(DetectNginx::Url("/echo"), true)));
  seen = nginx_->backend().seen();
  ASSERT_EQ(seen.size(), before + 2);
  seen.erase(seen.begin(), seen.begin() + static_cast<long>(before));
  // Each request's reqid, parsed from its JSON body, must differ from the other's.
  EXPECT_NE(QCVexoJson(seen[0].body.c_str()).GetMember("reqid").GetStdString(),
            QCVexoJson(seen[1].body.c_str()).GetMember("reqid").GetStdString());
}

TEST_F(ServiceDetectTest, HttpDetectThroughTheDnsModule) {
  // The fake resolver maps the name to nginx's address, so with resolve on, the empty address is
  // filled in by the DNS module.
  env_.http().resolver().Set("detect-b.vexo.test", {{DetectNginx::address(), 2}});
  VexoHttpDetectRequest request = Http("http://detect-b.vexo.test:8080/ping", false, "");
  request.resolve = true;
  // The request asks for port 8080, as the URL does, yet the result below reports port 80.
  request.port = 8080;
  DetectResult r = RunHttp(request);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(r->ip, DetectNginx::address());
  EXPECT_EQ(r->port, 80u);
  // A nonzero dns_begin shows that the lookup was timed. Compare the resolve-off case, where both
  // DNS stamps are simply equal.
  EXPECT_GT(r->dns_begin, 0);
  EXPECT_LE(r->dns_begin, r->dns_end);
  EXPECT_EQ(nginx_->nginx().CountAccess(" detect-b.vexo.test \"GET /ping "), 1);
  // The start log still shows the requested port 8080 next to the resolved address.
  EXPECT_EQ(env_.log().Count("NetDetect", "start http detect\\. url:http://detect-b\\.vexo\\.test:8080/"
                                          "ping, ip:" + DetectNginx::address() + ", port:8080"),
            1);
}

// Detections that end before any request: the result codes and what the
// result carries.
TEST_F(ServiceDetectTest, HttpDetectThatCannotSendTable) {
  // Nothing is registered for this name in the resolver, so with resolve on the lookup fails.
  VexoHttpDetectRequest no_name = Http("http://nowhere.vexo.test/ping", false, "");
  no_name.resolve = true;
  // A URL with a scheme but no host fails even though resolve is on.
  VexoHttpDetectRequest no_host = Http("http://", false, "");
  no_host.resolve = true;
  // With resolve off and an empty address, the address text cannot be converted, so no connection
  // is attempted.
  VexoHttpDetectRequest no_address = Http(DetectNginx::Url("/ping"), false, "");
  struct Case {
    const char* name;
    VexoHttpDetectRequest request;
    int32_t code;
    bool record;  // the detector's times are in the result
    const char* log;
  };
  // Only the failed lookup carries begin and end times. The other two end before the detector
  // records anything.
  const Case cases[] = {
      {"name does not resolve", no_name, 1000404, true,
       "start http detect failed\\. no dns resolve\\. domain:nowhere\\.vexo\\.test"},
      {"no host in the URL", no_host, 1001006, false, nullptr},
      {"address text does not convert", no_address, 1001006, false,
       "start http detect failed\\. getaddrinfo failed\\. originalIp:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DetectResult r = RunHttp(c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->begin > 0, c.record);
    EXPECT_EQ(r->end > 0, c.record);
    EXPECT_TRUE(r->samples.empty());
    EXPECT_TRUE(r->ip.empty());
    // The no-host case writes no log line that this test checks.
    if (c.log != nullptr) {
      EXPECT_EQ(env_.log().Count("NetDetect", c.log), 1);
    }
  }
}

// A refused start returns 0 and never invokes the callback. TCP and UDP refuse an empty target,
// port 0 and a null callback; HTTP refuses an empty URL.
TEST_F(ServiceDetectTest, RefusedStartsReturnZeroAndCallNothing) {
  DetectResults results;
  QCNetDetect* d = QCNetDetect::GetInstance().get();
  // Nothing listens on port 7, but these starts are refused before any connection is made.
  VexoNetDetectRequest no_target = Probe(7);
  no_target.target.clear();
  EXPECT_EQ(d->StartTcpDetect(no_target, results.Callback()), 0u);
  EXPECT_EQ(d->StartTcpDetect(Probe(0), results.Callback()), 0u);
  EXPECT_EQ(d->StartTcpDetect(Probe(7), nullptr), 0u);
  EXPECT_EQ(d->StartUdpDetect(no_target, results.Callback()), 0u);
  EXPECT_EQ(d->StartUdpDetect(Probe(0), results.Callback()), 0u);
  EXPECT_EQ(d->StartUdpDetect(Probe(7), nullptr), 0u);
  EXPECT_EQ(d->StartHttpDetect(Http("", false), results.Callback()), 0u);
  // Settling first means a callback fired late by the service would still be counted below.
  SettleNetAndHc();
  EXPECT_EQ(results.size(), 0u);
  // Two TCP refusals for a bad parameter: the cleared target and port 0. The same split holds for
  // UDP below.
  EXPECT_EQ(env_.log().Count("NetDetect", "start tcp detect failed\\. target or port invalid"), 2);
  EXPECT_EQ(env_.log().Count("NetDetect", "start tcp detect failed\\. callback is null"), 1);
  EXPECT_EQ(env_.log().Count("NetDetect", "start udp detect failed\\. invalid param\\. target:.*"),
            2);
  EXPECT_EQ(env_.log().Count("NetDetect", "start udp detect failed\\. callback is nullptr"), 1);
  EXPECT_EQ(env_.log().Count("NetDetect", "start http detect\\. url is empty"), 1);
  // An HTTP detection needs no callback.
  EXPECT_NE(d->StartHttpDetect(Http(DetectNginx::Url("/ping"), false), nullptr), 0u);
}

// A second start of a running key is answered at once with the kind's
// repeat code and sends nothing; the first runs on and completes.
TEST_F(ServiceDetectTest, RepeatedKeyIsSkippedPerKind) {
  // Counting earlier slow GETs lets the end of the test show that exactly one more reached nginx.
  const int slow_before = nginx_->nginx().CountAccess("\"GET /slow ");
  DetectEchoServer tcp(true);
  DetectEchoServer udp(false);
  ASSERT_TRUE(tcp.ok() && udp.ok());
  // The 300 ms reply delay keeps the first TCP detection running while the second start arrives.
  tcp.DelayReply(300);
  tcp.Start();
  udp.Skip({1});  // the first datagram waits for its 2000 ms reply time-out
  udp.Start();
  QCNetDetect* d = QCNetDetect::GetInstance().get();
  struct Case {
    const char* name;
    std::function<uint32_t(DetectResults&)> start;
    int32_t repeat_code;
  };
  const Case cases[] = {
      {"tcp", [&](DetectResults& r) { return d->StartTcpDetect(Probe(tcp.port()), r.Callback()); },
       1001010},
      {"udp", [&](DetectResults& r) { return d->StartUdpDetect(Probe(udp.port()), r.Callback()); },
       1001009},
      // Resolve off: the URL alone is the key, another address collides.
      {"http",
       [&](DetectResults& r) {
         static int n = 0;
         return d->StartHttpDetect(Http(DetectNginx::Url("/slow"), false,
                                        ++n % 2 == 1 ? DetectNginx::address() : "127.0.0.1"),
                                   r.Callback());
       },
       1001005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DetectResults first;
    DetectResults second;
    // Both starts return a sequence number. The repeat gets a larger one, but its answer comes
    // through the second callback alone.
    const uint32_t n = c.start(first);
    const uint32_t m = c.start(second);
    ASSERT_NE(n, 0u);
    ASSERT_GT(m, n);
    // The repeat is answered before the first detection ends, as the empty first list confirms.
    ASSERT_TRUE(second.WaitFor(1));
    EXPECT_EQ(first.size(), 0u);
    DetectResult skipped = second.list()[0];
    EXPECT_EQ(skipped->seq, m);
    EXPECT_EQ(skipped->code, c.repeat_code);
    EXPECT_TRUE(skipped->ip.empty());
    // A zero begin means the repeat recorded no times, and an empty ip means it sent nothing.
    EXPECT_EQ(skipped->begin, 0);
    // Up to 20 s is allowed because the UDP case waits out its 2000 ms reply time-out and the HTTP
    // case fetches /slow.
    ASSERT_TRUE(first.WaitFor(1, 20000));
    EXPECT_EQ(first.list()[0]->seq, n);
    SettleNetAndHc();
    EXPECT_EQ(second.size(), 1u);
  }
  // One accepted connection, one datagram and one extra slow GET show that no repeat reached a
  // server.
  EXPECT_EQ(tcp.accepted(), 1);
  EXPECT_EQ(udp.seen().size(), 1u);
  EXPECT_EQ(nginx_->nginx().CountAccess("\"GET /slow "), slow_before + 1);
}

// A stopped TCP detection never calls back and its connection is closed:
// the echo server, which serves one connection at a time, then answers the
// next detection of the same key, which is admitted again.
TEST_F(ServiceDetectTest, StoppedTcpDetectionClosesItsSocketAndStaysSilent) {
  DetectEchoServer server(true);
  ASSERT_TRUE(server.ok());
  // The skipped first payload leaves the detection waiting for a reply, so it is still running
  // when it is stopped.
  server.Skip({1});
  server.Start();
  QCNetDetect* d = QCNetDetect::GetInstance().get();
  DetectResults stopped;
  const uint32_t n = d->StartTcpDetect(Probe(server.port()), stopped.Callback());
  // The stop is issued only after the server has received the probe, so a live connection is what
  // gets closed.
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return server.seen().size() == 1; }));
  d->StopTcpDetect(n);
  d->StopUdpDetect(n);  // another kind's table: no effect there
  DetectResults again;
  // The same key is admitted again because the stop removed the first detection from the TCP
  // table.
  const uint32_t m = d->StartTcpDetect(Probe(server.port()), again.Callback());
  ASSERT_TRUE(again.WaitFor(1));
  EXPECT_EQ(again.list()[0]->seq, m);
  EXPECT_EQ(again.list()[0]->code, 0);
  ASSERT_EQ(again.list()[0]->samples.size(), 1u);
  EXPECT_EQ(again.list()[0]->samples[0].echo, "ping");
  SettleNetAndHc();
  EXPECT_EQ(stopped.size(), 0u);
  // Two accepts: the server took the stopped connection first, then the next one after that
  // connection closed.
  EXPECT_EQ(server.accepted(), 2);
}

TEST_F(ServiceDetectTest, StoppedHttpDetectionIgnoresTheLateAnswer) {
  const int slow_before = nginx_->nginx().CountAccess("\"GET /slow ");
  QCNetDetect* d = QCNetDetect::GetInstance().get();
  DetectResults results;
  const uint32_t n = d->StartHttpDetect(Http(DetectNginx::Url("/slow"), false), results.Callback());
  // The stop is issued after the start log, so the GET is already in flight.
  ASSERT_TRUE(vexo::test::WaitUntil(
      [&] { return env_.log().Count("NetDetect", "start http detect\\. originalIp:.*") == 1; }));
  d->StopHttpDetect(n);
  // Waiting until nginx logs the slow GET means its answer has come back to the stopped detection.
  ASSERT_TRUE(vexo::test::WaitUntil(
      [&] { return nginx_->nginx().CountAccess("\"GET /slow ") == slow_before + 1; }, 15000));
  SettleNetAndHc();
  EXPECT_EQ(results.size(), 0u);
  // No result was notified, not even one that was logged but then dropped before the callback.
  EXPECT_EQ(env_.log().Count("NetDetect", "Notify HTTP Detect DetectResult\\..*"), 0);
}

// Report records: TCP and HTTP detections that ask for one, with a callback
// installed; never UDP.
TEST_F(ServiceDetectTest, ReportCallbackGetsTcpAndHttpRecords) {
  DetectEchoServer tcp(true);
  DetectEchoServer udp(false);
  ASSERT_TRUE(tcp.ok() && udp.ok());
  tcp.Start();
  udp.Start();
  // The report callback runs on a service thread, so this test's reads and the callback's pushes
  // share this mutex.
  std::mutex mutex;
  std::vector<std::shared_ptr<VexoDetectReportInfo>> reports;
  QCNetDetect* d = QCNetDetect::GetInstance().get();
  d->SetReportCallback([&](std::shared_ptr<VexoDetectReportInfo> r) {
    std::lock_guard<std::mutex> g(mutex);
    reports.push_back(std::move(r));
  });
  DetectResults results;
  VexoNetDetectRequest tcp_request = Probe(tcp.port());
  tcp_request.report = true;
  // The reason is copied unchanged into the TCP report.
  tcp_request.reason = 42;
  VexoNetDetectRequest udp_request = Probe(udp.port());
  udp_request.report = true;
  VexoHttpDetectRequest http_request = Http(DetectNginx::Url("/missing"), false);
  http_request.report = true;
  // A completed detection with reporting off, to show that the report flag alone decides whether a
  // record is made.
  VexoHttpDetectRequest unreported = Http(DetectNginx::Url("/ping"), false);
  d->StartTcpDetect(tcp_request, results.Callback());
  d->StartUdpDetect(udp_request, results.Callback());
  d->StartHttpDetect(http_request, results.Callback());
  d->StartHttpDetect(unreported, results.Callback());
  // All four detections finish, reported or not, before the reports are counted.
  ASSERT_TRUE(results.WaitFor(4));
  SettleNetAndHc();
  std::lock_guard<std::mutex> g(mutex);
  // Two reports: TCP and the reported HTTP. The reported UDP detection and the unreported HTTP one
  // add nothing.
  ASSERT_EQ(reports.size(), 2u);
  // Reports can arrive in either order, so each is picked by kind: 0 for TCP, 1 for HTTP.
  std::shared_ptr<VexoDetectReportInfo> t = reports[0]->kind == 0 ? reports[0] : reports[1];
  std::shared_ptr<VexoDetectReportInfo> h = reports[0]->kind == 1 ? reports[0] : reports[1];
  EXPECT_EQ(t->kind, 0);
  EXPECT_EQ(t->reason, 42);
  EXPECT_EQ(t->code, 0);
  // A TCP report's host is "ip:port", while an HTTP report's host is the full URL.
  EXPECT_EQ(t->host, "127.0.0.1:" + std::to_string(tcp.port()));
  EXPECT_EQ(t->ip, "127.0.0.1");
  EXPECT_EQ(t->port, tcp.port());
  EXPECT_GT(t->begin, 0);
  EXPECT_EQ(h->kind, 1);
  EXPECT_EQ(h->reason, 0);
  EXPECT_EQ(h->code, 1300404);
  EXPECT_EQ(h->host, DetectNginx::Url("/missing"));
  EXPECT_EQ(h->ip, DetectNginx::address());
  EXPECT_EQ(h->port, 80u);
  EXPECT_EQ(h->dns_begin, h->dns_end);
}

// Uninit drops every running detection uncalled and clears the report
// callback.
TEST_F(ServiceDetectTest, UninitDropsRunningDetectionsOfEveryKind) {
  const int slow_before = nginx_->nginx().CountAccess("\"GET /slow ");
  DetectEchoServer tcp(true);
  DetectEchoServer udp(false);
  ASSERT_TRUE(tcp.ok() && udp.ok());
  // Neither server replies, so both detections stay running until Uninit.
  tcp.SkipAll();
  udp.SkipAll();
  tcp.Start();
  udp.Start();
  std::atomic<int> reports{0};
  QCNetDetect* d = QCNetDetect::GetInstance().get();
  d->SetReportCallback([&](std::shared_ptr<VexoDetectReportInfo>) { ++reports; });
  DetectResults results;
  VexoHttpDetectRequest slow = Http(DetectNginx::Url("/slow"), false);
  slow.report = true;
  d->StartTcpDetect(Probe(tcp.port()), results.Callback());
  d->StartUdpDetect(Probe(udp.port()), results.Callback());
  d->StartHttpDetect(slow, results.Callback());
  // Uninit is called only after all three detections have reached their servers or started.
  ASSERT_TRUE(vexo::test::WaitUntil([&] {
    return tcp.seen().size() == 1 && udp.seen().size() == 1 &&
           env_.log().Count("NetDetect", "start http detect\\. originalIp:.*") == 1;
  }));
  d->Uninit();
  // Init restores the service for the rest of this test and for the tests that follow.
  d->Init();
  // The slow GET still completes at nginx, but the dropped detection never calls back.
  ASSERT_TRUE(vexo::test::WaitUntil(
      [&] { return nginx_->nginx().CountAccess("\"GET /slow ") == slow_before + 1; }, 15000));
  SettleNetAndHc();
  EXPECT_EQ(results.size(), 0u);
  // The cleared report callback: a reported detection after it reports nothing.
  VexoHttpDetectRequest reported = Http(DetectNginx::Url("/ping"), false);
  reported.report = true;
  d->StartHttpDetect(reported, results.Callback());
  ASSERT_TRUE(results.WaitFor(1));
  SettleNetAndHc();
  // Zero reports, even though the reported /ping completed after Init.
  EXPECT_EQ(reports.load(), 0);
}

}  // namespace

namespace {

// The HTTP module probes the backup domain of a failing domain through the
// detection service: a resolved GET of its /ping on port 80, reported.
TEST_F(ServiceDetectTest, HttpModuleProbesABackupDomainThroughTheService) {
  // This process's own address where nothing listens.
  const std::string own = DetectNginx::address();
  const std::string dead = "127.2" + own.substr(own.find('.', 4));
  env_.http().resolver().Set("main-d.vexo.test", {{dead, 2}});
  env_.http().resolver().Set("backup-d.vexo.test", {{DetectNginx::address(), 2}});
  // The failing main domain is tied to the backup domain, which resolves to nginx.
  env_.http().dns()->SetBackupDomain("main-d.vexo.test", "backup-d.vexo.test", "");
  std::mutex mutex;
  std::vector<std::shared_ptr<VexoDetectReportInfo>> reports;
  QCNetDetect::GetInstance()->SetReportCallback([&](std::shared_ptr<VexoDetectReportInfo> r) {
    std::lock_guard<std::mutex> g(mutex);
    reports.push_back(std::move(r));
  });
  QCHttpRequestOptions options;
  // A retry count of 2 gives the fetch several failed attempts, and each failure can trigger a
  // probe.
  options.maxRetryCount = 2;
  // The fetch targets nginx's port on the dead address, so every attempt fails with the code
  // checked below.
  http_module_test::Context failed =
      http_module_test::Fetch("http://main-d.vexo.test:" + std::to_string(nginx_->nginx().port()) +
                                  "/hello.txt",
                              options);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->httpCode, 1200007u);
  // The probe runs and reports asynchronously after the fetch has returned.
  ASSERT_TRUE(vexo::test::WaitUntil([&] {
    std::lock_guard<std::mutex> g(mutex);
    return !reports.empty();
  }));
  // One probe per failed attempt; a probe of a key still running is skipped.
  EXPECT_GE(env_.log().Count(
                "NetDetect", "start http detect\\. target:http://backup-d\\.vexo\\.test/ping, seq:.*"),
            1);
  // The count is a lower bound because probes of a key that is still running are skipped as
  // repeats.
  EXPECT_GE(nginx_->nginx().CountAccess(" backup-d.vexo.test \"GET /ping "), 1);
  std::lock_guard<std::mutex> g(mutex);
  // The report is an HTTP one for the backup's /ping on port 80, even though the fetch used
  // nginx's own port.
  EXPECT_EQ(reports[0]->kind, 1);
  EXPECT_EQ(reports[0]->code, 0);
  EXPECT_EQ(reports[0]->host, "http://backup-d.vexo.test/ping");
  EXPECT_EQ(reports[0]->ip, DetectNginx::address());
  EXPECT_EQ(reports[0]->port, 80u);
}

}  // namespace
