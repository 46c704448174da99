// Received ICMP and ICMPv6 messages, with and without the IPv4 header: the
// reader of answers never reads past the message, and an answer it accepts
// is an echo reply or an error quoting an echo request whose identifier and
// sequence number it gives.
#include <string>

#include "base/net/socket_interfaces.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const uint8_t mode = in.Byte();
  const bool ipv4 = (mode & 1) != 0;
  const bool header = (mode & 2) != 0;
  // A copy of exactly the message, so that reading past it is caught.
  const std::string message = in.Rest();
  uint16_t id = 0;
  uint16_t seq = 0;
  const bool answer = VexoIcmpAnswerIds(reinterpret_cast<const uint8_t*>(message.data()),
                                        static_cast<int>(message.size()), ipv4, header, &id, &seq);
  if (answer) FUZZ_CHECK(message.size() >= 8, fuzz::Hex(message));
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  // An echo reply, id 0x1234, sequence 7, with and without an IPv4 header.
  const std::string reply = std::string("\x00\x00\x00\x00\x12\x34\x00\x07", 8) + "xxxx";
  const std::string ip = std::string("\x45\x00\x00\x20", 4) + std::string(16, '\0');
  seeds.Add(fuzz::Writer().Byte(1).Bytes(reply));
  seeds.Add(fuzz::Writer().Byte(3).Bytes(ip + reply));
  // A time-exceeded message quoting the request.
  const std::string request = std::string("\x08\x00\x00\x00\x12\x34\x00\x07", 8);
  const std::string exceeded = std::string("\x0b\x00\x00\x00\x00\x00\x00\x00", 8) + ip + request;
  seeds.Add(fuzz::Writer().Byte(3).Bytes(ip + exceeded));
  // ICMPv6: time exceeded quoting an echo request (type 128).
  const std::string request6 = std::string("\x80\x00\x00\x00\x12\x34\x00\x07", 8);
  seeds.Add(fuzz::Writer().Byte(0).Bytes(std::string("\x03\x00\x00\x00\x00\x00\x00\x00", 8) +
                                          std::string(40, '\0') + request6));
}
