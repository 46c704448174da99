// Packet decryption fed arbitrary packets, and packets a sender enciphered
// with bytes flipped, cut or appended, between key changes of any length.
// Nothing crashes or reads outside a packet; a packet that comes back
// deciphered is no longer than what went in, keeps its header but for bit
// 0x01, which is cleared; an untouched enciphered packet comes back as the
// clear packet whenever the receiver holds the sender's key.
#include <cstring>
#include <string>

#include "comp/core/engine_log.h"
#include "comp/transport/packet_crypto.h"
#include "fuzz/fuzz_support.h"

namespace {

void Quiet(int, const char*) {}

const uint8_t kKeys[3][32] = {
    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
    {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB,
     0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7},
    {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4,
     3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8},
};
const int kKeyLengths[3] = {16, 24, 32};

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Decrypts `packet`; checks what comes back. Returns the clear bytes, or
// nothing when the packet came back unchanged.
std::string Decrypt(AVE::CPacketCrypto& crypto, const std::string& packet) {
  AVE::CDataFrame in;
  in.Assign(U8(packet), static_cast<int>(packet.size()));
  bool give_up = false;
  AVE::CDataBufferImpl* out = crypto.Decrypt(&in, &give_up);
  FUZZ_CHECK(out != nullptr, "a packet comes back");
  if (out == &in) {
    FUZZ_CHECK(std::string(reinterpret_cast<const char*>(in.data[0]), in.length[0]) == packet,
               "an undecipherable packet comes back unchanged");
    return std::string();
  }
  const int n = out->length[0];
  FUZZ_CHECK(n >= 22 && n <= static_cast<int>(packet.size()), "clear packet within the input");
  FUZZ_CHECK((out->data[0][0] & 0x01) == 0 && (out->data[0][0] | 0x01) == (U8(packet)[0] | 0x01),
             "byte 0 keeps all but the enciphered bit");
  FUZZ_CHECK(std::memcmp(out->data[0] + 1, packet.data() + 1, 21) == 0, "header kept");
  return std::string(reinterpret_cast<const char*>(out->data[0]), static_cast<size_t>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AVE::SetLogCallback(&Quiet);
  fuzz::Reader in(data, size);
  AVE::CPacketCrypto sender;
  AVE::CPacketCrypto receiver;
  int sender_key = -1;
  bool receiver_has[3] = {};
  while (!in.empty()) {
    const uint8_t op = in.Byte();
    switch (op % 4) {
      case 0: {  // any bytes
        Decrypt(receiver, in.Bytes(in.U16() % 1400));
        break;
      }
      case 1: {  // a key for either side
        const int k = (op >> 2) % 3;
        if ((op & 0x20) != 0) {
          sender.SetKey(kKeys[k], kKeyLengths[k]);
          sender_key = k;
        } else {
          receiver.SetKey(kKeys[k], kKeyLengths[k]);
          receiver_has[k] = true;
        }
        break;
      }
      case 2: {  // any key for the receiver: refused, taken, or all dropped
        const std::string key = in.Bytes(in.Byte() % 40);
        // An accepted key may push out any of the fixed ones; only those set
        // after it are known to be held.
        if (receiver.SetKey(U8(key), static_cast<int>(key.size())) == 0) {
          receiver_has[0] = receiver_has[1] = receiver_has[2] = false;
        }
        break;
      }
      default: {  // a packet the sender enciphered, then damaged
        std::string clear = in.Bytes(22 + in.U16() % 1100);
        if (clear.size() < 22) break;
        clear[0] = static_cast<char>(((op & 0x04) != 0 ? 0x30 : 0x20) | (clear[0] & 0x0E));
        AVE::CDataFrame frame;
        frame.Assign(U8(clear), static_cast<int>(clear.size()));
        AVE::CDataBufferImpl* enc = sender.Encrypt(&frame);
        if (enc == &frame) break;
        std::string packet(reinterpret_cast<const char*>(enc->data[0]),
                           static_cast<size_t>(enc->length[0]));
        const int changes = in.Byte() % 4;
        for (int i = 0; i < changes; ++i) {
          const uint8_t how = in.Byte();
          const size_t at = in.U16() % packet.size();
          if (how % 3 == 0) {
            packet[at] = static_cast<char>(packet[at] ^ static_cast<char>(in.Byte() | 1));
          } else if (how % 3 == 1) {
            packet.resize(at);
          } else {
            packet += in.Bytes(in.Byte() % 32);
          }
          if (packet.empty()) break;
        }
        if (packet.empty()) break;
        const std::string back = Decrypt(receiver, packet);
        // Up to three keys held; a vector from the header's sequence.
        if (changes == 0 && sender_key >= 0 && receiver_has[sender_key] &&
            receiver.KeyCount() > 0) {
          std::string expected = clear;
          expected[0] = static_cast<char>(expected[0] & ~0x01);
          FUZZ_CHECK(back == expected, "an undamaged packet deciphers with a held key");
        }
        break;
      }
    }
  }
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  for (int k = 0; k < 3; ++k) {
    fuzz::Writer w;
    w.Byte(static_cast<uint8_t>(1 | (k << 2) | 0x20));  // sender key
    w.Byte(static_cast<uint8_t>(1 | (k << 2)));         // receiver key
    for (int len : {0, 1, 15, 16, 100, 1100}) {
      std::string p(static_cast<size_t>(22 + len), '\0');
      for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i * 13 + k);
      p[12] = static_cast<char>(k == 1 ? 0x04 : 0x08);  // video codec 1 or 2
      w.Byte(static_cast<uint8_t>(3 | (k == 1 ? 0x04 : 0))).U16(static_cast<uint16_t>(len));
      w.Bytes(p).Byte(static_cast<uint8_t>(len % 2));  // one change on odd lengths
      if (len % 2 != 0) w.Byte(0).U16(40).Byte(0x10);
    }
    w.Byte(2).Byte(20).Bytes(std::string(20, 'k'));
    w.Byte(0).U16(30).Bytes(std::string(30, '\x21'));
    seeds.Add(w);
  }
}
