/*
 * Wire helpers for the fake hub: frame heads in three forms, a reader that buffers bytes and cuts
 * out whole frames, and an AES-CBC chain whose IV carries over from one message to the next. Every
 * head starts with the byte 0xAF, a zero byte, a 2-byte command and a 4-byte body length, all
 * big-endian. Multi-TCP adds a 4-byte stream id, and every form except dispatch ends with a flags
 * byte and a pad byte. Md5 derives each chain's first IV from the secret.
 */
#include "servers/accesshub/hub_wire.h"

#include <openssl/evp.h>

#include <memory>

namespace hubtest {

// Matches EncodeFrame: 8 common bytes, plus flags and pad (10), plus the stream id (14); an
// out-of-range form gives 0.
size_t HeadSize(HeadForm form) {
  switch (form) {
    case HeadForm::kAccessHub:
      return 10;
    case HeadForm::kDispatch:
      return 8;
    case HeadForm::kMultiTcp:
      return 14;
  }
  return 0;
}

namespace {

// Reads n bytes big-endian starting at `at`; the caller must make sure that many bytes are
// present.
uint32_t ReadBig(std::string_view s, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// For example v = 0x0102 with n = 4 appends 00 00 01 02; bits above 8*n are dropped.
void WriteBig(std::string& s, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string EncodeFrame(HeadForm form, const HubFrame& frame) {
  std::string out;
  out.push_back(static_cast<char>(0xAF));
  out.push_back(0);
  WriteBig(out, frame.command, 2);
  WriteBig(out, static_cast<uint32_t>(frame.body.size()), 4);
  if (form == HeadForm::kMultiTcp) WriteBig(out, frame.stream, 4);
  if (form != HeadForm::kDispatch) {
    out.push_back(static_cast<char>(frame.flags));
    out.push_back(static_cast<char>(frame.pad));
  }
  return out + frame.body;
}

FrameReader::Status FrameReader::Next(HubFrame* frame) {
  const size_t head = HeadSize(form_);
  // Drops bytes before the first 0xAF, or all of them if there is none, so junk between frames is
  // skipped; a buffer that already starts at a head is left as it is.
  size_t start = pending_.find(static_cast<char>(0xAF));
  pending_.erase(0, start == std::string::npos ? pending_.size() : start);
  if (pending_.size() < head) return Status::kMore;
  uint32_t length = ReadBig(pending_, 4, 4);
  // Checked before waiting for the body, so an oversized length is reported as soon as the head is
  // complete; the head is not consumed, so later calls report kTooLong again.
  if (length > max_body_) return Status::kTooLong;
  if (pending_.size() < head + length) return Status::kMore;
  HubFrame f;
  f.command = static_cast<uint16_t>(ReadBig(pending_, 2, 2));
  if (form_ == HeadForm::kMultiTcp) f.stream = ReadBig(pending_, 8, 4);
  if (form_ != HeadForm::kDispatch) {
    // In both forms that carry them, flags and pad are the head's last two bytes.
    f.flags = static_cast<uint8_t>(pending_[head - 2]);
    f.pad = static_cast<uint8_t>(pending_[head - 1]);
  }
  f.body = pending_.substr(head, length);
  pending_.erase(0, head + length);
  *frame = std::move(f);
  return Status::kFrame;
}

std::string Md5(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  // Maps '0' to '9' and 'a' to 'f' in either case to values 0 to 15.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    // A space skips one position: the decrement and the loop's += 2 move one byte on; an odd final
    // digit is ignored.
    if (hex[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// Both directions of a stream start from IV = MD5(secret), and after that iv_ follows the last
// ciphertext block.
CbcChain::CbcChain(std::string secret) : secret_(std::move(secret)), iv_(Md5(secret_)) {}

bool CbcChain::Run(bool encrypt, std::string_view in, std::string* out) {
  // The key size follows the secret's length: 16, 24 or 32 bytes, and any other length fails.
  const EVP_CIPHER* cipher = secret_.size() == 16   ? EVP_aes_128_cbc()
                             : secret_.size() == 24 ? EVP_aes_192_cbc()
                             : secret_.size() == 32 ? EVP_aes_256_cbc()
                                                    : nullptr;
  if (cipher == nullptr || in.size() % 16 != 0) return false;
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                 EVP_CIPHER_CTX_free);
  auto* key = reinterpret_cast<const unsigned char*>(secret_.data());
  auto* iv = reinterpret_cast<const unsigned char*>(iv_.data());
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) return false;
  // Padding is off because Seal pads with zeros itself, so output length equals input length and
  // the input must be whole 16-byte blocks, as checked above.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  out->assign(in.size(), '\0');
  int n = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out->data());
  // Empty input skips the update and succeeds with empty output.
  if (!in.empty() &&
      EVP_CipherUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1) {
    return false;
  }
  return true;
}

bool CbcChain::Seal(std::string_view plain, std::string* cipher, uint8_t* pad) {
  std::string padded(plain);
  *pad = static_cast<uint8_t>((16 - padded.size() % 16) % 16);
  padded.append(*pad, '\0');
  if (!Run(true, padded, cipher)) return false;
  // The last ciphertext block becomes the next IV, chaining messages as one CBC stream, so both
  // ends must handle the same messages in the same order; an empty message leaves the IV as it
  // was.
  if (cipher->size() >= 16) iv_ = cipher->substr(cipher->size() - 16);
  return true;
}

bool CbcChain::Open(std::string_view cipher, uint8_t pad, std::string* plain) {
  // Returns before decrypting, so on failure iv_ does not change.
  if (pad > cipher.size()) return false;
  if (!Run(false, cipher, plain)) return false;
  plain->resize(plain->size() - pad);
  // Takes the IV from the ciphertext, as Seal does, which keeps this chain in step with the peer's
  // sealing chain.
  if (cipher.size() >= 16) iv_ = std::string(cipher.substr(cipher.size() - 16));
  return true;
}

}  // namespace hubtest
