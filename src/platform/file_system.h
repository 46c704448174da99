// File-system calls of the operating system, behind one small surface.
//
// Contract shared by every function here:
// - Paths are UTF-8 texts, handed to the kernel as they are (Linux file names
//   are byte strings, so no conversion is needed).
// - Any thread may call any function at any time; nothing here keeps state.
// - A failure returns the neutral value listed and leaves the reason in errno.
// - Streams returned by these functions belong to the caller, who closes them
//   with std::fclose. Descriptors are opened close-on-exec.
#ifndef VEXO_PLATFORM_FILE_SYSTEM_H_
#define VEXO_PLATFORM_FILE_SYSTEM_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace vexo::platform {

// Opens `path` with a stdio `mode` ("rb", "wb+", ...). Other openers may read
// and write the same file meanwhile. Null on failure.
std::FILE* FileOpen(const char* path, const char* mode);

// Result of an existence test.
enum class PathStatus {
  kExists,    // the path names something
  kNotFound,  // the path or one of its parents does not exist (ENOENT)
  kUnknown,   // the test failed for another reason (permissions, ...)
};

// Tests whether `path` names a file or folder.
PathStatus FilePathStatus(const char* path);

// Creates the folder `path` (its parent must exist), mode 0755.
// 0 on success, -1 on failure.
int FileMakeDirectory(const char* path);

// Removes the file `path`. 0 on success, -1 on failure.
int FileRemove(const char* path);

// Renames `from` to `to`, replacing `to` atomically when it exists (both must
// be in the same file system). 0 on success, -1 on failure.
int FileRename(const char* from, const char* to);

// Creates a new, empty file with a unique name that starts with `prefix` (a
// path: folder and name start) and opens it "wb+", readable and writable by the
// owner only. On success stores the chosen path in `*path_out`; null on
// failure.
std::FILE* FileCreateUnique(const std::string& prefix, std::string* path_out);

// Flushes the stream's buffer and asks the kernel to put the file's data on
// the storage device. False when either step fails.
bool FileSyncStream(std::FILE* stream);

// Asks the kernel to put the folder's entries (a rename into it) on the
// storage device. False on failure.
bool FileSyncDirectory(const char* path);

// True when `path` names the same file as the open `stream` (same device and
// inode, so also through a hard link). False when they differ or either cannot
// be examined.
bool FileIsSameAs(std::FILE* stream, const char* path);

// Seeks the stream: whence is SEEK_SET, SEEK_CUR or SEEK_END; 64-bit offsets.
// 0 on success, -1 on failure.
int FileSeek(std::FILE* stream, int64_t offset, int whence);

// The stream's position, -1 on failure.
int64_t FileTell(std::FILE* stream);

}  // namespace vexo::platform

#endif  // VEXO_PLATFORM_FILE_SYSTEM_H_
