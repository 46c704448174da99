// The head of an HTTP/1.x response as the HTTP-FLV client reads it: the
// status line, then header lines ended by CR LF, LF CR, or a single CR or
// LF, up to the empty line (CR LF only) that ends the head. The "Location"
// header is kept, and for HTTP/1.1 "Transfer-Encoding". Reentrant; no state.
#ifndef VEXO_COMP_CORE_HTTP_RESPONSE_HEAD_H_
#define VEXO_COMP_CORE_HTTP_RESPONSE_HEAD_H_

#include <cstdint>
#include <string>

namespace AVE {

// A header the reader keeps: its name with the colon, and the value of the
// last line that carried it.
struct CHttpHeaderMatcher {
  const char* name;
  std::string value;
  bool matched = false;

  // Takes `line` when it begins with the name (case-sensitive, trailing
  // blanks and line ends cut off) and has a value after the spaces, tabs
  // and colons that follow; true then.
  bool Match(const char* line, int length);
};

struct HttpResponseHead {
  bool http11 = false;
  int status = 0;
  char status_class = 0;  // the first digit
  int length = 0;         // bytes of the head, empty line included
  CHttpHeaderMatcher location{"Location:", {}, false};
  CHttpHeaderMatcher transfer_encoding{"Transfer-Encoding:", {}, false};
};

enum HttpHeadResult : int {
  kHttpHeadMore = 0,           // not complete yet
  kHttpHeadDone = 1,           // complete: head->length bytes
  kHttpHeadBadProtocol = 200,  // neither "HTTP/1.1 " nor "HTTP/1.0 "
  kHttpHeadBadLine = 201,      // a malformed status line, or a head too long
};

// Heads longer than this are refused as malformed.
constexpr int kMaxHttpHeadBytes = 16384;

// Reads the head at the start of `bytes`, logging each header line.
HttpHeadResult ParseHttpResponseHead(const uint8_t* bytes, int length, HttpResponseHead* head);

}  // namespace AVE

#endif  // VEXO_COMP_CORE_HTTP_RESPONSE_HEAD_H_
