// File access of the base library: a small stdio file class and free
// functions to create folder paths, test paths, size, copy and remove files.
//
// Paths and open modes are UTF-8 texts. Failures give the neutral result
// listed with each function and, where a text is listed, one BaseReport with
// module "vexofile"; functions that fail with an error number also store it
// in errno. Nothing throws.
//
// Concurrency: a CFile is used by one thread at a time; the free functions
// are reentrant.
#ifndef VEXO_BASE_FILE_FILE_UTIL_H_
#define VEXO_BASE_FILE_FILE_UTIL_H_

#include <cstdint>
#include <cstdio>

#include "base/strings/strutf16.h"

namespace vexo::io {

// Holds at most one open stdio file; the destructor closes it.
class CFile {
 public:
  CFile() = default;
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;
  virtual ~CFile();

  // Opens `path` with a stdio `mode` ("rb", "wb+", ...). False for a null
  // argument, when a file is open already (that file stays open) or when the
  // open fails.
  bool Open(const char* path, const char* mode);
  void Close();
  // False when not open or the flush fails.
  bool Flush();
  // Size in bytes (the position is kept); -1 when not open or a seek fails.
  int64_t GetSize();
  // Reads up to `count` bytes, stopping early at the first read that gives
  // nothing. Returns the bytes read, -1 when not open.
  int64_t Read(void* buffer, int64_t count);
  // Writes up to `count` bytes the same way. Returns the bytes written, -1
  // when not open.
  int64_t Write(const void* data, int64_t count);

  bool IsOpen() const { return stream_ != nullptr; }
  // The open stream (null when closed), for the platform calls that need it.
  std::FILE* stream() const { return stream_; }

 private:
  std::FILE* stream_ = nullptr;
  // The path of the open file, backslashes turned into slashes; empty when
  // nothing is open.
  vexo::strutf16 path_;
};

}  // namespace vexo::io

// A stdio stream for `path` opened with `mode`, or null. Null argument:
// errno 22; a text that cannot be converted: errno 12. Other openers may read
// and write the file meanwhile.
std::FILE* OpenFileUtf8(const char* path, const char* mode);

// True unless the existence test fails with "no such file or directory" (a
// failure for any other reason counts as existing). Null or empty: false.
bool IsPathExist(const char* path);

// Creates the folder `path` and its missing parents. True when the folder
// itself was created; false when it exists already ("path [%s] is aready
// existed!"), when a parent cannot be made, or for a null or empty path.
bool CreatePath(const char* path);

// Size of the file in bytes; 0 when it cannot be opened or sized.
int64_t GetFileSize(const char* path);

// 0 when removed, -1 when the removal failed, 22 for a null path.
int RemoveFile(const char* path);
// True when RemoveFile returned 0.
bool TryRemoveFile(const char* path);

// Copies the source file's bytes to the destination (created or truncated)
// in chunks of 512,000 bytes. False when a file cannot be opened, the
// destination is the source itself (which is left as it is), the source
// cannot be sized, or a chunk cannot be read or written completely (a source
// that ends before its size was reached).
bool CopyFileData(const char* source, const char* destination);

#endif  // VEXO_BASE_FILE_FILE_UTIL_H_
