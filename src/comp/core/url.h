// CUrl: splits a stream URL of the form scheme://host[:port]/app/stream[?query]
// into its parts. The port must be 1-65535 written in decimal digits; a
// bracketed IPv6 host ("[::1]") gives the bare address. No thread and no
// lock: an object belongs to one thread at a time.
#ifndef VEXO_COMP_CORE_URL_H_
#define VEXO_COMP_CORE_URL_H_

#include <cstdint>
#include <string>

namespace AVE {

class CUrl {
 public:
  CUrl() = default;
  ~CUrl() = default;
  CUrl(const CUrl&) = delete;
  CUrl& operator=(const CUrl&) = delete;

  // Frees every part, then splits `url`. 0 when the URL has an application
  // and a stream; 1 otherwise (null URL, no "://", no host, a bad port, no
  // path, or a path without a stream). The parts found before the failure
  // stay readable.
  int Parse(const char* url);
  // Clears every part.
  void Free();

  uint16_t GetPort() const { return port_; }  // 0 when the URL names none
  bool Valid() const { return valid_; }
  const std::string& Url() const { return url_; }
  const std::string& Scheme() const { return scheme_; }
  const std::string& Host() const { return host_; }
  const std::string& PortText() const { return port_text_; }
  // Everything after the slash that follows the host, up to '?'.
  const std::string& Path() const { return path_; }
  // The text after '?'; null when the URL has none.
  const char* Query() const { return has_query_ ? query_.c_str() : nullptr; }
  const std::string& App() const { return app_; }
  const std::string& Stream() const { return stream_; }

 private:
  std::string url_;
  std::string scheme_;
  std::string host_;
  std::string port_text_;
  uint16_t port_ = 0;
  std::string path_;
  std::string query_;
  bool has_query_ = false;
  std::string app_;
  std::string stream_;
  bool valid_ = false;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_URL_H_
