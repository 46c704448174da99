/*
 * Thin wrappers over POSIX file calls that return -1, false or null on failure with the reason in
 * errno; a null argument is answered with EINVAL before any system call. Unique files come from
 * mkostemp, and syncing runs fflush then fsync, so the pieces fit a create, write, FileSyncStream,
 * FileRename, FileSyncDirectory sequence.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vexo::platform {

std::FILE* FileOpen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // "e": close-on-exec, so a child process never inherits a cache file.
  std::string m(mode);
  m += 'e';
  return std::fopen(path, m.c_str());
}

PathStatus FilePathStatus(const char* path) {
  // An empty path is refused like a null one and reported as kNotFound with errno EINVAL.
  if (path == nullptr || *path == '\0') {
    errno = EINVAL;
    return PathStatus::kNotFound;
  }
  if (::access(path, F_OK) == 0) return PathStatus::kExists;
  // Only ENOENT maps to kNotFound; EACCES, ENOTDIR and every other reason give kUnknown.
  return errno == ENOENT ? PathStatus::kNotFound : PathStatus::kUnknown;
}

int FileMakeDirectory(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return ::mkdir(path, 0755) == 0 ? 0 : -1;
}

int FileRemove(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return ::unlink(path) == 0 ? 0 : -1;
}

int FileRename(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return std::rename(from, to) == 0 ? 0 : -1;
}

std::FILE* FileCreateUnique(const std::string& prefix, std::string* path_out) {
  std::vector<char> name(prefix.begin(), prefix.end());
  static const char kTemplate[] = "XXXXXX";
  // sizeof counts the terminating NUL, so "/tmp/c-" becomes "/tmp/c-XXXXXX" plus NUL; mkostemp
  // replaces the six X in place and creates the file with mode 0600.
  name.insert(name.end(), kTemplate, kTemplate + sizeof(kTemplate));  // with NUL
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb+");
  if (f == nullptr) {
    // close and unlink may overwrite errno, so the fdopen reason is kept and restored; the file
    // just created is removed so a failure leaves nothing behind.
    int saved = errno;
    ::close(fd);
    ::unlink(name.data());
    errno = saved;
    return nullptr;
  }
  if (path_out != nullptr) path_out->assign(name.data());
  return f;
}

bool FileSyncStream(std::FILE* stream) {
  if (stream == nullptr) {
    errno = EINVAL;
    return false;
  }
  // fflush moves the stdio buffer into the kernel first; fsync alone would miss data still held in
  // the stream.
  if (std::fflush(stream) != 0) return false;
  return ::fsync(::fileno(stream)) == 0;
}

bool FileSyncDirectory(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  // O_DIRECTORY makes the open fail when the path is not a folder.
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  // Saved so that close cannot replace the reason fsync left.
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

bool FileIsSameAs(std::FILE* stream, const char* path) {
  if (stream == nullptr || path == nullptr) {
    errno = EINVAL;
    return false;
  }
  struct stat open_file;
  struct stat named;
  if (::fstat(::fileno(stream), &open_file) != 0 || ::stat(path, &named) != 0) return false;
  // Device and inode together identify a file; inode numbers alone repeat across file systems.
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

int FileSeek(std::FILE* stream, int64_t offset, int whence) {
  if (stream == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return ::fseeko(stream, static_cast<off_t>(offset), whence) == 0 ? 0 : -1;
}

int64_t FileTell(std::FILE* stream) {
  if (stream == nullptr) {
    errno = EINVAL;
    return -1;
  }
  off_t pos = ::ftello(stream);
  return pos < 0 ? -1 : static_cast<int64_t>(pos);
}

}  // namespace vexo::platform
