// CHttpFlvClient: fetches a live FLV stream over HTTP, HTTPS or QUIC and
// hands each audio and video tag to its owner. One GET (or HEAD) request on
// a reliable connection; the response head is read (a 3xx reports its
// Location), the body is read plainly or through the chunked decoder, then
// the FLV header and tags. Progress and errors go to one state callback.
//
// States: 0 idle, 1 connected and request sent, 2 response arriving, 3 2xx
// head complete, 4 FLV header read, 5 stopping, 6 closed (final).
// Errors: 200 not HTTP/1.x, 201 malformed status line, a 3xx without
// Location, another status, or a head longer than kMaxHttpHeadBytes; 202 not
// FLV; 203 closed for another reason; 204 chunked body undecodable; 205
// redirect (the state callback gets a RedirectRecord in place of extra).
//
// Thread rules: Start and Stop belong to the owner's thread and wait for the
// connection to stop; they must not run in one of the client's callbacks.
// Everything else, the owner's callbacks included, runs on the connection's
// thread (the TCP worker or the QUIC library's worker). Callbacks are set
// before Start.
#ifndef VEXO_COMP_CORE_HTTP_FLV_CLIENT_H_
#define VEXO_COMP_CORE_HTTP_FLV_CLIENT_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "comp/core/flv_tag_reader.h"
#include "comp/core/http_chunk_decoder.h"
#include "comp/core/reliable_conn.h"
#include "comp/core/url.h"

namespace AVE {

class CHttpFlvClient {
 public:
  enum State : int {
    kIdle = 0,
    kRequestSent = 1,
    kResponseArriving = 2,
    kHeadComplete = 3,
    kFlvHeaderRead = 4,
    kStopping = 5,
    kClosed = 6,
  };
  enum Error : int {
    kNoError = 0,
    kNotHttp = 200,
    kBadResponse = 201,
    kNotFlv = 202,
    kConnectionClosed = 203,
    kBadChunk = 204,
    kRedirect = 205,
  };
  // What the state callback gets in place of extra with error 205.
  struct RedirectRecord {
    void* extra;
    const char* location;
    int length;
  };
  // (context, data, size, timestamp in ms).
  using TagCallback = CFlvTagReader::TagCallback;
  // (context, state, error, URL, extra).
  using StateCallback = CallbackOf<int, int, int, const char*, void*>;

  explicit CHttpFlvClient(bool use_quic);
  ~CHttpFlvClient();
  CHttpFlvClient(const CHttpFlvClient&) = delete;
  CHttpFlvClient& operator=(const CHttpFlvClient&) = delete;

  void SetAudioCallback(TagCallback callback) { audio_ = callback; }
  void SetVideoCallback(TagCallback callback) { video_ = callback; }
  void SetStateCallback(StateCallback callback) { state_callback_ = callback; }

  // Stops a running request, then connects for `url` (to `address` when it
  // is not empty, else to the URL's host) and sends the request (HEAD when
  // `head`). 0; -1 for a malformed URL.
  int Start(const char* url, const char* address, void* extra, bool head);
  // Ends the request; its close reports state 6 with error 0.
  void Stop();

  int state() const { return state_.load(); }
  int error() const { return error_.load(); }

 private:
  static int OnConnected(void* self);
  static int OnClosed(void* self);
  static int DropData(void* self, const uint8_t* bytes, int length);
  static int OnResponse(void* self, const uint8_t* bytes, int length);
  static int OnPlainBody(void* self, const uint8_t* bytes, int length);
  static int OnChunkedBody(void* self, const uint8_t* bytes, int length);
  static int OnDecoded(void* self, const uint8_t* bytes, int length);
  static int OnAudio(void* self, const uint8_t* data, int size, uint32_t timestamp);
  static int OnVideo(void* self, const uint8_t* data, int size, uint32_t timestamp);
  static int OnFlvEvent(void* self, int event);

  void Report(int state, int error, void* extra);
  // Reports (current state, error) and disconnects; -1.
  int Fail(int error);

  std::unique_ptr<CReliableConn> conn_;
  CUrl url_;
  TagCallback audio_;
  TagCallback video_;
  StateCallback state_callback_;
  std::atomic<int> state_{kIdle};
  std::atomic<int> error_{kNoError};
  std::atomic<bool> stopping_{false};  // inside Stop
  void* extra_ = nullptr;
  HttpChunkDecoder chunks_;
  CFlvTagReader flv_;
  bool head_ = false;
  uint16_t port_ = 0;
  bool chunk_eof_logged_ = false;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_HTTP_FLV_CLIENT_H_
