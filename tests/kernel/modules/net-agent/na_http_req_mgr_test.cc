// The HTTP request manager against a fake agent context whose streams belong
// to a recording link: the agent's state, fullness and stream refusals are
// the test's to choose, and time is the manual clock's.
#include "kernel/modules/net-agent/na_http_req_mgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/modules/net-agent/link_frame.h"
#include "kernel/modules/net-agent/fake_na_context.h"
#include "kernel/modules/net-agent/link_test_util.h"
#include "kernel/modules/net-agent/protocol/accesshub.pb.h"

namespace {

using linktest::FakeContext;
using linktest::RecordingLink;
using VEXO::CONNECTION::HttpContext;

// Headers go into the response in the order given. The header test relies on that order surviving
// into responseHeaders.
std::string Response(int status, const std::string& body = "",
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  proto::HTTPResponse response;
  response.set_status_code(status);
  response.set_body(body);
  for (auto& [k, v] : headers) {
    auto* h = response.add_headers();
    h->set_key(k);
    h->set_value(v);
  }
  return response.SerializeAsString();
}

class HttpReqMgrTest : public linktest::AgentTaskFixture {
 public:
  // The fake context and the manager are made, and later destroyed, on the agent task. The manager
  // keeps a pointer to the context, so it is reset first.
  void SetUp() override {
    OnAg([this] {
      context_ = std::make_unique<FakeContext>(&runner_, ag_.get());
      mgr_ = std::make_unique<QCNAHttpReqMgr>(context_.get());
    });
  }
  void TearDown() override {
    OnAg([this] {
      mgr_.reset();
      context_.reset();
    });
  }

  // Submits a request; its completions land in done_.
  void Submit(uint32_t seq, uint32_t max_tries = 6, bool headers = false) {
    OnAg([&] {
      QCNAHttpRequest request;
      request.service = "svc";
      request.api = "/v1/call";
      request.userID = "u1";
      request.method = 0;
      request.headers = {{"b-key", "2"}, {"a-key", "1"}};
      request.body = "payload";
      QCNAHttpSendOptions options;
      options.returnHeaders = headers ? 1 : 0;
      options.maxTryTimes = max_tries;
      mgr_->SendHttpRequest(seq, 1234, request,
                            [this](std::shared_ptr<HttpContext> c) { done_.push_back(c); },
                            options);
    });
  }
  // The hub's answer on the latest stream, then every retry it causes.
  void Answer(uint16_t command, const std::string& body) {
    // streams.back() is the stream of the latest attempt. Settle then drains the due tasks, so any
    // retry the answer schedules has been sent before Answer returns.
    OnAg([&] { context_->streams.back()->OnRecv(command, 0, 0, body); });
    Settle();
  }
  void Settle() { ASSERT_TRUE(vexo::test::DrainDue(ag_.get())); }
  // Sends counts every frame the recording link accepted so far; it is never reset between cases.
  size_t Sends() {
    size_t n = 0;
    OnAg([&] { n = context_->link->sent.size(); });
    return n;
  }

  std::unique_ptr<FakeContext> context_;
  std::unique_ptr<QCNAHttpReqMgr> mgr_;
  std::vector<std::shared_ptr<HttpContext>> done_;  // written on "ag" only
};

TEST_F(HttpReqMgrTest, RefusedAtOnceWhileTheAgentIsNotInitialised) {
  for (AgentState state : {AgentUnInit, AgentInit}) {
    OnAg([&] { context_->state = state; });
    // Adding 1 keeps the seq nonzero whatever value the state has, since seq 0 is ignored.
    Submit(static_cast<uint32_t>(state) + 1);
  }
  Submit(0);  // seq 0 is ignored
  // Only two completions: the seq 0 submit produced none.
  ASSERT_EQ(done_.size(), 2u);
  for (auto& c : done_) {
    EXPECT_EQ(c->httpCode, kNAErrNotInitialised);
    EXPECT_TRUE(c->tries->empty());
    // startTime is the 1234 passed to SendHttpRequest, even though nothing was sent.
    EXPECT_EQ(c->startTime, 1234u);
  }
  EXPECT_EQ(Sends(), 0u);
  OnAg([&] { EXPECT_TRUE(mgr_->IsIdle()); });
}

TEST_F(HttpReqMgrTest, RequestCarriesItsFieldsAndA200AnswerCompletesOnce) {
  for (bool headers : {true, false}) {
    SCOPED_TRACE(headers);
    done_.clear();
    Submit(headers ? 7 : 8, 6, headers);
    // Sends is cumulative across the two passes, so the second pass sees 2.
    ASSERT_EQ(Sends(), headers ? 1u : 2u);
    RecordingLink::Sent sent = context_->link->sent.back();
    EXPECT_EQ(sent.command, kLinkCmdHttpRequest);
    proto::HTTPRequest request;
    ASSERT_TRUE(request.ParseFromString(sent.body));
    // Submit sets none of appid, biz_type, env or httpstick, so these values come from the fake
    // context.
    EXPECT_EQ(request.appid(), 99u);
    EXPECT_EQ(request.biz_type(), 2u);
    EXPECT_EQ(request.env(), "alpha");
    EXPECT_EQ(request.user_id(), "u1");
    EXPECT_EQ(request.httpstick(), "http-stick");
    EXPECT_EQ(request.service(), "svc");
    EXPECT_EQ(request.api(), "/v1/call");
    // method 0 goes out as "post".
    EXPECT_EQ(request.method(), "post");
    ASSERT_EQ(request.headers_size(), 2);
    // The request headers were given as b-key then a-key but are sent sorted by key.
    EXPECT_EQ(request.headers(0).key(), "a-key");
    EXPECT_EQ(request.headers(1).key(), "b-key");
    EXPECT_EQ(request.body(), "payload");
    EXPECT_FALSE(request.request_id().empty());
    EXPECT_FALSE(request.has_tx_id());

    Answer(kLinkCmdHttpResponse, Response(200, "result", {{"x-one", "1"}, {"a-two", "2"}}));
    ASSERT_EQ(done_.size(), 1u);
    const HttpContext& c = *done_[0];
    EXPECT_EQ(c.httpCode, 0u);
    EXPECT_EQ(c.statusCode, 200);
    ASSERT_TRUE(c.responseBody);
    EXPECT_EQ(*c.responseBody, "result");
    if (headers) {
      ASSERT_TRUE(c.responseHeaders);
      // Response headers are joined as "key:value\r\n" in the hub's order, unsorted, unlike the
      // request's.
      EXPECT_EQ(*c.responseHeaders, "x-one:1\r\na-two:2\r\n");
    } else {
      EXPECT_FALSE(c.responseHeaders);
    }
    ASSERT_EQ(c.tries->size(), 1u);
    const QCNAReqTryInfo& t = (*c.tries)[0];
    EXPECT_EQ(t.error, 0);
    // The try's ip, port and connectId come from the fake context's link.
    EXPECT_EQ(t.ip, "10.0.0.1");
    EXPECT_EQ(t.port, 8080);
    EXPECT_EQ(t.connectId, 77u);
    EXPECT_EQ(t.requestId, request.request_id());
    EXPECT_GT(t.sendTime, 0u);
    EXPECT_GT(t.recvTime, 0u);
    // A completed attempt gives its stream back to the link.
    EXPECT_EQ(context_->link->recycled.back(), sent.stream);
    // A late copy of the answer reaches nobody.
    Answer(kLinkCmdHttpResponse, Response(200, "again"));
    EXPECT_EQ(done_.size(), 1u);
  }
}

TEST_F(HttpReqMgrTest, StatusDecidesBetweenFinalAndRetried) {
  struct Case {
    int status;
    size_t sends;  // with a limit of 3 tries
    uint32_t code;
    // The table expects statusCode 200 for the retried statuses, and the real status for those
    // that end at once.
    int status_code;
  } cases[] = {
      {404, 3, kNAErrStatusBase + 404, 200}, {500, 3, kNAErrStatusBase + 500, 200},
      {201, 1, kNAErrStatusBase + 201, 201}, {299, 1, kNAErrStatusBase + 299, 299},
      {429, 1, kNAErrStatusBase + 429, 429}, {199, 3, kNAErrStatusBase + 199, 200},
  };
  uint32_t seq = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    done_.clear();
    const size_t before = Sends();
    Submit(++seq, 3);
    // Answering stops as soon as the request completes, so a final status gets only one answer.
    for (size_t i = 0; i < c.sends && done_.empty(); ++i) {
      Answer(kLinkCmdHttpResponse, Response(c.status, "body"));
    }
    ASSERT_EQ(done_.size(), 1u);
    EXPECT_EQ(Sends() - before, c.sends);
    EXPECT_EQ(done_[0]->httpCode, c.code);
    EXPECT_EQ(done_[0]->statusCode, c.status_code);
    EXPECT_FALSE(done_[0]->responseBody);
    ASSERT_EQ(done_[0]->tries->size(), c.sends);
    // Every attempt has its own request id.
    std::vector<std::string> ids;
    for (const auto& t : *done_[0]->tries) ids.push_back(t.requestId);
    std::sort(ids.begin(), ids.end());
    // Sorting first lets unique find any repeated id; every attempt must carry its own.
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  }
}

TEST_F(HttpReqMgrTest, UnansweredAttemptsTimeOutAfterTenSeconds) {
  Submit(5, 2);
  ASSERT_EQ(Sends(), 1u);
  // Exactly 10000 ms is still within the budget, and one more millisecond times the attempt out.
  clock_.Advance(10000);
  OnAg([&] { mgr_->CheckTimeout(); });
  Settle();
  EXPECT_EQ(Sends(), 1u);  // 10 s is still within the budget
  clock_.Advance(1);
  OnAg([&] { mgr_->CheckTimeout(); });
  Settle();
  ASSERT_EQ(Sends(), 2u);
  // The timed-out attempt's stream is closed, and the second attempt goes out on a new one.
  EXPECT_EQ(context_->link->closed, std::vector<uint32_t>{4});
  clock_.Advance(10001);
  OnAg([&] { mgr_->CheckTimeout(); });
  Settle();
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_EQ(done_[0]->httpCode, kNAErrTimeout);
  ASSERT_EQ(done_[0]->tries->size(), 2u);
  for (const auto& t : *done_[0]->tries) EXPECT_EQ(t.error, static_cast<int>(kNAErrTimeout));
  // The second timeout ends the request. Both streams are now closed and no third send happens.
  EXPECT_EQ(context_->link->closed, (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(Sends(), 2u);
}

// Each case is one kind of failure with its expected code: a drop with reason 3, a drop or
// response body that does not parse, a stream closed by its link, a transport close with 6, and
// the manager's own DropCurrent.
TEST_F(HttpReqMgrTest, DropsAndStreamClosesAreRetriedWithTheirCodes) {
  proto::HTTPRequestDroped drop;
  drop.set_reason(3);
  struct Case {
    std::function<void(HttpReqMgrTest*)> fail;
    int error;
  } cases[] = {
      {[&](HttpReqMgrTest* t) { t->Answer(kLinkCmdHttpRequestDroped, drop.SerializeAsString()); },
       5200003},
      {[](HttpReqMgrTest* t) { t->Answer(kLinkCmdHttpRequestDroped, "\xff"); }, 5500005},
      {[](HttpReqMgrTest* t) { t->Answer(kLinkCmdHttpResponse, "\xff"); }, 5500005},
      {[](HttpReqMgrTest* t) {
         t->OnAg([t] { t->context_->streams.back()->NotifyClose(kStreamCloseLinkClosed, 0); });
         t->Settle();
       },
       5500004},
      {[](HttpReqMgrTest* t) {
         t->OnAg([t] { t->context_->streams.back()->NotifyClose(kStreamCloseTransport, 6); });
         t->Settle();
       },
       5200006},
      {[](HttpReqMgrTest* t) {
         t->OnAg([t] { t->mgr_->DropCurrent(kNAErrRedirect); });
         t->Settle();
       },
       5500015},
  };
  uint32_t seq = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    done_.clear();
    Submit(++seq, 2);
    // With a limit of 2, the first failure only schedules a retry, and the second ends the request
    // with the failure's code.
    c.fail(this);
    EXPECT_TRUE(done_.empty());
    c.fail(this);
    ASSERT_EQ(done_.size(), 1u);
    EXPECT_EQ(done_[0]->httpCode, static_cast<uint32_t>(c.error));
    ASSERT_EQ(done_[0]->tries->size(), 2u);
    EXPECT_EQ((*done_[0]->tries)[0].error, c.error);
  }
  // After every case, nothing is left pending in the manager.
  OnAg([&] { EXPECT_TRUE(mgr_->IsIdle()); });
}

TEST_F(HttpReqMgrTest, WaitsForDispatchAndConnectThenSends) {
  // While dispatching, the request waits unsent. Dispatch success asks the context for one
  // connect, and connect success sends the waiting request.
  OnAg([&] { context_->state = AgentDispatching; });
  Submit(9);
  EXPECT_EQ(Sends(), 0u);
  OnAg([&] {
    context_->state = AgentDispatchSucceed;
    mgr_->HandleDispatchSuccess();
    EXPECT_EQ(context_->connect_requests, 1);
    context_->state = AgentConnected;
    mgr_->HandleConnectSuccess();
  });
  ASSERT_EQ(Sends(), 1u);
  Answer(kLinkCmdHttpResponse, Response(200, "ok"));
  ASSERT_EQ(done_.size(), 1u);
  const QCNAReqTryInfo& t = (*done_[0]->tries)[0];
  // The try records when dispatch and connect began and ended.
  EXPECT_GT(t.dispatchBegin, 0u);
  EXPECT_GT(t.dispatchEnd, 0u);
  EXPECT_GT(t.connectBegin, 0u);
  EXPECT_GT(t.connectEnd, 0u);
}

TEST_F(HttpReqMgrTest, FullOrBrokenLinksAskForAnotherConnection) {
  OnAg([&] { context_->full = true; });
  Submit(10);
  OnAg([&] {
    context_->full = false;
    context_->full_error = 5003002;
  });
  Submit(11);
  // The context records one reconnect request per submit: false while the link is full, true when
  // it reports the error.
  EXPECT_EQ(context_->reconnects, (std::vector<bool>{false, true}));
  EXPECT_EQ(Sends(), 0u);
  OnAg([&] {
    context_->full_error = 0;
    // One connect success sends both waiting requests.
    mgr_->HandleConnectSuccess();
  });
  EXPECT_EQ(Sends(), 2u);
}

TEST_F(HttpReqMgrTest, NoStreamRetriesEvery200MsWithOneAttemptAtATime) {
  OnAg([&] { context_->stream_error = 5003002; });
  Submit(12, 3);
  // Getting no stream from the context leaves the request pending, with a retry 200 ms later.
  OnAg([&] { EXPECT_EQ(mgr_->pending(), 1u); });
  // A connect while the retry is pending does not start a second attempt.
  OnAg([&] { mgr_->HandleConnectSuccess(); });
  Advance(199);
  EXPECT_EQ(Sends(), 0u);
  Advance(1);    // second attempt
  Advance(200);  // third attempt
  EXPECT_TRUE(done_.empty());
  // Attempts at 0, 200 and 400 ms use up the limit of 3 without sending anything. The retry at 600
  // ms ends the request with the context's stream error.
  Advance(200);  // the retry finds the limit reached
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_EQ(done_[0]->httpCode, 5003002u);
  EXPECT_EQ(done_[0]->tries->size(), 3u);
  // A refused send closes the stream it had.
  OnAg([&] {
    context_->stream_error = 0;
    context_->link->accept_sends = false;
  });
  done_.clear();
  Submit(13, 0);  // a limit of 0 means one try
  Advance(200);
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_EQ(done_[0]->httpCode, kNAErrSendFailed);
  // The send is refused, so the stream it got is closed, and the request ends after its single
  // try.
  EXPECT_EQ(context_->link->closed.size(), 1u);
}

TEST_F(HttpReqMgrTest, NetworkChangeAndResetFailEverythingOnce) {
  struct Case {
    std::function<void(QCNAHttpReqMgr&)> event;
    uint32_t code;
  } cases[] = {{[](QCNAHttpReqMgr& m) { m.OnNetworkChanged(); }, kNAErrNetworkChanged},
               {[](QCNAHttpReqMgr& m) { m.Reset(); }, kNAErrReset}};
  uint32_t seq = 300;
  for (const Case& c : cases) {
    done_.clear();
    Submit(++seq);
    // One request is already on a stream and the second waits for dispatch. The event ends both
    // with the same code.
    OnAg([&] { context_->state = AgentDispatching; });
    Submit(++seq);
    OnAg([&] {
      context_->state = AgentConnected;
      c.event(*mgr_);
      EXPECT_TRUE(mgr_->IsIdle());
    });
    ASSERT_EQ(done_.size(), 2u);
    for (auto& d : done_) EXPECT_EQ(d->httpCode, c.code);
    // The stream of the request in flight is not left on the link.
    EXPECT_EQ(context_->link->closed.back(), context_->streams.back()->GetStreamID());
    // Settling afterwards shows that neither request completes a second time.
    Settle();
    EXPECT_EQ(done_.size(), 2u);
  }
}

}  // namespace
