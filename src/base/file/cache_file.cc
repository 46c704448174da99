/*
 * Runs the LocalPattern cache. A save wraps the content in MD5-derived markers and enciphers it
 * with AES-128-CBC, under a key and IV derived from either the settings' app id and sign or the
 * shared-mode pair. It then frames the result with "oxev" and "vexo" and swaps it into the data
 * folder through a synced temporary file. A read reverses the path: open, bound the size by
 * kMaxCacheSize, check the frame, decipher, and cut the content out by the markers. Raw helpers
 * skip the cipher but share SafeFileName, the folder lookup and the temporary-file swap. Only the
 * shared-mode key persists between calls.
 */
#include "base/file/cache_file.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/file/app_settings.h"
#include "base/file/crypto_util.h"
#include "base/file/file_util.h"
#include "base/log/conn_log.h"
#include "base/strings/format_string.h"
#include "base/thread/main_task.h"
#include "base/thread/vexo_clock.h"
#include "platform/file_system.h"

namespace LocalPattern {
namespace {

constexpr const char* kModule = "LocalPattern";
constexpr const char* kTag = "localpattern";
// Four bytes are written and checked, not the terminating NUL of the array.
constexpr char kMagic[] = "oxev";
constexpr char kTrailer[] = "vexo";
// The length of a 16-byte MD5 digest written as lowercase hex, which is the size of each marker in
// the plaintext.
constexpr uint32_t kMarkerSize = 32;
// The sign must be exactly this long, because DeriveKey reads its bytes 16 to 31.
constexpr uint32_t kSignSize = 32;

// Sends every log line of this file to ConnLog under the same module and tag.
void Log(int level, int line, const std::string& text) {
  ConnLog(level, kModule, kTag, line, text);
}

// Produces lowercase hex with two characters per byte, so a 16-byte digest gives the 32 characters
// of kMarkerSize.
std::string HexText(const unsigned char* bytes, uint32_t count) {
  vexo::strutf8 hex;
  HexEncode(hex, bytes, count);
  return std::string(hex.data(), hex.length());
}

std::string Md5Hex(const std::string& text) {
  unsigned char digest[16];
  GetMD5(digest, text.data(), static_cast<int32_t>(text.size()));
  return HexText(digest, sizeof(digest));
}

// The two fixed 32-digit markers, derived from fixed words. The service uses
// the same two texts.
const std::string& HeaderMarker() {
  // Computed once on first use as a function-local static, then shared by every wrap and unwrap.
  static const std::string marker = Md5Hex("vexo local pattern: header");
  return marker;
}

const std::string& TrailerMarker() {
  static const std::string marker = Md5Hex("vexo local pattern: trailer");
  return marker;
}

std::string AppIdText(uint32_t app_id) { return FormatString("%u", app_id); }

// The built-in shared-mode key material.
struct SharedKey {
  uint32_t app_id;
  vexo::stream sign;
};

// Builds a 32-byte sign from two 16-byte MD5 digests: the first text fills bytes 0 to 15 and the
// second fills 16 to 31. The IV, derived from bytes 16 to 31, therefore depends only on the second
// text.
SharedKey BuiltInSharedKey() {
  const std::string first = "vexo shared sign: first half";
  const std::string second = "vexo shared sign: second half";
  unsigned char sign[kSignSize];
  GetMD5(sign, first.data(), static_cast<int32_t>(first.size()));
  GetMD5(sign + 16, second.data(), static_cast<int32_t>(second.size()));
  return SharedKey{2718281828u, vexo::stream(sign, kSignSize)};
}

std::mutex g_shared_lock;
// Holds the current shared-mode pair, starting from the built-in one. Reads and writes go through
// GetSharedModeKey and SetSharedModeKey, which hold g_shared_lock.
SharedKey& SharedKeyStore() {
  static SharedKey key = BuiltInSharedKey();
  return key;
}

// Picks the key inputs: the shared-mode pair for shared items, otherwise the installed settings.
// Until a source is installed the settings give app id 0 and an empty sign, so the callers' checks
// then refuse to work.
void KeyInputs(bool shared, uint32_t& app_id, vexo::stream& sign) {
  if (shared) {
    GetSharedModeKey(app_id, sign);
  } else {
    app_id = VEXO::BASE::GetSettingAppID();
    sign = VEXO::BASE::GetSettingAppSign();
  }
}

// Key: MD5 of the app id's decimal text. IV: MD5 of the hexadecimal text of
// the sign's bytes 16 to 31.
void DeriveKey(uint32_t app_id, const vexo::stream& sign, vexo::stream& key, vexo::stream& iv) {
  // Expects a sign of at least 32 bytes, which both callers check first. The 16-byte key selects
  // AES-128. For app id 1234 the key is the MD5 digest of the four characters "1234".
  unsigned char digest[16];
  std::string id_text = AppIdText(app_id);
  GetMD5(digest, id_text.data(), static_cast<int32_t>(id_text.size()));
  key.SetData(digest, sizeof(digest));
  std::string sign_hex =
      HexText(reinterpret_cast<const unsigned char*>(sign.data()) + 16, kSignSize - 16);
  GetMD5(digest, sign_hex.data(), static_cast<int32_t>(sign_hex.size()));
  iv.SetData(digest, sizeof(digest));
}

// Returns the cache folder as a std::string, or empty when the settings hold no folder; in that
// case GetPatternFilePath logs a warning on every call.
std::string FolderPath() {
  vexo::strutf8 folder = GetPatternFilePath();
  return folder.length() > 0 ? std::string(folder.data(), folder.length()) : std::string();
}

// Writes `bytes` to a new temporary file beside `path` and renames it over
// `path`. The old file stays whole until the rename; on failure the temporary
// file is removed. `opened`, when set, runs once the file is open for writing.
bool ReplaceFile(const std::string& folder, const std::string& path, const void* bytes,
                 uint32_t size, const std::function<void()>& opened = nullptr) {
  std::string temp_path;
  // Creates a new file from the base name `path` + ".tmp" and receives its actual path in
  // temp_path. The stdio handle is closed at once and the file is reopened through CFile.
  std::FILE* created = vexo::platform::FileCreateUnique(path + ".tmp", &temp_path);
  if (created == nullptr) return false;
  std::fclose(created);
  bool ok = false;
  {
    // The block ends the CFile's life before the rename, and the data is synced first, so the
    // rename never publishes bytes that are not yet stored.
    vexo::io::CFile file;
    if (file.Open(temp_path.c_str(), "wb+")) {
      if (opened) opened();
      ok = file.Write(bytes, size) == static_cast<int64_t>(size) &&
           vexo::platform::FileSyncStream(file.stream());
    }
  }
  // FileRename returns 0 on success; only then does the new file take the old one's place.
  if (ok) ok = vexo::platform::FileRename(temp_path.c_str(), path.c_str()) == 0;
  if (!ok) {
    vexo::platform::FileRemove(temp_path.c_str());
    return false;
  }
  // Syncs the folder so that the rename itself is stored; its result does not change the return
  // value.
  vexo::platform::FileSyncDirectory(folder.c_str());
  return true;
}

}  // namespace

// Keeps the length of the name, so only an empty input gives an empty result. Example: "../a"
// becomes ".._a" after the first pass and "___a" after the second.
std::string SafeFileName(const std::string& name) {
  std::string safe(name);
  for (size_t i = 0; i < safe.size(); ++i) {
    auto c = static_cast<unsigned char>(safe[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) safe[i] = '_';
  }
  for (size_t i = 0; i + 1 < safe.size(); ++i) {
    // Each pair is replaced as soon as it is found, so "..." becomes "__." and no two dots are
    // left side by side.
    if (safe[i] == '.' && safe[i + 1] == '.') safe[i] = safe[i + 1] = '_';
  }
  // A lone dot would name the folder itself.
  if (safe == ".") safe = "_";
  return safe;
}

void SetSharedModeKey(uint32_t app_id, const vexo::stream& sign) {
  std::lock_guard<std::mutex> guard(g_shared_lock);
  // Replaces both values together under the lock, so a reader never sees the app id of one pair
  // with the sign of another.
  SharedKeyStore() = SharedKey{app_id, sign};
}

void GetSharedModeKey(uint32_t& app_id, vexo::stream& sign) {
  std::lock_guard<std::mutex> guard(g_shared_lock);
  app_id = SharedKeyStore().app_id;
  sign = SharedKeyStore().sign;
}

vexo::strutf8 GetPatternFilePath() {
  vexo::strutf8 folder = VEXO::BASE::GetSettingDataFolder();
  if (folder.length() == 0) {
    Log(kConnLogWarning, __LINE__, "cannot find pattern file path");
    return vexo::strutf8();
  }
  // Ensures one trailing '/' so callers can append a file name directly; "/data/sdk" becomes
  // "/data/sdk/".
  if (folder.data()[folder.length() - 1] != '/') folder += "/";
  return folder;
}

std::string WrapContent(const std::string& content, uint32_t app_id) {
  std::string plain = HeaderMarker();
  // The app-id marker goes after the first k bytes. Example: app id 1234 gives k = 34. A 200-byte
  // content then becomes 32 header + 34 bytes + the 32-character MD5 hex of "1234" + the other 166
  // bytes + 32 trailer = 296 bytes, which encryption pads to 304.
  uint32_t k = app_id % 100;
  // Content of at most 100 bytes, or an app id that is a multiple of 100, gets no app-id marker.
  if (k != 0 && content.size() > 100) {
    plain.append(content, 0, k);
    plain += Md5Hex(AppIdText(app_id));
    plain.append(content, k, std::string::npos);
  } else {
    plain += content;
  }
  plain += TrailerMarker();
  return plain;
}

bool UnwrapContent(const std::string& plain, uint32_t app_id, std::string& content) {
  // Compares the first 32 bytes with the header marker; a shorter plaintext fails the comparison.
  if (plain.compare(0, kMarkerSize, HeaderMarker()) != 0) return false;
  // Searches from the end because blank padding follows the trailer, and the real trailer is the
  // last occurrence.
  size_t trailer = plain.rfind(TrailerMarker());
  if (trailer == std::string::npos) return false;
  uint32_t k = app_id % 100;
  // The plaintext length tells whether the app-id marker was written. Marked content of 101 bytes
  // or more gives at least 32 + 101 + 32 + 32 = 197 bytes. Unmarked content of at most 100 bytes
  // gives at most 164 bytes, padded to 176. The 196 threshold separates the two cases.
  if (k != 0 && plain.size() > 3 * kMarkerSize + 100) {
    if (plain.compare(kMarkerSize + k, kMarkerSize, Md5Hex(AppIdText(app_id))) != 0) return false;
    size_t rest = 2 * kMarkerSize + k;
    // The trailer must start after the app-id marker; otherwise the markers overlap and the
    // content cannot be cut out.
    if (trailer <= rest) return false;
    // Rejoins the first k bytes with the part between the app-id marker and the trailer, which
    // drops the marker.
    content = plain.substr(kMarkerSize, k) + plain.substr(rest, trailer - rest);
    return true;
  }
  // Without the app-id marker the content is everything between the header and the last trailer;
  // an empty content fails.
  if (trailer <= kMarkerSize) return false;
  content = plain.substr(kMarkerSize, trailer - kMarkerSize);
  return true;
}

void GetEncryptContent(const vexo::strutf8& content, vexo::strutf8& out, bool shared) {
  uint32_t app_id = 0;
  vexo::stream sign;
  KeyInputs(shared, app_id, sign);
  // Refuses to work without usable key material; `out` is left as it was and the error is only
  // logged.
  if (app_id == 0 || sign.length() != kSignSize) {
    Log(kConnLogError, __LINE__,
        FormatString("GetEncryptContent, appid is zero, sign size:%u", sign.length()));
    return;
  }
  vexo::stream key;
  vexo::stream iv;
  DeriveKey(app_id, sign, key, iv);
  std::string text = content.length() > 0 ? std::string(content.data(), content.length()) : "";
  std::string plain = WrapContent(text, app_id);
  vexo::strutf8 wrapped;
  wrapped.SetData(plain.data(), static_cast<uint32_t>(plain.size()));
  AESContext ctx;
  vexo::strutf8 cipher;
  // A failed or empty encryption appends nothing, so the caller sees `out` unchanged.
  if (!AESEncryptCBCStream(ctx, cipher, wrapped, key, iv) || cipher.length() == 0) return;
  // Appends rather than replaces, so the frame follows whatever `out` already held.
  out.AppendData(kMagic, 4);
  out.AppendData(cipher.data(), cipher.length());
  out.AppendData(kTrailer, 4);
}

void GetDecryptContent(const vexo::strutf8& data, vexo::strutf8& out, bool shared) {
  uint32_t app_id = 0;
  vexo::stream sign;
  KeyInputs(shared, app_id, sign);
  if (app_id == 0 || sign.length() != kSignSize) {
    Log(kConnLogError, __LINE__,
        FormatString("GetDecryptContent, APPID:%u, sign size:%u", app_id, sign.length()));
    return;
  }
  vexo::stream key;
  vexo::stream iv;
  DeriveKey(app_id, sign, key, iv);
  uint32_t n = data.length();
  // Checks the frame before deciphering: at least the 8 frame bytes, the right first and last
  // four, and a ciphertext in whole 16-byte blocks. Example: the 312-byte file of a 200-byte
  // content leaves 304 bytes, which is 19 blocks.
  if (n < 8 || std::memcmp(data.data(), kMagic, 4) != 0 ||
      std::memcmp(data.data() + n - 4, kTrailer, 4) != 0 || (n - 8) % 16 != 0) {
    return;
  }
  vexo::strutf8 cipher;
  cipher.SetData(data.data() + 4, n - 8);
  vexo::strutf8 plain;
  AESContext ctx;
  // `out` is written only after decryption and unwrapping have both succeeded.
  if (!AESDecryptCBC(ctx, plain, cipher, key, iv)) return;
  std::string content;
  std::string plain_text = plain.length() > 0 ? std::string(plain.data(), plain.length()) : "";
  if (!UnwrapContent(plain_text, app_id, content)) return;
  out.SetData(content.data(), static_cast<uint32_t>(content.size()));
}

bool DecryptSharedContent(std::shared_ptr<std::string> data, vexo::strutf8& out, bool shared) {
  // strutf8 lengths are 32-bit, so larger data is refused rather than cut short.
  if (!data || data->empty() || data->size() > UINT32_MAX) return false;
  // Cleared first, so a failed decryption leaves `out` empty and the length test returns false.
  out.SetData(nullptr, 0);
  vexo::strutf8 enciphered;
  enciphered.SetData(data->data(), static_cast<uint32_t>(data->size()));
  GetDecryptContent(enciphered, out, shared);
  return out.length() > 0;
}

void SaveContentToLocalPattern(const vexo::strutf8& content, const vexo::strutf8& file_name,
                               bool shared) {
  if (file_name.length() == 0) {
    Log(kConnLogError, __LINE__, "file name is null");
    return;
  }
  // The lambda holds copies of the strings, so the caller's values may go away. The write happens
  // later on "mt" and its failures are only logged.
  VEXO::AV::AsyncRunOnMainTask(
      [content, shared, file_name]() { WriteLocalPatternFile(content, shared, file_name); });
}

void WriteLocalPatternFile(const vexo::strutf8& content, bool shared,
                           const vexo::strutf8& file_name) {
  // Checks the plain size before spending work on encryption; the enciphered size is checked again
  // below.
  if (content.length() == 0 || content.length() > kMaxCacheSize) {
    Log(kConnLogError, __LINE__, "content size is too large or 0");
    return;
  }
  vexo::strutf8 enciphered;
  GetEncryptContent(content, enciphered, shared);
  if (enciphered.length() == 0) return;  // reported; the old file stays
  // The reader refuses files above the same limit, so a file it cannot read
  // is never written.
  if (enciphered.length() > kMaxCacheSize) {
    Log(kConnLogError, __LINE__, "content size is too large or 0");
    return;
  }
  std::string folder = FolderPath();
  std::string name =
      SafeFileName(file_name.length() > 0 ? std::string(file_name.data(), file_name.length()) : "");
  // SafeFileName keeps the length, so the name is empty only when file_name was.
  if (folder.empty() || name.empty()) return;
  std::string path = folder + name;
  // "save file" is written once the file is open, as the failure line is
  // written instead when it cannot be opened.
  auto opened = [&name, &content] {
    Log(kConnLogInfo, __LINE__,
        FormatString("save file: %s, content size: %u", name.c_str(), content.length()));
  };
  if (!ReplaceFile(folder, path, enciphered.data(), enciphered.length(), opened)) {
    Log(kConnLogError, __LINE__, "write local pattern file error");
  }
}

bool GetContentFromLocalPattern(const vexo::strutf8& file_name, vexo::strutf8& out, bool shared) {
  std::string name =
      SafeFileName(file_name.length() > 0 ? std::string(file_name.data(), file_name.length()) : "");
  Log(kConnLogInfo, __LINE__,
      FormatString("GetContentFromLocalPattern, filename:%s", name.c_str()));
  if (name.empty()) return false;
  std::string folder = FolderPath();
  if (folder.empty()) return false;

  // The timestamps split the logged cost into reading (t0 to t1) and deciphering (t1 to t2).
  uint64_t t0 = GetSystemTimeMs();
  vexo::io::CFile file;
  if (!file.Open((folder + name).c_str(), "rb")) {
    Log(kConnLogWarning, __LINE__,
        FormatString("GetContentFromLocalPattern, read %s ERROR", name.c_str()));
    return false;
  }
  int64_t size = file.GetSize();
  // Refuses empty files and any file above the writer's limit before a buffer of the file's size
  // is allocated.
  if (size <= 0 || size > kMaxCacheSize) {
    Log(kConnLogWarning, __LINE__, "GetContentFromLocalPattern, file to large, is not illeagle");
    return false;
  }
  std::vector<char> bytes(static_cast<size_t>(size));
  int64_t got = file.Read(bytes.data(), size);
  if (got <= 0) {
    Log(kConnLogInfo, __LINE__,
        FormatString("GetContentFromLocalPattern, read local pattern file %s size zero",
                     name.c_str()));
    return false;
  }
  file.Close();
  uint64_t t1 = GetSystemTimeMs();

  vexo::strutf8 enciphered;
  // Uses only the `got` bytes actually read, not the reported size.
  enciphered.SetData(bytes.data(), static_cast<uint32_t>(got));
  vexo::strutf8 content;
  GetDecryptContent(enciphered, content, shared);
  uint64_t t2 = GetSystemTimeMs();
  // An empty result covers every decryption or unwrap failure; `out` then stays as it was.
  if (content.length() == 0) return false;
  out = content;
  Log(kConnLogInfo, __LINE__,
      FormatString("GetContentFromLocalPattern, read %s success, size:%u, consume time "
                   "read:%llu ms, decrypt:%llu, total:%llu ms",
                   name.c_str(), content.length(), static_cast<unsigned long long>(t1 - t0),
                   static_cast<unsigned long long>(t2 - t1),
                   static_cast<unsigned long long>(t2 - t0)));
  return true;
}

bool ReadLocalFileBin(const std::string& file_name, std::string& out) {
  std::string name = SafeFileName(file_name);
  if (name.empty()) return false;
  std::string folder = FolderPath();
  if (folder.empty()) return false;
  vexo::io::CFile file;
  if (!file.Open((folder + name).c_str(), "rb")) return false;
  int64_t size = file.GetSize();
  // A failed size query leaves `out` untouched; an empty file, below, clears it but still reports
  // false.
  if (size < 0) return false;
  if (size == 0) {
    out.clear();
    return false;
  }
  std::string bytes(static_cast<size_t>(size), '\0');
  int64_t got = file.Read(bytes.data(), size);
  if (got <= 0) {
    Log(kConnLogError, __LINE__, "ReadLocalFileBin, local fail read size = 0");
    return false;
  }
  // Shrinks the buffer to the bytes actually read, so a short read leaves no zero fill in `out`.
  bytes.resize(static_cast<size_t>(got));
  out = std::move(bytes);
  return true;
}

void SaveLocalFileToBin(const std::string& bytes, const std::string& file_name) {
  std::string name = SafeFileName(file_name);
  // ReplaceFile takes a 32-bit size, so larger data is refused.
  if (bytes.empty() || name.empty() || bytes.size() > UINT32_MAX) return;
  std::string folder = FolderPath();
  if (folder.empty()) return;
  // Uses the same temporary-file swap as enciphered saves, but runs on the caller's thread.
  if (!ReplaceFile(folder, folder + name, bytes.data(), static_cast<uint32_t>(bytes.size()))) {
    Log(kConnLogWarning, __LINE__, "SaveLocalFileToBin, write local pattern file error");
  }
}

void RemoveLocalFile(const std::string& file_name) {
  std::string name = SafeFileName(file_name);
  if (name.empty()) return;
  std::string folder = FolderPath();
  if (folder.empty()) return;
  std::string path = folder + name;
  // A missing file counts as already removed; only a failed removal of an existing file is logged.
  if (IsPathExist(path.c_str()) && RemoveFile(path.c_str()) != 0) {
    Log(kConnLogError, __LINE__,
        FormatString("RemoveLocalFile, remove file error path:%s", path.c_str()));
  }
}

}  // namespace LocalPattern
