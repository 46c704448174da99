// LocalPattern: the store in which the SDK keeps what it fetched from the
// service between runs, one small file per item in the SDK data folder.
//
// Most items are enciphered per application (AES-128-CBC under a key and IV
// derived from the app id and app sign), so one application cannot read
// another's cache and a damaged file reads as absent. The service sends some
// reply bodies in the same enciphered form. A few binary files are kept raw.
//
// File layout: "oxev" | ciphertext (a multiple of 16 bytes) | "vexo". The
// plaintext is the header marker, the content (with the app-id marker after
// its first A mod 100 bytes when that is not 0 and the content is longer than
// 100 bytes), the trailer marker, and blank padding.
//
// The store keeps no state: every operation derives the path and the key
// material afresh. Enciphered saves run on the AV main task "mt"; reads, raw
// writes and removals run on the caller's thread. A save writes a temporary
// file and renames it over the old one, so a reader sees the old or the new
// file, never a partial one, and a failed or interrupted save leaves the old
// file intact. File names are plain names inside the cache folder: '/', '\',
// "..", and control characters in a name are replaced by '_'.
#ifndef VEXO_BASE_FILE_CACHE_FILE_H_
#define VEXO_BASE_FILE_CACHE_FILE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/strings/stream.h"
#include "base/strings/strutf8.h"

namespace LocalPattern {

// Largest content, and largest file, the store writes and reads.
constexpr uint32_t kMaxCacheSize = 0x7FFFF;

// Posts WriteLocalPatternFile with copies of the arguments to "mt" and returns
// at once. An empty file name logs "file name is null" and posts nothing.
void SaveContentToLocalPattern(const vexo::strutf8& content, const vexo::strutf8& file_name,
                               bool shared);

// Enciphers `content` and replaces the file with it. Nothing is written (the
// old file stays) when the content is empty, when it or its enciphered form
// is larger than kMaxCacheSize, or when it cannot be enciphered. Runs on the
// calling thread ("mt" for posted saves).
void WriteLocalPatternFile(const vexo::strutf8& content, bool shared,
                           const vexo::strutf8& file_name);

// True when the file was read and deciphered into a non-empty content, which
// then replaces `out`; on false `out` is untouched.
bool GetContentFromLocalPattern(const vexo::strutf8& file_name, vexo::strutf8& out, bool shared);

// Appends "oxev", the ciphertext and "vexo" to `out`; appends nothing when
// the key material is missing (app id 0 or a sign that is not 32 bytes).
void GetEncryptContent(const vexo::strutf8& content, vexo::strutf8& out, bool shared);
// On success `out` holds the content; on any failure it is left as it was.
void GetDecryptContent(const vexo::strutf8& data, vexo::strutf8& out, bool shared);
// False, `out` untouched, when `data` is absent or empty; otherwise clears
// `out`, deciphers into it and returns whether it is non-empty.
bool DecryptSharedContent(std::shared_ptr<std::string> data, vexo::strutf8& out, bool shared);

// The plaintext around `content` for app id `app_id`, before padding.
std::string WrapContent(const std::string& content, uint32_t app_id);
// The content inside a deciphered plaintext; false when the markers do not
// fit.
bool UnwrapContent(const std::string& plain, uint32_t app_id, std::string& content);

// Raw files: true when the file was opened and at least one byte read, which
// then replace `out`; a file of size 0 clears `out` and gives false.
bool ReadLocalFileBin(const std::string& file_name, std::string& out);
// Replaces the file with `bytes` at once; nothing happens when either
// argument is empty.
void SaveLocalFileToBin(const std::string& bytes, const std::string& file_name);
// Deletes the file when it exists; nothing happens for an empty name.
void RemoveLocalFile(const std::string& file_name);

// The cache folder (the SDK data folder of the settings) with a trailing '/';
// empty, with the warning "cannot find pattern file path", when the settings
// hold no folder. Without a folder nothing is read or written.
vexo::strutf8 GetPatternFilePath();

// `name` with '/', '\', control characters and each ".." replaced by '_'
// characters, so that it cannot leave the cache folder.
std::string SafeFileName(const std::string& name);

// The key material of shared mode (device id, root certificates), the same
// for every application: a fixed app id and a 32-byte sign. Settings whose
// defaults are built in; both sides of an exchange must use the same values.
void SetSharedModeKey(uint32_t app_id, const vexo::stream& sign);
void GetSharedModeKey(uint32_t& app_id, vexo::stream& sign);

}  // namespace LocalPattern

#endif  // VEXO_BASE_FILE_CACHE_FILE_H_
