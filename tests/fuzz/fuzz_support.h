// What every fuzz target shares: a front-to-back reader of the fuzzer's
// bytes, the seed corpus each target writes with the project's own writers,
// and a check that aborts with a message (so libFuzzer keeps the input).
//
// Each target defines LLVMFuzzerTestOneInput and fuzz::WriteSeeds; the common
// main (fuzz_main.cc) runs libFuzzer's driver, or writes the seeds with
// `--write-seeds <folder>`.
#ifndef VEXO_TESTS_FUZZ_FUZZ_SUPPORT_H_
#define VEXO_TESTS_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// Reads the input from the front. Past the end every read gives zeros and
// empty texts, so a target never has to check for a short input.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  size_t left() const { return size_ - pos_; }

  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  bool Bool() { return (Byte() & 1) != 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }
  uint64_t U64() { return U32() | (static_cast<uint64_t>(U32()) << 32); }

  // Up to `n` bytes (fewer at the end).
  std::string Bytes(size_t n) {
    n = n < left() ? n : left();
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }
  // A length byte, then that many bytes.
  std::string ShortText() { return Bytes(Byte()); }
  // Everything not read yet.
  std::string Rest() { return Bytes(left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Builds inputs in the shape Reader reads them, for the seed corpora.
class Writer {
 public:
  Writer& Byte(uint8_t b) {
    bytes_.push_back(static_cast<char>(b));
    return *this;
  }
  Writer& U16(uint16_t v) { return Byte(v & 0xFF).Byte(v >> 8); }
  Writer& U32(uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
  Writer& U64(uint64_t v) {
    return U32(static_cast<uint32_t>(v)).U32(static_cast<uint32_t>(v >> 32));
  }
  Writer& Bytes(std::string_view b) {
    bytes_.append(b.data(), b.size());
    return *this;
  }
  Writer& ShortText(std::string_view b) {
    if (b.size() > 255) b = b.substr(0, 255);
    return Byte(static_cast<uint8_t>(b.size())).Bytes(b);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The seed corpus of one target.
class Seeds {
 public:
  void Add(std::string_view bytes) { items_.emplace_back(bytes); }
  void Add(const Writer& w) { Add(w.bytes()); }
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::vector<std::string> items_;
};

// Defined by each target: its seeds, made with the project's own writers
// where the input is a format the project writes.
void WriteSeeds(Seeds& seeds);

// Prints the failed condition and the message, then aborts.
[[noreturn]] void Fail(const char* file, int line, const char* condition, const std::string& what);

// Printable form of bytes for failure messages.
std::string Hex(std::string_view bytes);

}  // namespace fuzz

// A property of the code under test; a failure is a finding.
#define FUZZ_CHECK(condition, what)                                         \
  do {                                                                      \
    if (!(condition)) ::fuzz::Fail(__FILE__, __LINE__, #condition, (what)); \
  } while (0)

#endif  // VEXO_TESTS_FUZZ_FUZZ_SUPPORT_H_
