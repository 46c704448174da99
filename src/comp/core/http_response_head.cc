/*
 * Parses the head of an HTTP/1.x response from a buffer that may hold only part of it.
 * ParseHttpResponseHead resets the head, checks the protocol prefix, reads the three-digit status,
 * then walks the header lines, offering each to the Location matcher and, for HTTP/1.1, to the
 * Transfer-Encoding matcher. Every call starts again from the first byte, so a later call with
 * more bytes of the same response parses everything again. Partial turns an unfinished head into
 * an error once it exceeds kMaxHttpHeadBytes.
 */
#include "comp/core/http_response_head.h"

#include <cstring>

#include "comp/core/engine_log.h"

namespace AVE {

bool CHttpHeaderMatcher::Match(const char* line, int length) {
  // Trailing blanks and line ends are cut before matching, so "Location: /a \r" yields the value
  // "/a".
  while (length > 0 && (line[length - 1] == ' ' || line[length - 1] == '\t' ||
                        line[length - 1] == '\r' || line[length - 1] == '\n')) {
    --length;
  }
  const int name_length = static_cast<int>(std::strlen(name));
  // The name carries its colon and is compared byte for byte, so "location: /a" does not match
  // "Location:".
  if (length < name_length || std::memcmp(line, name, static_cast<size_t>(name_length)) != 0) {
    return false;
  }
  int pos = name_length;
  while (pos < length && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == ':')) ++pos;
  // A header with no value is not taken, and a value from an earlier line is kept.
  if (pos >= length) return false;
  // Each matching line overwrites the value, so the last one wins.
  value.assign(line + pos, static_cast<size_t>(length - pos));
  matched = true;
  return true;
}

namespace {

HttpHeadResult Partial(int length) {
  // Only a head longer than 16384 bytes becomes an error; anything shorter still asks for more
  // bytes.
  if (length > kMaxHttpHeadBytes) {
    LogPrint("[ERROR] http_flv: response header too long [%d]\n", length);
    return kHttpHeadBadLine;
  }
  LogPrint("[INFO] http_flv: partial header, restart header parsing\n\n");
  return kHttpHeadMore;
}

}  // namespace

HttpHeadResult ParseHttpResponseHead(const uint8_t* bytes, int length, HttpResponseHead* head) {
  *head = HttpResponseHead();
  const char* p = reinterpret_cast<const char*>(bytes);
  // Nine bytes are needed to compare the "HTTP/1.x " prefix.
  if (length < 9) return kHttpHeadMore;
  if (std::memcmp(p, "HTTP/1.1 ", 9) == 0) {
    head->http11 = true;
  } else if (std::memcmp(p, "HTTP/1.0 ", 9) != 0) {
    LogPrint("[ERROR] http_flv: protocol error [%.*s]\n", 9, p);
    return kHttpHeadBadProtocol;
  }
  int pos = 9;
  while (pos < length && p[pos] == ' ') ++pos;
  if (length - pos < 3) return kHttpHeadMore;
  int status = 0;
  for (int i = 0; i < 3; ++i) {
    if (p[pos + i] < '0' || p[pos + i] > '9') {
      LogPrint("[ERROR] http_flv: response line error\n");
      return kHttpHeadBadLine;
    }
    status = status * 10 + (p[pos + i] - '0');
  }
  head->status = status;
  // The first digit as a character, e.g. '3' for a 302.
  head->status_class = p[pos];
  const void* cr = std::memchr(p + pos, '\r', static_cast<size_t>(length - pos));
  // The status line must end in CR; until one arrives the parser waits, up to the length limit.
  if (cr == nullptr) return length > kMaxHttpHeadBytes ? Partial(length) : kHttpHeadMore;
  pos = static_cast<int>(static_cast<const char*>(cr) - p);
  // A CR as the last byte may still be followed by its LF.
  if (pos + 1 >= length) return kHttpHeadMore;
  if (p[pos + 1] != '\n') {
    LogPrint("[ERROR] http_flv: response line error\n");
    return kHttpHeadBadLine;
  }
  pos += 2;

  for (;;) {
    // Only CR LF as an empty line ends the head, and the length counts through it: "HTTP/1.1 200
    // OK\r\n\r\n" gives 19.
    if (pos + 1 < length && p[pos] == '\r' && p[pos + 1] == '\n') {
      head->length = pos + 2;
      LogPrint("[INFO] http_flv: --- end of header ---\n");
      return kHttpHeadDone;
    }
    int end = pos;
    while (end < length && p[end] != '\r' && p[end] != '\n') ++end;
    // A line end at the very end may still be the first half of a pair.
    if (end + 1 >= length) return Partial(length);
    const int line_length = end - pos;
    LogPrint("[INFO] http_flv: header -- %.*s\n", line_length, p + pos);
    head->location.Match(p + pos, line_length);
    if (head->http11) head->transfer_encoding.Match(p + pos, line_length);
    const char first = p[end];
    const char second = p[end + 1];
    // Two different line-end bytes (CR LF or LF CR) count as one end, and two equal ones (LF LF)
    // as two; the empty line that follows a single LF does not end the head.
    pos = end + ((second == '\r' || second == '\n') && second != first ? 2 : 1);
  }
}

}  // namespace AVE
