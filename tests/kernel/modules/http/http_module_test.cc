// The HTTP module end to end against nginx on loopback addresses: TLS with
// the test CA, status codes and retries, address pinning and the outcome
// reports to the DNS module, the frequency limit, backup domains, multipart
// bodies, resolution off "hc", network changes and the module's stop.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/thread/net_task_holder.h"
#include "base/thread/thread_pool.h"
#include "base/thread/vexo_clock.h"
#include "kernel/modules/http/http_test_util.h"

namespace {

using http_module_test::Context;
using http_module_test::Fetch;
using http_module_test::Get;
using http_module_test::HttpEnv;
using http_module_test::OnHc;
using http_module_test::Pending;
using http_module_test::Send;

// Written to hello.txt and compared byte for byte with response bodies.
constexpr char kBody[] = "hello from nginx\n";

// The backup-domain probe has no port in its URL: port 80, which needs root.
bool CanListenOnPort80() { return geteuid() == 0; }

// Empty unless running as root, so the config gets a port 80 listener only where one can be bound.
std::string Port80() {
  if (!CanListenOnPort80()) return "";
  return "    listen " + http_module_test::ProcessAddress() + ":80;\n";
}

// nginx and the test PKI are static and shared by the whole suite; env_ is made again for each
// test.
class HttpModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new vexo::test::TestPki();
    ASSERT_TRUE(vexo::test::MakeTestPki(pki_, {"*.vexo.test", "127.0.0.2", "::1"}));
    nginx_ = new http_test::NginxServer();
    std::ofstream(nginx_->www() + "/hello.txt") << kBody;
    http_test::NginxOptions options;
    options.http_addresses = {"127.0.0.2", http_module_test::ProcessAddress()};
    if (http_module_test::HasIpv6Loopback()) options.http_addresses.push_back("::1");
    options.https_addresses = {"127.0.0.2"};
    options.cert_file = pki_->server_cert_file;
    options.key_file = pki_->server_key_file;
    options.echo_module = true;
    // /pause sleeps 0.3 s for the burst test; /slow sleeps 3 s so a transfer stays running during
    // network-change and stop; /echo returns the request body for the multipart test.
    ASSERT_TRUE(nginx_->Start(
        Port80() + "    client_body_buffer_size 1m;\n"
                   "    location = /204 { return 204; }\n"
                   "    location = /429 { return 429; }\n"
                   "    location = /500 { return 500; }\n"
                   "    location = /ping { return 200 pong; }\n"
                   "    location = /to-http { return 302 http://$host:$PORT/hello.txt; }\n"
                   "    location = /slow { echo_sleep 3; echo slow; }\n"
                   "    location = /pause { echo_sleep 0.3; echo pause; }\n"
                   "    location = /echo { echo_read_request_body; echo_request_body; }\n",
        options))
        << "nginx did not start";
  }
  static void TearDownTestSuite() {
    // nginx is stopped before the PKI files it uses are removed.
    delete nginx_;
    nginx_ = nullptr;
    if (pki_ != nullptr) vexo::test::RemoveTestPki(*pki_);
    delete pki_;
    pki_ = nullptr;
  }

  // The host only names the URL; env_.resolver() maps it to an address, and the port is nginx's
  // HTTP port.
  static std::string HttpUrl(const std::string& host, const std::string& path) {
    return "http://" + host + ":" + std::to_string(nginx_->port()) + path;
  }
  static std::string HttpsUrl(const std::string& host, const std::string& path) {
    return "https://" + host + ":" + std::to_string(nginx_->https_port()) + path;
  }
  // Access-log lines of `host` and `path`.
  static int Hits(const std::string& host, const std::string& path) {
    // Counts GET and POST lines whose path is followed by a space or a '?'. So "/slow" counts
    // "/slow " and "/slow?2", and "/hello.txt" counts "/hello.txt?a=1".
    int n = 0;
    for (const char* method : {" \"GET ", " \"POST "}) {
      for (const char* next : {" ", "?"}) n += nginx_->CountAccess(host + method + path + next);
    }
    return n;
  }

  static vexo::test::TestPki* pki_;
  static http_test::NginxServer* nginx_;
  HttpEnv env_;
};

vexo::test::TestPki* HttpModuleTest::pki_ = nullptr;
http_test::NginxServer* HttpModuleTest::nginx_ = nullptr;

TEST_F(HttpModuleTest, HttpsGetPinnedToTheResolvedAddressVerifiesAgainstTheRootText) {
  env_.resolver().Set("tls-a.vexo.test", {{"127.0.0.2", 2}});
  env_.resolver().Set("tls-b.vexo.test", {{"127.0.0.2", 2}});
  // 0 means accepted. The checks below also show that the pem given here is used.
  ASSERT_EQ(env_.http()->SetRootCert(pki_->ca_pem), 0u);

  Context ok = Fetch(HttpsUrl("tls-a.vexo.test", "/hello.txt"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->httpCode, 0u);
  EXPECT_EQ(ok->statusCode, 200);
  ASSERT_TRUE(ok->responseBody);
  EXPECT_EQ(*ok->responseBody, kBody);
  // responseHeaders stays empty unless keepResponseHeaders is set.
  EXPECT_FALSE(ok->responseHeaders);  // not asked for
  ASSERT_EQ(ok->statistics->attempts.size(), 1u);
  EXPECT_EQ(ok->statistics->attempts[0].ip, "127.0.0.2");
  EXPECT_EQ(ok->statistics->attempts[0].primaryIp, "127.0.0.2");
  EXPECT_GT(ok->statistics->attempts[0].appConnectTime, 0.0);
  EXPECT_EQ(ok->statistics->url, HttpsUrl("tls-a.vexo.test", "/hello.txt"));
  ASSERT_EQ(ok->statistics->dnsResults.size(), 1u);
  EXPECT_EQ(env_.log().Count("CURLSSLCtxCallback use pem from config file"), 1);

  // Roots that did not sign the server: refused, and the DNS module hears
  // that the address failed at TLS level.
  ASSERT_EQ(env_.http()->SetRootCert(pki_->other_ca_pem), 0u);
  // A second host name keeps this fetch off the connection and TLS session of the first one.
  Context bad = Fetch(HttpsUrl("tls-b.vexo.test", "/hello.txt"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->httpCode, 1200060u);
  EXPECT_EQ(bad->statusCode, 200);
  EXPECT_FALSE(bad->responseBody);
  EXPECT_EQ(env_.log().Count("update DNS result. domain:tls-b.vexo.test, ip:127.0.0.2, type:2"), 1);
  // The failed TLS outcome is visible in the DNS module's state for that address.
  QCDNSResult r = env_.dns()->Resolve("tls-b.vexo.test", 2000, true);
  ASSERT_EQ(r.ips.size(), 1u);
  EXPECT_EQ(r.ips[0].state, kDNSIpTlsFailed);
  // No access-log line: the handshake failed before any request reached nginx.
  EXPECT_EQ(Hits("tls-b.vexo.test", "/hello.txt"), 0);
}

TEST_F(HttpModuleTest, ExpiredCertificateIsJudgedAtTheServerTimeOnceOneIsKnown) {
  // A server of its own carrying the expired certificate, signed by the same test CA.
  http_test::NginxServer expired;
  std::ofstream(expired.www() + "/hello.txt") << kBody;
  http_test::NginxOptions options;
  options.http_addresses = {"127.0.0.2"};
  options.https_addresses = {"127.0.0.2"};
  options.cert_file = pki_->expired_cert_file;
  options.key_file = pki_->server_key_file;
  ASSERT_TRUE(expired.Start("", options));
  ASSERT_EQ(env_.http()->SetRootCert(pki_->ca_pem), 0u);
  // Server times are given in seconds, from now_s plus or minus an offset.
  const uint64_t now_s = GetSystemTimeMs() / 1000;
  struct Case {
    const char* host;
    uint64_t server_time;  // 0: none set
    bool trusted;
    uint32_t code;
  };
  // Each case on a host of its own, so that no connection or TLS session is
  // reused across cases.
  const Case cases[] = {
      {"exp-none.vexo.test", 0, false, 0},  // no server time yet: dates not judged
      {"exp-untrusted.vexo.test", now_s + 100, false, 1200060},
      {"exp-trusted.vexo.test", now_s + 200, true, 1200060},
      // An untrusted time after a trusted one changes nothing.
      {"exp-after.vexo.test", now_s - 3 * 86400, false, 1200060},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    env_.resolver().Set(c.host, {{"127.0.0.2", 2}});
    env_.http()->SetCertTime(c.server_time, c.trusted);
    Context ctx = Fetch("https://" + std::string(c.host) + ":" +
                        std::to_string(expired.https_port()) + "/hello.txt");
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->httpCode, c.code);
  }
  EXPECT_EQ(env_.log().Count("Trusted server time"), 1);
  // Clears the server time again so that the trusted time set above does not apply to later
  // fetches on this module.
  env_.http()->SetCertTime(0, true);
}

TEST_F(HttpModuleTest, StatusCodesRetriesAndRedirects) {
  struct Case {
    const char* host;
    std::string path;
    uint32_t max_retry;
    uint32_t code;
    int32_t status;
    int hits;  // requests nginx saw
    size_t attempts;
  };
  // A 500 with maxRetryCount 3 gives 3 attempts and 3 hits, so the count is attempts in total; 0
  // still gives one attempt. 204 and 429 are not retried. In these cases httpCode ends in the
  // status, as in 1300500.
  const Case cases[] = {
      {"st-204.vexo.test", "/204", 3, 1300204, 204, 1, 1},
      {"st-500.vexo.test", "/500", 3, 1300500, 500, 3, 3},
      {"st-429.vexo.test", "/429", 3, 1300429, 429, 1, 1},
      {"st-once.vexo.test", "/500", 0, 1300500, 500, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    env_.resolver().Set(c.host, {{"127.0.0.2", 2}});
    QCHttpRequestOptions options;
    options.maxRetryCount = c.max_retry;
    options.keepResponseHeaders = true;  // handed over for status 200 only
    Context ctx = Fetch(HttpUrl(c.host, c.path), options);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->httpCode, c.code);
    EXPECT_EQ(ctx->statusCode, c.status);
    EXPECT_FALSE(ctx->responseBody);
    EXPECT_FALSE(ctx->responseHeaders);
    EXPECT_EQ(ctx->statistics->attempts.size(), c.attempts);
    EXPECT_EQ(Hits(c.host, c.path), c.hits);
  }

  QCHttpRequestOptions headers;
  headers.keepResponseHeaders = true;
  // Reuses st-204, which the resolver already knows; only a 200 hands its headers over, starting
  // with the status line.
  Context with_headers = Fetch(HttpUrl("st-204.vexo.test", "/hello.txt"), headers);
  ASSERT_TRUE(with_headers);
  ASSERT_TRUE(with_headers->responseHeaders);
  EXPECT_EQ(with_headers->responseHeaders->rfind("HTTP/1.1 200", 0), 0u);

  // https redirected to http: not followed.
  env_.resolver().Set("redir.vexo.test", {{"127.0.0.2", 2}});
  // Sets the roots again, so this test does not depend on what another test left set.
  ASSERT_EQ(env_.http()->SetRootCert(pki_->ca_pem), 0u);
  Context redirected = Fetch(HttpsUrl("redir.vexo.test", "/to-http"));
  ASSERT_TRUE(redirected);
  EXPECT_EQ(redirected->httpCode, 1200001u);
  // One hit on /to-http and none on /hello.txt: the 302 to plain HTTP ended the request with
  // 1200001.
  EXPECT_EQ(Hits("redir.vexo.test", "/to-http"), 1);
  EXPECT_EQ(Hits("redir.vexo.test", "/hello.txt"), 0);
}

TEST_F(HttpModuleTest, AFailedAddressIsReportedAndTheNextAttemptTakesTheNextAddress) {
  // 127.0.0.4 has no listener: the connection is refused. The DNS module
  // shuffles a fresh answer; take a host whose cached order puts it first.
  std::string host;
  for (int i = 0; i < 30 && host.empty(); ++i) {
    const std::string h = "two-" + std::to_string(i) + ".vexo.test";
    env_.resolver().Set(h, {{"127.0.0.4", 2}, {"127.0.0.2", 2}});
    QCDNSResult order = env_.dns()->Resolve(h, 2000, false);
    if (order.ips.size() == 2 && order.ips[0].ip == "127.0.0.4") host = h;
  }
  ASSERT_FALSE(host.empty());
  QCHttpRequestOptions options;
  options.maxRetryCount = 2;
  // Two attempts allowed: the refused address, then the next one in cached order.
  Context ctx = Fetch(HttpUrl(host, "/hello.txt"), options);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->httpCode, 0u);
  ASSERT_EQ(ctx->statistics->attempts.size(), 2u);
  EXPECT_EQ(ctx->statistics->attempts[0].ip, "127.0.0.4");
  // curl's connect-failure code, with no HTTP status because no connection was made.
  EXPECT_EQ(ctx->statistics->attempts[0].curlCode, 7u);
  EXPECT_EQ(ctx->statistics->attempts[0].statusCode, 0u);
  EXPECT_EQ(ctx->statistics->attempts[1].ip, "127.0.0.2");
  EXPECT_EQ(ctx->statistics->attempts[1].curlCode, 0u);
  EXPECT_EQ(ctx->statistics->attempts[1].statusCode, 200u);
  EXPECT_EQ(ctx->statistics->dnsResults.size(), 1u);
  // Each address is reported to the DNS module once, each with its own type.
  EXPECT_EQ(env_.log().Count("update DNS result. domain:" + host + ", ip:127.0.0.4, type:1"), 1);
  EXPECT_EQ(env_.log().Count("update DNS result. domain:" + host + ", ip:127.0.0.2, type:3"), 1);
  // No backup domain to probe.
  EXPECT_EQ(env_.log().Count("no backup domain can detect"), 1);

  // IPv6: a 1000 ms connect time-out, and the outcome reaches "::1".
  if (!http_module_test::HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  env_.resolver().Set("six.vexo.test", {{"::1", 23}});
  Context six = Fetch(HttpUrl("six.vexo.test", "/hello.txt"));
  ASSERT_TRUE(six);
  EXPECT_EQ(six->httpCode, 0u);
  EXPECT_EQ(six->statistics->attempts[0].ip, "[::1]");
  // The IPv6 attempt sets a 1000 ms connect time-out, seen in this log line.
  EXPECT_EQ(
      env_.log().Count("set ip:::1, port:" + std::to_string(nginx_->port()) + ", timeout:1000"), 1);
  QCDNSResult r = env_.dns()->Resolve("six.vexo.test", 2000, false);
  ASSERT_EQ(r.ips.size(), 1u);
  EXPECT_EQ(r.ips[0].ip, "::1");
  EXPECT_EQ(r.ips[0].state, kDNSIpReached);
}

TEST_F(HttpModuleTest, FrequencyLimitRefusesTheFourthRequestToOnePathOnce) {
  env_.resolver().Set("freq.vexo.test", {{"127.0.0.2", 2}});
  // Set to 2, four requests to one path with different queries: the first three pass and the
  // fourth is refused with 1101001, before any attempt.
  env_.http()->SetFrequentLimit(2);
  const std::string base = HttpUrl("freq.vexo.test", "/hello.txt");
  const std::string urls[] = {base + "?a=1", base, base + "?b=2", base + "?c=3"};
  std::vector<Pending> sent;
  for (const std::string& url : urls) {
    sent.push_back(Send(Get(url)));
    // Waiting for each one before sending the next fixes the order in which the limit counts them.
    ASSERT_TRUE(sent.back().Wait());
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sent[i].Wait()->httpCode, 0u) << i;
  EXPECT_EQ(sent[3].Wait()->httpCode, 1101001u);
  EXPECT_TRUE(sent[3].Wait()->statistics->attempts.empty());
  // An empty job on hc, run only so that a second callback, if there were one, would arrive before
  // calls is read.
  OnHc([] {});
  EXPECT_EQ(sent[3].calls->load(), 1);
  EXPECT_EQ(Hits("freq.vexo.test", "/hello.txt"), 3);
  // Another path is not affected.
  EXPECT_EQ(Fetch(HttpUrl("freq.vexo.test", "/ping"))->httpCode, 0u);
  // Puts the limit back to 60 for the tests that follow.
  env_.http()->SetFrequentLimit(60);
}

TEST_F(HttpModuleTest, AFailingMainDomainProbesTheBackupDomainWhichTheNextRequestUses) {
  if (!CanListenOnPort80()) GTEST_SKIP() << "port 80 needs root";
  const std::string backup_ip = http_module_test::ProcessAddress();
  env_.resolver().Set("main-b.vexo.test", {{"127.0.0.4", 2}});
  env_.resolver().Set("backup-b.vexo.test", {{backup_ip, 2}});
  env_.dns()->SetBackupDomain("main-b.vexo.test", "backup-b.vexo.test", "");
  // The detection service is not part of this module: a plain GET of the
  // probe URL stands in for it.
  env_.http()->impl()->SetDetectStarter([](const QCHttpDetectTarget& target) {
    // A plain GET of the probe URL, sent through the module itself.
    http_module_test::Send(http_module_test::Get(target.url));
  });
  QCHttpRequestOptions options;
  options.maxRetryCount = 2;
  Context failed = Fetch(HttpUrl("main-b.vexo.test", "/hello.txt"), options);
  // Removed once the fetch has returned, so the starter does not stay installed if an assertion
  // below stops the test.
  env_.http()->impl()->SetDetectStarter(nullptr);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->httpCode, 1200007u);
  EXPECT_GE(env_.log().Count("detect backup domain. url:http://backup-b.vexo.test/ping"), 1);
  // The probe reaches nginx on port 80 and marks the backup domain reached.
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return Hits("backup-b.vexo.test", "/ping") >= 1; }));
  ASSERT_TRUE(vexo::test::WaitUntil(
      [&] { return env_.dns()->Resolve("backup-b.vexo.test", 2000, false).reachedFresh; }));

  Context ok = Fetch(HttpUrl("main-b.vexo.test", "/hello.txt"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->httpCode, 0u);
  ASSERT_EQ(ok->statistics->attempts.size(), 1u);
  // The next request to the main domain is sent to the backup domain's URL and address.
  EXPECT_EQ(ok->statistics->attempts[0].ip, backup_ip);
  EXPECT_EQ(ok->statistics->attempts[0].url, HttpUrl("backup-b.vexo.test", "/hello.txt"));
  EXPECT_EQ(Hits("backup-b.vexo.test", "/hello.txt"), 1);
  EXPECT_EQ(env_.log().Count("use backup domain: backup-b.vexo.test"), 1);
}

TEST_F(HttpModuleTest, MultipartPostCarriesItsPartsInOrder) {
  env_.resolver().Set("form.vexo.test", {{"127.0.0.2", 2}});
  const std::string file = nginx_->dir() + "/upload.bin";
  std::ofstream(file) << "file-content-42";
  const std::string url = HttpUrl("form.vexo.test", "/echo");
  // Send runs this build function with the new client; its return value is the build's code, and 0
  // lets the request go out.
  Context ctx = Send([&](uint32_t, std::shared_ptr<QCHttpClient> client) {
                  QCHttp* http = QCHttp::GetInstance().get();
                  EXPECT_EQ(http->AddFormData(client, "first", "data-part-7"), 0u);
                  EXPECT_EQ(http->AddFormFile(client, "second", "remote.bin", file), 0u);
                  return http->HttpPost(client, url);
                }).Wait();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->httpCode, 0u);
  ASSERT_TRUE(ctx->responseBody);
  const std::string& body = *ctx->responseBody;
  // The positions in the echoed body prove order: the first part's name, then its data, then the
  // file part's header, then the file content.
  const size_t first = body.find("name=\"first\"");
  const size_t data = body.find("data-part-7");
  const size_t second = body.find("name=\"second\"; filename=\"remote.bin\"");
  const size_t content = body.find("file-content-42");
  ASSERT_NE(first, std::string::npos) << body;
  ASSERT_NE(second, std::string::npos) << body;
  EXPECT_LT(first, data);
  EXPECT_LT(data, second);
  EXPECT_LT(second, content);
  EXPECT_NE(content, std::string::npos);

  // Refusals of the build step end the request at once with their code.
  struct Case {
    const char* name;
    QCHttpBuildFunction build;
    uint32_t code;
  };
  // Each case fails at build time, so no attempt is recorded and the code the build returned is
  // the one reported; 777 is passed through as it is.
  const Case cases[] = {
      {"post without parts",
       [&](uint32_t, std::shared_ptr<QCHttpClient> c) {
         return QCHttp::GetInstance()->HttpPost(c, url);
       },
       1100002},
      {"empty body",
       [&](uint32_t, std::shared_ptr<QCHttpClient> c) {
         return QCHttp::GetInstance()->HttpReq(c, url, "");
       },
       1102001},
      {"own code", [](uint32_t, std::shared_ptr<QCHttpClient>) { return 777u; }, 777},
      {"no host",
       [](uint32_t, std::shared_ptr<QCHttpClient> c) {
         return QCHttp::GetInstance()->HttpGet(c, "http:///x");
       },
       1102001},
      {"unknown host",
       [](uint32_t, std::shared_ptr<QCHttpClient> c) {
         return QCHttp::GetInstance()->HttpGet(c, "http://unknown.vexo.test/x");
       },
       1102003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pending p = Send(c.build);
    Context r = p.Wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->httpCode, c.code);
    EXPECT_TRUE(r->statistics->attempts.empty());
  }
  // After the refusals, nothing is left running on hc.
  OnHc([] { EXPECT_EQ(QCHttp::GetInstance()->impl()->running_count_for_test(), 0u); });

  // A body POST carries the content-type line and the added headers.
  Context echoed = Send([&](uint32_t, std::shared_ptr<QCHttpClient> c) {
                     // Only the echoed body is checked, to be the plain body as sent.
                     QCHttp* http = QCHttp::GetInstance().get();
                     http->AddHeader(c, "X-Vexo: 1");
                     http->SetContentType(c, "text/plain");
                     return http->HttpReq(c, url, "plain body");
                   }).Wait();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->httpCode, 0u);
  EXPECT_EQ(*echoed->responseBody, "plain body");
}

TEST_F(HttpModuleTest, NormalAttemptsRunBeforeLowPriorityOnesQueuedWithThem) {
  // Hold "hc" so that both first attempts are queued together.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  // This job blocks hc until the gate opens, so both requests below are queued before either first
  // attempt runs.
  QCNetTaskHolder::GetInstance()->AsyncRun([open] { open.wait(); },
                                           QCHttp::GetInstance()->impl()->task(), 2);
  // Only written and read on hc, inside the build functions and OnHc, so it needs no lock.
  std::vector<std::string> order;  // written on "hc" only
  auto record = [&order](const char* name) {
    return [&order, name](uint32_t, std::shared_ptr<QCHttpClient>) {
      order.push_back(name);
      return 777u;
    };
  };
  QCHttpRequestOptions low;
  low.lowPriority = true;
  // The low-priority request is sent first, yet the recorded order must show the normal one first.
  Pending first = Send(record("low"), low);
  Pending second = Send(record("normal"));
  gate->set_value();
  ASSERT_TRUE(first.Wait());
  ASSERT_TRUE(second.Wait());
  OnHc([&] { EXPECT_EQ(order, (std::vector<std::string>{"normal", "low"})); });
  EXPECT_EQ(first.Wait()->httpCode, 777u);
  EXPECT_EQ(first.Wait()->statistics->attempts.size(), 0u);

  // Empty functions are refused.
  EXPECT_EQ(env_.http()->SendRequest(nullptr, [](Context) {}, {}), 0u);
  // A null build function is refused with id 0 and logged once.
  EXPECT_EQ(env_.log().Count("req or rsp is nullptr"), 1);
}

TEST_F(HttpModuleTest, ASlowDnsAnswerDoesNotHoldOtherRequests) {
  env_.resolver().Set("slow-dns.vexo.test", {{"127.0.0.2", 2}});
  env_.resolver().Set("fast-dns.vexo.test", {{"127.0.0.2", 2}});
  env_.resolver().Hold("slow-dns.vexo.test");
  Pending slow = Send(Get(HttpUrl("slow-dns.vexo.test", "/hello.txt")));
  // The slow lookup is known to be in progress before the fast request starts, so the fast one has
  // to pass it.
  ASSERT_TRUE(env_.resolver().WaitCalls("slow-dns.vexo.test", 1));
  Context fast = Fetch(HttpUrl("fast-dns.vexo.test", "/hello.txt"));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->httpCode, 0u);
  // The slow request is still pending when the fast one has already finished.
  EXPECT_EQ(slow.future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  env_.resolver().Open("slow-dns.vexo.test");
  Context late = slow.Wait();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->httpCode, 0u);
}

// An address the DNS cache holds is taken on "hc": with every pool thread
// held, a request to a cached host completes, one to a new host waits.
TEST_F(HttpModuleTest, ACachedAnswerIsTakenWithoutThePool) {
  env_.resolver().Set("cached.vexo.test", {{"127.0.0.2", 2}});
  env_.resolver().Set("uncached.vexo.test", {{"127.0.0.2", 2}});
  Context first = Fetch(HttpUrl("cached.vexo.test", "/hello.txt"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->httpCode, 0u);
  // The first fetch fills the cache; the second one to this host must report localFromCache.
  EXPECT_FALSE(first->statistics->dnsResults.at(0).localFromCache);

  // The pool's five threads each run a job that waits for the gate.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  auto held = std::make_shared<std::atomic<int>>(0);
  // Five jobs, one for each pool thread, each blocking on the gate.
  for (int i = 0; i < 5; ++i) {
    ASSERT_NE(QCThreadPool::GetInstance()->Post([open, held] {
      ++*held;
      open.wait();
    }),
              0u);
  }
  // Waits until all five have started, so that no pool thread is free.
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return held->load() == 5; }));
  Pending uncached = Send(Get(HttpUrl("uncached.vexo.test", "/hello.txt")));
  Context second = Fetch(HttpUrl("cached.vexo.test", "/hello.txt"));
  // Read before the gate opens: while every pool thread is held, the cached host's fetch has
  // already finished and the new host's has not.
  const bool waiting =
      uncached.future.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  const int uncached_calls = env_.resolver().Calls("uncached.vexo.test");
  gate->set_value();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->httpCode, 0u);
  ASSERT_EQ(second->statistics->dnsResults.size(), 1u);
  EXPECT_TRUE(second->statistics->dnsResults[0].localFromCache);
  EXPECT_EQ(second->statistics->attempts.back().ip, "127.0.0.2");
  // One resolver call in all: the second fetch took its address from the cache.
  EXPECT_EQ(env_.resolver().Calls("cached.vexo.test"), 1);
  // Sent before the second one, the new host's request was still at the pool.
  EXPECT_TRUE(waiting);
  EXPECT_EQ(uncached_calls, 0);
  Context late = uncached.Wait();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->httpCode, 0u);
}

// A burst of requests to a host the DNS cache does not hold shares one
// resolve. With one pool job per request, the jobs would hold every pool
// thread waiting for a lookup queued behind them, and fail after the wait.
TEST_F(HttpModuleTest, ABurstToANewHostSharesOneResolve) {
  // Resolved through the pool only: the same five threads are held while twelve requests queue.
  const std::string host = "new-burst.vexo.test";
  env_.resolver().Set(host, {{"127.0.0.2", 2}});
  // The pool's five threads are held while the burst queues its work.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  auto held = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_NE(QCThreadPool::GetInstance()->Post([open, held] {
      ++*held;
      open.wait();
    }),
              0u);
  }
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return held->load() == 5; }));
  std::vector<Pending> burst;
  // Twelve requests to one new host; after the gate opens, all of them must succeed from a single
  // resolver call.
  for (int i = 0; i < 12; ++i) burst.push_back(Send(Get(HttpUrl(host, "/ping"))));
  OnHc([] {});  // every request has started its first attempt
  gate->set_value();
  for (const Pending& p : burst) {
    Context c = p.Wait();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->httpCode, 0u);
    ASSERT_EQ(c->statistics->attempts.size(), 1u);
    EXPECT_EQ(c->statistics->attempts[0].ip, "127.0.0.2");
  }
  // One lookup in total, shared by the whole burst.
  EXPECT_EQ(env_.resolver().Calls(host), 1);
}

// Transfers that end together leave their kept-alive connections to the
// requests that follow, even while few transfers are running: a burst of 16
// transfers that overlap (each answer takes 300 ms), sent again and again,
// is served by its first 16 connections (told apart by their local ports).
TEST_F(HttpModuleTest, BurstsOfRequestsReuseTheirKeptAliveConnections) {
  env_.resolver().Set("burst.vexo.test", {{"127.0.0.2", 2}});
  // Set so that the frequency limit, which counts by path, refuses none of the 48 fetches of
  // /pause.
  env_.http()->SetFrequentLimit(0);
  ASSERT_EQ(Fetch(HttpUrl("burst.vexo.test", "/ping"))->httpCode, 0u);  // DNS cache filled
  constexpr int kBurst = 16;
  std::set<uint16_t> ports;
  for (int round = 0; round < 3; ++round) {
    std::vector<Pending> burst;
    for (int i = 0; i < kBurst; ++i) {
      burst.push_back(Send(Get(HttpUrl("burst.vexo.test", "/pause"))));
    }
    for (const Pending& p : burst) {
      Context c = p.Wait();
      ASSERT_TRUE(c);
      ASSERT_EQ(c->httpCode, 0u);
      ports.insert(c->statistics->attempts.at(0).localPort);
    }
  }
  // At most 16 distinct local ports over the three rounds of 16 means the later rounds used
  // connections from the first.
  EXPECT_LE(ports.size(), static_cast<size_t>(kBurst));
  env_.http()->SetFrequentLimit(60);
}

TEST_F(HttpModuleTest, NetworkChangeForcesNewConnectionsUntilTheRunningTransfersEnd) {
  env_.resolver().Set("change.vexo.test", {{"127.0.0.2", 2}});
  // Baseline, because cleanups from earlier tests are in the same log.
  const int cleanups = env_.log().Count("cleanup multi handle");
  Pending a = Send(Get(HttpUrl("change.vexo.test", "/slow")));
  Pending b = Send(Get(HttpUrl("change.vexo.test", "/slow?2")));
  // Waits on hc until both slow transfers are running, before the change is reported.
  ASSERT_TRUE(vexo::test::WaitUntil([] {
    size_t n = 0;
    OnHc([&] { n = QCHttp::GetInstance()->impl()->running_count_for_test(); });
    return n == 2;
  }));
  env_.monitor().Fire(0);  // any report of the monitor counts as a change
  ASSERT_TRUE(vexo::test::WaitUntil(
      [&] { return env_.log().Count("will force new connection for all new req!") == 1; }));
  // While the slow transfers run, a new fetch is made on a forced new connection.
  Context during = Fetch(HttpUrl("change.vexo.test", "/hello.txt"));
  ASSERT_TRUE(during);
  EXPECT_TRUE(during->statistics->attempts[0].forceNewConnection);
  EXPECT_EQ(env_.log().Count("force new connection"), 2);  // the flag, then the client
  // No cleanup yet: the multi handle is kept while the old transfers run.
  EXPECT_EQ(env_.log().Count("cleanup multi handle"), cleanups);
  ASSERT_TRUE(a.Wait());
  ASSERT_TRUE(b.Wait());
  EXPECT_EQ(a.Wait()->httpCode, 0u);
  // Once both slow transfers end, the old handle is cleaned up once and a new one is made.
  ASSERT_TRUE(
      vexo::test::WaitUntil([&] { return env_.log().Count("create multi handle") > cleanups; }));
  EXPECT_EQ(env_.log().Count("cleanup multi handle"), cleanups + 1);
  Context after = Fetch(HttpUrl("change.vexo.test", "/hello.txt"));
  ASSERT_TRUE(after);
  // After the switch, new requests no longer force new connections.
  EXPECT_FALSE(after->statistics->attempts[0].forceNewConnection);
}

TEST_F(HttpModuleTest, UninitCompletesARunningTransferOnceWithTheCancelCode) {
  env_.resolver().Set("stop.vexo.test", {{"127.0.0.2", 2}});
  Pending running = Send(Get(HttpUrl("stop.vexo.test", "/slow")));
  // Started but not finished: the start is logged, and nginx has no log line yet for the 3 s
  // /slow, which is only written when the request completes.
  ASSERT_TRUE(vexo::test::WaitUntil(
      [&] { return Hits("stop.vexo.test", "/slow") == 0 && env_.log().Count("start req.") >= 1; }));
  env_.http()->Uninit();
  Context ctx = running.Wait();
  ASSERT_TRUE(ctx);
  // Uninit ends the running transfer with 1200042, and its callback runs exactly once.
  EXPECT_EQ(ctx->httpCode, 1200042u);
  EXPECT_EQ(running.calls->load(), 1);
  EXPECT_EQ(env_.log().Count("stop thread done"), 1);
  // Not running: nothing is accepted.
  EXPECT_EQ(Send(Get(HttpUrl("stop.vexo.test", "/hello.txt"))).id, 0u);
  // While stopped, calls are refused: SetRootCert returns 1100001, and the Send above got id 0.
  EXPECT_EQ(env_.http()->SetRootCert("x"), 1100001u);
  // Init brings the module back, and the same host is fetched again with success.
  env_.http()->Init();
  Context again = Fetch(HttpUrl("stop.vexo.test", "/hello.txt"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->httpCode, 0u);
}

}  // namespace
