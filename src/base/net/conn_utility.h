// QCUtility: the connection library's small shared routines: URL parts,
// request and sequence ids, text conversions, environment names, the HTTP
// client's error codes and the library's version values.
//
// Every routine may run on any thread at once. The only shared state is the
// process-wide sequence counter, changed only by atomic increments. Nothing
// throws; failures give empty texts or false.
#ifndef VEXO_BASE_NET_CONN_UTILITY_H_
#define VEXO_BASE_NET_CONN_UTILITY_H_

#include <cstdint>
#include <string>

#include "base/strings/strutf8.h"

namespace QCUtility {

// URL parts, host and port from one parse by the HTTP client library's URL
// parser, so user information ("user:pw@") and bracketed IPv6 literals are
// understood; the scheme may be any scheme. An IPv6 host is returned without
// its brackets. An empty URL logs "<operation>, no url"; a URL that does not
// open with a scheme and "://", or one the parser refuses, logs
// "<operation>, invalid url: <url>" (user information masked); both give an
// empty text. A URL that ends right after "://" gives an empty text without a
// log line.
vexo::strutf8 GetBaseUrl(const vexo::strutf8& url);
std::string GetBaseUrlString(const std::string& url);
// The port as given in the URL, or an empty text when it names none.
std::string GetUrlPort(const std::string& url);

// The next value of the process-wide sequence counter (never 0: an increment
// that lands on 0 is followed by a second one). Concurrent callers always get
// different values.
uint32_t NextSeq();
// The low 32 bits of (unix time in seconds * 10000), plus NextSeq().
uint64_t MakeSeqId();
// "<microseconds since 1970>-<NextSeq()>".
std::string MakeRequestId();
// "test", "online", "alpha" for 0, 1, 2; empty for any other number.
std::string GetEnvName(int env);

// True when the NUL-terminated bytes form complete UTF-8 sequences by their
// lead bytes (over-long forms and surrogates are not checked); an empty or
// null text is true.
bool IsUtf8(const char* text);
// Text in the current locale's multibyte encoding to a wide string; empty
// when the conversion fails.
std::wstring LocalToWide(const std::string& text);
// UTF-8 to the current locale's multibyte encoding. False, `out` untouched,
// when the input is empty or a step yields nothing; else true.
bool Utf8ToLocal(const std::string& text, std::string& out);
// Wide string to UTF-8; empty when a character is not a Unicode scalar value.
std::string WideToUtf8(const std::wstring& text);

// The HTTP client library's description of an error code.
std::string GetHttpErrorString(int code);
// 97: the codes the classifiers know are 0 to 96.
int GetHttpErrorCount();
// Codes 6, 7, 28, 52, 55, 56 (resolve, connect, time-out, nothing received,
// send, receive).
bool IsNetworkError(int code);
// Codes 35 and 60 (TLS handshake, peer verification).
bool IsCertificateError(int code);

// The connection library's version text (42 characters) and net-agent
// version number (17).
std::string GetVersion();
int GetNetAgentVersion();

namespace testing {
// Sets the sequence counter, so that tests can force a wrap-around.
void SetSeqCounter(uint32_t value);
}  // namespace testing

}  // namespace QCUtility

#endif  // VEXO_BASE_NET_CONN_UTILITY_H_
