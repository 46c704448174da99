// Small texts from the system and from peers: the time-zone text of the log
// header (and its reading back), the OS version text made from a kernel
// release text, IPv4 and IPv6 address texts, and the nameserver lines of a
// resolv.conf text.
//
// Input: [kind byte][text...].
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log/log_header.h"
#include "base/log/platform_version.h"
#include "base/net/socket_api.h"
#include "fuzz/fuzz_support.h"
#include "kernel/modules/dns/qc_net_monitor_linux.h"
#include "platform/net_socket.h"
#include "platform/sysinfo_host.h"

namespace {

namespace net = vexo::platform::net;

// The text must be empty outside -900..900, and otherwise exactly ten characters shaped "UTC
// +HH:MM". A '+' stands for minutes_west <= 0: -330 gives "UTC +05:30", and 5*60+30 = 330, negated
// for the '+', reads back as -330.
void TimeZone(fuzz::Reader& in) {
  // The cast to int16_t turns a U16 above 32767 into negative minutes, so both signs are reached;
  // the seeds store -480 in its 16-bit form.
  const int minutes_west = static_cast<int16_t>(in.U16());
  std::string text = FormatTimeZone(minutes_west);
  if (minutes_west < -900 || minutes_west > 900) {
    FUZZ_CHECK(text.empty(), "no text outside -900..900");
    return;
  }
  char sign = 0;
  int hours = -1, minutes = -1;
  FUZZ_CHECK(
      text.size() == 10 && std::sscanf(text.c_str(), "UTC %c%2d:%2d", &sign, &hours, &minutes) == 3,
      "shape: " + text);
  int back = hours * 60 + minutes;
  FUZZ_CHECK(minutes < 60 && (sign == '+' ? -back : back) == minutes_west &&
                 (sign == '+') == (minutes_west <= 0),
             "reads back: " + text);
}

// The text must begin with three unsigned numbers joined by '_', followed by "_0"; %n records how
// many characters matched, so that the rest can be checked.
void KernelRelease(const std::string& release) {
  std::string text = OSVersionTextFromRelease(release);
  // "a_b_c_0" and, when the release has more, "_" and the rest.
  unsigned numbers[3];
  int used = 0;
  FUZZ_CHECK(std::sscanf(text.c_str(), "%u_%u_%u_0%n", &numbers[0], &numbers[1], &numbers[2],
                         &used) == 3 &&
                 used > 0,
             "shape: " + text);
  // After "_0" there is either nothing, or '_' followed by a tail that must equal the end of the
  // release text.
  std::string extra = text.substr(static_cast<size_t>(used));
  if (!extra.empty()) {
    FUZZ_CHECK(extra[0] == '_' && extra.size() > 1, "extra part: " + text);
    extra.erase(0, 1);
    FUZZ_CHECK(release.size() >= extra.size() &&
                   release.compare(release.size() - extra.size(), extra.size(), extra) == 0,
               "the extra part is the end of the release: " + text);
  }
  // The leading number, wrapping like any unsigned count.
  unsigned first = 0;
  // The release's leading digits are summed the way unsigned arithmetic wraps. A release with no
  // leading digit, such as "", must give 0 as the first number.
  for (size_t i = 0; i < release.size() && release[i] >= '0' && release[i] <= '9'; ++i) {
    first = first * 10 + static_cast<unsigned>(release[i] - '0');
  }
  FUZZ_CHECK(numbers[0] == first, "major number: " + text);
}

void AddressTexts(const std::string& text) {
  net::Address a;
  bool v4 = net::ParseAddressAs(net::Family::kIPv4, text.c_str(), 0, &a);
  // This returns a buffer or null; std::free below releases it on both paths, and freeing null
  // does nothing.
  unsigned char* raw = vexosocket_parse_ipv4(text.c_str());
  FUZZ_CHECK((raw != nullptr) == v4, "both IPv4 parsers agree: " + text);
  if (v4) {
    FUZZ_CHECK(std::memcmp(raw, a.ip, 4) == 0, "same address bytes: " + text);
    std::string canonical = net::FormatAddress(a);
    net::Address again;
    FUZZ_CHECK(net::ParseAddressAs(net::Family::kIPv4, canonical.c_str(), 0, &again) &&
                   std::memcmp(again.ip, a.ip, 4) == 0,
               "formatted address parses back: " + canonical);
  }
  std::free(raw);

  net::Address any;
  // This parser accepts either family, so the round trip compares the family and all 16 address
  // bytes.
  if (net::ParseAddress(text.c_str(), 0, &any)) {
    std::string canonical = net::FormatAddress(any);
    net::Address again;
    FUZZ_CHECK(net::ParseAddress(canonical.c_str(), 0, &again) && again.family == any.family &&
                   std::memcmp(again.ip, any.ip, 16) == 0,
               "formatted address parses back: " + canonical);
  }

  vexo::strutf8 dotted = vexosocket_hex_to_ipv4(text.c_str());
  // Only a nine-character text, such as the seed "c000:020a", may give a dotted text, and that
  // text must parse as IPv4. Any other length must give nothing.
  if (text.size() == 9) {
    net::Address hex;
    FUZZ_CHECK(
        dotted.length() > 0 && net::ParseAddressAs(net::Family::kIPv4, dotted.data(), 0, &hex),
        "hex address gives an IPv4 text: " + text);
  } else {
    FUZZ_CHECK(dotted.length() == 0, "only 9 characters give an address");
  }
}

// Lines are counted as newlines plus one, so a text with no newline is one line.
void ResolvConf(const std::string& text) {
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  std::list<std::string> servers = ParseResolvConfServers(text);
  FUZZ_CHECK(servers.size() <= lines, "at most one server a line");
  for (const std::string& s : servers) {
    net::Address a;
    // Every server must be the canonical IPv4 text of its own parse, so the seed's IPv6 nameserver
    // line must not come back.
    FUZZ_CHECK(
        net::ParseAddressAs(net::Family::kIPv4, s.c_str(), 0, &a) && net::FormatAddress(a) == s,
        "a server is a canonical IPv4 text: " + s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const uint8_t kind = in.Byte();
  // Kind 0 reads binary minutes from the input. Kinds 1 and 2 cut the text at its first NUL, while
  // resolv.conf text keeps all of its bytes.
  if (kind % 4 == 0) {
    TimeZone(in);
    return 0;
  }
  std::string text = in.Rest();
  switch (kind % 4) {
    case 1:
      KernelRelease(text.substr(0, text.find('\0')));
      break;
    case 2:
      AddressTexts(text.substr(0, text.find('\0')));
      break;
    default:
      ResolvConf(text);
      break;
  }
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  // 900 is the last value with a text and 901 the first without.
  for (int minutes : {-480, 0, 330, -765, 900, 901}) {
    seeds.Add(Writer().Byte(0).U16(static_cast<uint16_t>(minutes)));
  }
  // This machine's own release, and the shapes other kernels give.
  for (std::string release : {vexo::platform::KernelRelease(), std::string("6.1.0-18-amd64"),
                              std::string("5.15"), std::string("4.19.0.6-rt"), std::string("")}) {
    seeds.Add(Writer().Byte(1).Bytes(release));
  }
  for (const char* address :
       {"192.0.2.10", "::ffff:198.51.100.7", "2001:db8::1", "c000:020a", "1.2.3"}) {
    seeds.Add(Writer().Byte(2).Bytes(address));
  }
  seeds.Add(Writer().Byte(3).Bytes(
      "# generated\nnameserver 192.0.2.53\nnameserver 2001:db8::53\nsearch example\n"
      "nameserver\t198.51.100.53 # second\noptions edns0\n"));
}
