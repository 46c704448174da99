/*
 * Implements CFile and the free file functions on top of the vexo::platform stdio wrappers,
 * reporting failures through BaseReport under the module name "vexofile". CFile keeps one FILE*
 * and a copy of its path; Open fills both, Close empties both, and the other members refuse with a
 * report while the stream is null. StreamSize, StreamRead, StreamWrite and OpenReported are shared
 * by CFile and CopyFileData.
 */
#include "base/file/file_util.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/log/base_report.h"
#include "platform/file_system.h"

namespace {

constexpr const char* kModule = "vexofile";
// Largest count handed to one fread or fwrite.
constexpr int64_t kMaxIoChunk = 2147483647;
// Bytes moved per read/write pair in CopyFileData: a 1,200,000-byte file goes as 512,000, 512,000
// and 176,000.
constexpr int64_t kCopyChunk = 512000;

// Size of an open stream, keeping its position; -1 when a seek fails.
int64_t StreamSize(std::FILE* stream) {
  int64_t pos = vexo::platform::FileTell(stream);
  if (pos < 0) return -1;
  if (vexo::platform::FileSeek(stream, 0, SEEK_END) != 0) return -1;
  int64_t size = vexo::platform::FileTell(stream);
  // The original position is restored before returning; if that seek fails the computed size is
  // dropped and -1 returned, so a caller never gets a size with a moved position.
  if (vexo::platform::FileSeek(stream, pos, SEEK_SET) != 0) return -1;
  return size;
}

int64_t StreamRead(std::FILE* stream, void* buffer, int64_t count) {
  int64_t done = 0;
  auto* out = static_cast<char*>(buffer);
  while (done < count) {
    // fread may return fewer bytes than asked, so it loops, asking at most kMaxIoChunk at a time:
    // 3,000,000,000 bytes are asked as 2,147,483,647 and then 852,516,353.
    int64_t want = count - done < kMaxIoChunk ? count - done : kMaxIoChunk;
    size_t got = std::fread(out + done, 1, static_cast<size_t>(want), stream);
    // A zero return (end of file or error, not told apart here) ends the loop, so the caller sees
    // a short count.
    if (got == 0) break;
    done += static_cast<int64_t>(got);
  }
  return done;
}

int64_t StreamWrite(std::FILE* stream, const void* data, int64_t count) {
  int64_t done = 0;
  const auto* in = static_cast<const char*>(data);
  while (done < count) {
    int64_t want = count - done < kMaxIoChunk ? count - done : kMaxIoChunk;
    size_t put = std::fwrite(in + done, 1, static_cast<size_t>(want), stream);
    if (put == 0) break;
    done += static_cast<int64_t>(put);
  }
  return done;
}

// Opens through OpenFileUtf8 with the reports of CFile::Open.
std::FILE* OpenReported(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) {
    BaseReport(kBaseReportError, kModule, __LINE__, "illegal agurment!");
    return nullptr;
  }
  std::FILE* stream = OpenFileUtf8(path, mode);
  if (stream == nullptr) {
    BaseReport(kBaseReportDebug, kModule, __LINE__, "failed to open file[%s]!", path);
  }
  return stream;
}

}  // namespace

namespace vexo::io {

CFile::~CFile() { Close(); }

bool CFile::Open(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) {
    BaseReport(kBaseReportError, kModule, __LINE__, "illegal agurment!");
    return false;
  }
  // A second Open is refused, and the file already open and its path stay as they were.
  if (stream_ != nullptr) {
    BaseReport(kBaseReportWarning, kModule, __LINE__, "CFile object is under used!");
    return false;
  }
  stream_ = OpenReported(path, mode);
  if (stream_ == nullptr) return false;
  path_ = path;
  // Only the stored copy is normalised; the stream was opened with the text as given.
  for (uint32_t i = 0; i < path_.length(); ++i) {
    if (path_.data()[i] == u'\\') path_.data()[i] = u'/';
  }
  return true;
}

void CFile::Close() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  // The path is cleared even when no stream was open, so Close may be called any number of times,
  // including by the destructor after an explicit Close.
  path_.Assign(nullptr, 0);
}

bool CFile::Flush() {
  if (stream_ == nullptr) {
    BaseReport(kBaseReportError, kModule, __LINE__, "illegal operating!");
    return false;
  }
  return std::fflush(stream_) == 0;
}

int64_t CFile::GetSize() {
  if (stream_ == nullptr) {
    BaseReport(kBaseReportError, kModule, __LINE__, "illegal operating!");
    return -1;
  }
  return StreamSize(stream_);
}

int64_t CFile::Read(void* buffer, int64_t count) {
  if (stream_ == nullptr) {
    BaseReport(kBaseReportError, kModule, __LINE__, "illegal operating!");
    return -1;
  }
  // A null buffer or a non-positive count yields 0 without touching the stream, so -1 from Read
  // means the file is not open.
  if (buffer == nullptr || count <= 0) return 0;
  return StreamRead(stream_, buffer, count);
}

int64_t CFile::Write(const void* data, int64_t count) {
  if (stream_ == nullptr) {
    BaseReport(kBaseReportError, kModule, __LINE__, "illegal operating!");
    return -1;
  }
  if (data == nullptr || count <= 0) return 0;
  return StreamWrite(stream_, data, count);
}

}  // namespace vexo::io

std::FILE* OpenFileUtf8(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) {
    BaseReport(kBaseReportError, kModule, __LINE__, "fopen illegal argument!");
    errno = 22;
    return nullptr;
  }
  // Linux takes UTF-8 names as they are; only an empty text has no form.
  if (*path == '\0') {
    BaseReport(kBaseReportError, kModule, __LINE__,
               "failed to convert encoding of filename '%s' from utf8 to utf16!", path);
    errno = 12;
    return nullptr;
  }
  if (*mode == '\0') {
    BaseReport(kBaseReportError, kModule, __LINE__,
               "failed to convert encoding of open-mode '%s' from utf8 to utf16!", mode);
    errno = 12;
    return nullptr;
  }
  return vexo::platform::FileOpen(path, mode);
}

bool IsPathExist(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  return vexo::platform::FilePathStatus(path) != vexo::platform::PathStatus::kNotFound;
}

bool CreatePath(const char* path) {
  if (path == nullptr) {
    BaseReport(kBaseReportError, kModule, __LINE__, "illegal agurment!");
    return false;
  }
  std::string text(path);
  if (text.empty()) return false;

  // The parent: step back over trailing separators, then to the previous one.
  size_t i = text.size();
  while (i > 0 && text[i - 1] == '/') --i;
  while (i > 0 && text[i - 1] != '/') --i;
  // i is 0 when the text has no separator before its last name ("a", "a/"), and then no parent is
  // made; for "/a/b/" the trailing slash is skipped, the scan stops at index 2 and the parent is
  // "/a"; for "/a" the separator is at 0 and the parent is "/".
  if (i > 0) {
    size_t sep = i - 1;
    // The root folder is the parent of "/name".
    std::string parent = sep == 0 ? std::string("/") : text.substr(0, sep);
    // Recursion builds ancestors from the top down; a parent that already exists is left alone, so
    // the recursion stops at the first existing ancestor.
    if (!IsPathExist(parent.c_str()) && !CreatePath(parent.c_str())) {
      BaseReport(kBaseReportWarning, kModule, __LINE__, "failed to create path [%s]!",
                 parent.c_str());
      return false;
    }
  }
  if (IsPathExist(path)) {
    BaseReport(kBaseReportWarning, kModule, __LINE__, "path [%s] is aready existed!", path);
    return false;
  }
  // Only the last folder is made here, and only a platform result of 0 counts as success.
  return vexo::platform::FileMakeDirectory(path) == 0;
}

int64_t GetFileSize(const char* path) {
  std::FILE* stream = OpenFileUtf8(path, "rb");
  if (stream == nullptr) return 0;
  int64_t size = -1;
  if (vexo::platform::FileSeek(stream, 0, SEEK_END) == 0) size = vexo::platform::FileTell(stream);
  std::fclose(stream);
  // A failed seek or tell also gives 0, so an empty file and an unsizable one look the same to
  // callers.
  return size < 0 ? 0 : size;
}

int RemoveFile(const char* path) {
  if (path == nullptr) {
    BaseReport(kBaseReportError, kModule, __LINE__, "remove illegal argument!");
    errno = 22;
    // The error number is both stored in errno and returned, so callers may use either.
    return 22;
  }
  if (*path == '\0') {
    BaseReport(kBaseReportError, kModule, __LINE__,
               "failed to convert encoding of filename '%s' from utf8 to utf16!", path);
    errno = 12;
    return 12;
  }
  return vexo::platform::FileRemove(path);
}

bool TryRemoveFile(const char* path) { return RemoveFile(path) == 0; }

bool CopyFileData(const char* source, const char* destination) {
  // The destination is opened (and so truncated) only once the source is.
  std::FILE* in = OpenReported(source, "rb");
  if (in == nullptr) return false;
  // A file copied onto itself (or a hard link of it) would be truncated by
  // the open below before a byte was read.
  if (destination != nullptr && vexo::platform::FileIsSameAs(in, destination)) {
    std::fclose(in);
    return false;
  }
  std::FILE* out = OpenReported(destination, "wb");
  if (out == nullptr) {
    std::fclose(in);
    return false;
  }
  bool ok = true;
  int64_t size = StreamSize(in);
  // An unsizable source skips the loop and reports failure; a size of 0 also skips it but
  // succeeds, leaving an empty destination.
  if (size < 0) ok = false;
  int64_t total = 0;
  std::vector<char> chunk;
  while (ok && total < size) {
    int64_t n = size - total < kCopyChunk ? size - total : kCopyChunk;
    // Only the last chunk can be smaller, so the vector is allocated at the first, largest size
    // and later resizes only shrink it.
    chunk.resize(static_cast<size_t>(n));
    // A source that ends before its size was reached (it shrank, or it is a
    // stream) stops the copy instead of looping.
    if (StreamRead(in, chunk.data(), n) != n || StreamWrite(out, chunk.data(), n) != n) {
      ok = false;
      break;
    }
    total += n;
  }
  std::fclose(in);
  // The destination's close is checked because buffered data is written then and may fail; the
  // source's close result does not affect the copy.
  if (std::fclose(out) != 0) ok = false;
  return ok;
}
