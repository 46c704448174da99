/*
 * Tests LocalPattern cache files. A saved file is the magic "oxev", an AES-128-CBC middle part and
 * the trailer "vexo"; the plaintext is a 32-hex header, the content with an app-id marker possibly
 * inserted, a 32-hex trailer and blank padding. The fixture points the settings source at a
 * temporary data folder and captures the log. The tests decipher a file by hand, show that other
 * applications, damaged files and missing key material read as absent, and cover name sanitizing,
 * size limits, shared mode, raw files, log lines, ordered saves on the main task, and saves
 * interrupted by a killed writer.
 */
#include "base/file/cache_file.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file/app_settings.h"
#include "base/log/conn_log.h"
#include "base/thread/main_task.h"

#include "support/vexo_strings.h"

namespace {

using vexo::test::Str;
using vexo::test::Text;

// The application's settings as the tests set them.
class TestSettings : public VEXO::BASE::AppSettingsSource {
 public:
  // The fields are public so each test can change the app id, the sign or the folder between a
  // save and a load.
  uint32_t app_id = 7;
  std::string sign = Sign(1);
  std::string folder;

  // Builds 32 bytes from a seed, so two seeds give two different signs.
  static std::string Sign(int seed) {
    std::string s(32, '\0');
    for (int i = 0; i < 32; ++i) s[i] = static_cast<char>(i * 29 + seed * 101);
    return s;
  }
  uint32_t GetAppID() override { return app_id; }
  vexo::stream GetAppSign() override {
    return vexo::stream(static_cast<const void*>(sign.data()), static_cast<uint32_t>(sign.size()));
  }
  vexo::strutf8 GetDataFolder() override { return vexo::strutf8(folder.c_str()); }
};

// Two lowercase hex digits per byte, high nibble first.
std::string Hex(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// Returns the raw digest bytes, 16 for MD5, not hex text.
std::string Md5(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), n);
}

// Deciphers a cache file's middle part with OpenSSL, deriving key and IV from
// the format's rules: key = MD5 of the app id's decimal text, IV = MD5 of the
// hexadecimal text of the sign's bytes 16 to 31.
std::string DecipherByHand(const std::string& file, uint32_t app_id, const std::string& sign) {
  std::string key = Md5(std::to_string(app_id));
  std::string iv = Md5(Hex(reinterpret_cast<const unsigned char*>(sign.data()) + 16, 16));
  // Drops the 4-byte magic and the 4-byte trailer.
  std::string middle = file.substr(4, file.size() - 8);
  std::string plain(middle.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  // Padding is turned off because the format pads with blanks itself, so the blanks stay in the
  // returned text for the test to check.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n,
                    reinterpret_cast<const unsigned char*>(middle.data()),
                    static_cast<int>(middle.size()));
  EVP_CIPHER_CTX_free(ctx);
  plain.resize(static_cast<size_t>(n));
  return plain;
}

// An empty string also counts as lowercase hex.
bool IsLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Letters cycling every 26 bytes from `first`, so a content of any length is easy to compare in
// pieces.
std::string Content(size_t n, char first = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 26);
  return s;
}

class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp needs a writable buffer ending in XXXXXX, hence the copy into a vector with a
    // terminating zero.
    std::string pattern = ::testing::TempDir() + "/cache_file_test_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    ASSERT_NE(::mkdtemp(buffer.data()), nullptr);
    root_ = buffer.data();
    settings_ = std::make_shared<TestSettings>();
    settings_->folder = root_ + "/data";
    ASSERT_EQ(::mkdir(settings_->folder.c_str(), 0755), 0);
    VEXO::BASE::SetAppSettingsSource(settings_);
    SetConnLogCaptureForTest([this](const ConnLogLine& line) { log_.push_back(line); });
  }
  void TearDown() override {
    SetConnLogCaptureForTest(nullptr);
    VEXO::BASE::SetAppSettingsSource(nullptr);
    // The root is quoted so the shell treats it as one path.
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string FilePath(const std::string& name) const { return settings_->folder + "/" + name; }
  std::string ReadRaw(const std::string& name) const {
    std::ifstream in(FilePath(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void WriteRaw(const std::string& name, const std::string& bytes) const {
    std::ofstream out(FilePath(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Writes at once on the calling thread, so a following Load sees the file.
  void Save(const std::string& content, const std::string& name, bool shared = false) {
    LocalPattern::WriteLocalPatternFile(Str(content), shared, Str(name));
  }
  // The content read back, or "<absent>" with `out` checked untouched.
  std::string Load(const std::string& name, bool shared = false) {
    vexo::strutf8 out("untouched");
    if (!LocalPattern::GetContentFromLocalPattern(Str(name), out, shared)) {
      EXPECT_EQ(Text(out), "untouched");
      return "<absent>";
    }
    return Text(out);
  }
  bool Logged(const std::string& text) const {
    for (const auto& l : log_) {
      if (l.text == text) return true;
    }
    return false;
  }

  std::string root_;
  std::shared_ptr<TestSettings> settings_;
  std::vector<ConnLogLine> log_;
};

// App id 7: a content of 100 bytes stands whole between the markers; one of
// 101 bytes gets the app-id marker after its seventh byte.
TEST_F(CacheFileTest, FileLayoutWrittenByHand) {
  for (size_t size : {100, 101}) {
    SCOPED_TRACE(size);
    const std::string content = Content(size);
    Save(content, "layout.db");
    const std::string file = ReadRaw("layout.db");
    ASSERT_GE(file.size(), 8u);
    EXPECT_EQ(file.substr(0, 4), "oxev");
    EXPECT_EQ(file.substr(file.size() - 4), "vexo");
    // The middle part is whole cipher blocks. For example, 100 bytes give 32 + 100 + 32 = 164
    // plaintext bytes, padded to 176 with 12 blanks; 101 bytes add the 32-byte marker, giving 197
    // bytes padded to 208 with 11 blanks.
    ASSERT_EQ((file.size() - 8) % 16, 0u);

    const std::string plain = DecipherByHand(file, 7, settings_->sign);
    const std::string header = plain.substr(0, 32);
    EXPECT_TRUE(IsLowerHex(header)) << header;
    std::string body;
    size_t pos = 32;
    if (size == 101) {
      EXPECT_EQ(plain.substr(pos, 7), content.substr(0, 7));
      EXPECT_EQ(plain.substr(pos + 7, 32),
                Hex(reinterpret_cast<const unsigned char*>(Md5("7").data()), 16));
      EXPECT_EQ(plain.substr(pos + 39, size - 7), content.substr(7));
      // Covers the 7 bytes before the marker, the marker itself and the remaining size − 7 bytes.
      pos += 32 + size;
    } else {
      EXPECT_EQ(plain.substr(pos, size), content);
      pos += size;
    }
    const std::string trailer = plain.substr(pos, 32);
    EXPECT_TRUE(IsLowerHex(trailer)) << trailer;
    EXPECT_EQ(trailer.size(), 32u);
    // Header and trailer are different markers; the reader looks for the trailer to find where the
    // content ends.
    EXPECT_NE(trailer, header);
    EXPECT_EQ(plain.substr(pos + 32), std::string(plain.size() - pos - 32, ' '));
    EXPECT_LT(plain.size() - pos - 32, 16u);

    EXPECT_EQ(Load("layout.db"), content);
  }
}

TEST_F(CacheFileTest, OtherApplicationsReadItAsAbsent) {
  Save("secret settings", "app.db");
  ASSERT_EQ(Load("app.db"), "secret settings");

  // The key comes from the app id, so another id cannot decipher the file and reads it as absent.
  settings_->app_id = 8;
  EXPECT_EQ(Load("app.db"), "<absent>");
  settings_->app_id = 7;

  std::string sign = settings_->sign;
  settings_->sign[20] ^= 1;  // the IV comes from bytes 16 to 31
  EXPECT_EQ(Load("app.db"), "<absent>");
  settings_->sign = sign;
  settings_->sign[3] ^= 1;  // bytes 0 to 15 do not enter the key material
  EXPECT_EQ(Load("app.db"), "secret settings");
}

TEST_F(CacheFileTest, DamagedFilesReadAsAbsent) {
  const std::string content = Content(101);
  Save(content, "good.db");
  const std::string file = ReadRaw("good.db");
  // Each damage breaks a different check: the trailer, the magic, whole blocks, a cut last block,
  // a flipped cipher byte, and an empty middle part.
  const std::pair<const char*, std::string> damages[] = {
      {"no trailer", file.substr(0, file.size() - 4)},
      {"no magic", file.substr(4)},
      {"middle not a multiple of 16", file.substr(0, 20) + file.substr(21)},
      {"last block cut", file.substr(0, file.size() - 20) + "vexo"},
      {"flipped byte", file.substr(0, 10) + char(file[10] ^ 0x40) + file.substr(11)},
      {"only magic and trailer", "oxevvexo"},
  };
  for (const auto& [what, bytes] : damages) {
    SCOPED_TRACE(what);
    WriteRaw("bad.db", bytes);
    EXPECT_EQ(Load("bad.db"), "<absent>");
  }

  log_.clear();
  // An empty file and a 524288-byte file are both refused by the size check before any
  // deciphering, which logs the size message.
  WriteRaw("bad.db", "");
  EXPECT_EQ(Load("bad.db"), "<absent>");
  EXPECT_TRUE(Logged("GetContentFromLocalPattern, file to large, is not illeagle"));

  log_.clear();
  WriteRaw("bad.db", std::string(524288, 'x'));
  EXPECT_EQ(Load("bad.db"), "<absent>");
  EXPECT_TRUE(Logged("GetContentFromLocalPattern, file to large, is not illeagle"));

  log_.clear();
  EXPECT_EQ(Load("missing.db"), "<absent>");
  EXPECT_TRUE(Logged("GetContentFromLocalPattern, read missing.db ERROR"));
}

TEST_F(CacheFileTest, MarkersRules) {
  // With empty content and app id 0, only the two markers remain: 32 bytes of header and 32 of
  // trailer.
  const std::string markers = LocalPattern::WrapContent("", 0);
  ASSERT_EQ(markers.size(), 64u);
  const std::string header = markers.substr(0, 32);
  const std::string trailer = markers.substr(32);

  // An app id that is a multiple of 100 never inserts the app-id marker.
  const std::string long_content = Content(150);
  EXPECT_EQ(LocalPattern::WrapContent(long_content, 300), header + long_content + trailer);

  // A content holding the trailer marker is cut at the last occurrence.
  const std::string tricky = "before " + trailer + " after";
  // App id 7 with a short content: no marker is inserted, and the reader keeps the trailer copy
  // inside the content by cutting at the last one.
  Save(tricky, "tricky.db");
  EXPECT_EQ(Load("tricky.db"), tricky);
  settings_->app_id = 1234;  // k = 34, marker inserted
  const std::string long_tricky = Content(120) + trailer + Content(40);
  Save(long_tricky, "tricky.db");
  EXPECT_EQ(Load("tricky.db"), long_tricky);
  settings_->app_id = 7;

  // Contents with NUL bytes are kept whole.
  const std::string with_nul("a\0b", 3);
  Save(with_nul, "nul.db");
  EXPECT_EQ(Load("nul.db"), with_nul);
}

// The largest content that is written also reads back; a larger one is
// refused before anything is written.
TEST_F(CacheFileTest, SizeLimitsAgree) {
  Save("previous", "big.db");
  // 8 bytes of magic and trailer, three 32-byte markers, blank padding.
  const size_t largest = (LocalPattern::kMaxCacheSize - 8) / 16 * 16 - 96;
  const std::string fits = Content(largest);
  Save(fits, "big.db");
  EXPECT_EQ(Load("big.db"), fits);

  Save("previous", "big.db");
  log_.clear();
  Save(Content(largest + 1), "big.db");
  EXPECT_TRUE(Logged("content size is too large or 0"));
  EXPECT_EQ(Load("big.db"), "previous");

  log_.clear();
  Save(Content(LocalPattern::kMaxCacheSize + 1), "big.db");
  EXPECT_TRUE(Logged("content size is too large or 0"));
  // An empty content is refused as well, so "previous" survives.
  Save("", "big.db");
  EXPECT_EQ(Load("big.db"), "previous");
}

TEST_F(CacheFileTest, MissingKeyMaterialKeepsTheOldFile) {
  Save("previous", "keyless.db");
  settings_->app_id = 0;
  log_.clear();
  Save("new", "keyless.db");
  // With app id 0 the save is refused and the old file stays on disk, but it cannot be read with
  // id 0 either.
  EXPECT_TRUE(Logged("GetEncryptContent, appid is zero, sign size:32"));
  EXPECT_EQ(Load("keyless.db"), "<absent>");
  EXPECT_TRUE(Logged("GetDecryptContent, APPID:0, sign size:32"));

  settings_->app_id = 7;
  settings_->sign.resize(31);
  log_.clear();
  Save("new", "keyless.db");
  EXPECT_TRUE(Logged("GetEncryptContent, appid is zero, sign size:31"));
  settings_->sign = TestSettings::Sign(1);
  // A 31-byte sign is refused in the same way; with the full sign back, the untouched old file
  // reads again.
  EXPECT_EQ(Load("keyless.db"), "previous");
}

TEST_F(CacheFileTest, NamesStayInsideTheCacheFolder) {
  // Each ".." pair, each slash or backslash, each control byte and DEL becomes "_", and a lone "."
  // becomes "_", while dots inside a normal name stay.
  const std::pair<std::string, std::string> names[] = {
      {"plain_name.db", "plain_name.db"},
      {"../escape.db", "___escape.db"},
      {"a/b", "a_b"},
      {"..", "__"},
      {".", "_"},
      {"...", "__."},
      {"a\\..\\b", "a____b"},
      {std::string("tab\there\nnl\x7f", 12), "tab_here_nl_"},
      {"room.1.db", "room.1.db"},
  };
  for (const auto& [name, safe] : names) {
    EXPECT_EQ(LocalPattern::SafeFileName(name), safe) << name;
  }

  // Save and Load map the name the same way, so a name pointing outside the folder round-trips
  // while the file stays inside it.
  Save("inside", "../escape.db");
  EXPECT_FALSE(std::ifstream(root_ + "/escape.db").good());
  EXPECT_EQ(ReadRaw("___escape.db").substr(0, 4), "oxev");
  EXPECT_EQ(Load("../escape.db"), "inside");

  LocalPattern::SaveLocalFileToBin("raw", "../raw.bin");
  EXPECT_FALSE(std::ifstream(root_ + "/raw.bin").good());
  EXPECT_EQ(ReadRaw("___raw.bin"), "raw");
}

TEST_F(CacheFileTest, WithoutADataFolderNothingIsWritten) {
  // With no data folder the save only logs, the path is empty, and nothing is read.
  settings_->folder.clear();
  log_.clear();
  Save("content", "nofolder.db");
  EXPECT_TRUE(Logged("cannot find pattern file path"));
  EXPECT_EQ(Text(LocalPattern::GetPatternFilePath()), "");
  EXPECT_EQ(Load("nofolder.db"), "<absent>");
  settings_->folder = root_ + "/data";
  // The path ends with a slash, so names are appended straight to it.
  EXPECT_EQ(Text(LocalPattern::GetPatternFilePath()), root_ + "/data/");
  EXPECT_FALSE(std::ifstream(FilePath("nofolder.db")).good());

  // A folder that cannot be written to: the failure line alone, no "save
  // file" line for a file that was never opened.
  settings_->folder = root_ + "/gone";
  log_.clear();
  Save("content", "nofolder.db");
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].text, "write local pattern file error");
  EXPECT_EQ(log_[0].level, 3);
}

TEST_F(CacheFileTest, SharedModeDoesNotDependOnTheApplication) {
  // Shared mode uses its own key, so changing the app id and sign does not stop the read, while a
  // non-shared read of the same file fails.
  Save("device-id-123", "vexo_did_config.db", true);
  settings_->app_id = 99;
  settings_->sign = TestSettings::Sign(2);
  EXPECT_EQ(Load("vexo_did_config.db", true), "device-id-123");
  EXPECT_EQ(Load("vexo_did_config.db", false), "<absent>");

  // Reply bodies in the same form.
  vexo::strutf8 body;
  LocalPattern::GetEncryptContent(Str("root certs"), body, true);
  vexo::strutf8 out("untouched");
  EXPECT_TRUE(
      LocalPattern::DecryptSharedContent(std::make_shared<std::string>(Text(body)), out, true));
  EXPECT_EQ(Text(out), "root certs");
  out = "untouched";
  // A null pointer and an empty body both fail and leave `out` unchanged.
  EXPECT_FALSE(LocalPattern::DecryptSharedContent(nullptr, out, true));
  EXPECT_FALSE(LocalPattern::DecryptSharedContent(std::make_shared<std::string>(), out, true));
  EXPECT_EQ(Text(out), "untouched");

  // The shared key is a setting.
  uint32_t app_id = 0;
  vexo::stream sign;
  LocalPattern::GetSharedModeKey(app_id, sign);
  LocalPattern::SetSharedModeKey(
      4242, vexo::stream(static_cast<const void*>(TestSettings::Sign(3).data()), 32));
  EXPECT_EQ(Load("vexo_did_config.db", true), "<absent>");
  LocalPattern::SetSharedModeKey(app_id, sign);
  EXPECT_EQ(Load("vexo_did_config.db", true), "device-id-123");
}

TEST_F(CacheFileTest, RawFiles) {
  // Raw files are stored as given, zero bytes included, with no wrapping or cipher.
  const std::string bytes("\0\x01\x02raw\xFF", 7);
  LocalPattern::SaveLocalFileToBin(bytes, "agent_init.db");
  std::string out = "untouched";
  EXPECT_TRUE(LocalPattern::ReadLocalFileBin("agent_init.db", out));
  EXPECT_EQ(out, bytes);

  out = "untouched";
  EXPECT_FALSE(LocalPattern::ReadLocalFileBin("missing.db", out));
  EXPECT_EQ(out, "untouched");
  WriteRaw("empty.db", "");
  // Unlike a missing file, an empty file clears `out` while still returning false.
  EXPECT_FALSE(LocalPattern::ReadLocalFileBin("empty.db", out));
  EXPECT_EQ(out, "");

  // An empty content or an empty name writes nothing, so the earlier bytes read back unchanged.
  LocalPattern::SaveLocalFileToBin("", "agent_init.db");  // nothing happens
  LocalPattern::SaveLocalFileToBin("x", "");
  EXPECT_TRUE(LocalPattern::ReadLocalFileBin("agent_init.db", out));
  EXPECT_EQ(out, bytes);

  LocalPattern::RemoveLocalFile("agent_init.db");
  EXPECT_FALSE(std::ifstream(FilePath("agent_init.db")).good());
  log_.clear();
  // Removing a file that is already gone, or an empty name, logs nothing.
  LocalPattern::RemoveLocalFile("agent_init.db");  // already gone: no error
  LocalPattern::RemoveLocalFile("");
  EXPECT_TRUE(log_.empty());
}

TEST_F(CacheFileTest, ReadLogLines) {
  Save("hello", "log.db");
  log_.clear();
  EXPECT_EQ(Load("log.db"), "hello");
  // A successful read logs exactly two lines: the file name, then the size and timing.
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0].text, "GetContentFromLocalPattern, filename:log.db");
  EXPECT_EQ(log_[1].text.rfind("GetContentFromLocalPattern, read log.db success, size:5, "
                               "consume time read:",
                               0),
            0u)
      << log_[1].text;
  for (const auto& l : log_) {
    EXPECT_EQ(l.module, "LocalPattern");
    EXPECT_EQ(l.tag, "localpattern");
    EXPECT_EQ(l.level, 1);
  }
}

// Saves run on "mt", in the order they were posted; the caller returns at
// once.
TEST_F(CacheFileTest, SavesRunOnTheMainTask) {
  VEXO::AV::MainTaskOwner mt;
  ASSERT_TRUE(mt.Start());
  std::thread::id mt_thread;
  ASSERT_TRUE(VEXO::AV::SyncRunOnMainTask([&] { mt_thread = std::this_thread::get_id(); }));

  std::mutex lock;
  std::vector<std::pair<std::thread::id, std::string>> lines;
  // This capture replaces the fixture's and records the thread of each line, under a lock because
  // "mt" logs too.
  SetConnLogCaptureForTest([&](const ConnLogLine& line) {
    std::lock_guard<std::mutex> guard(lock);
    lines.emplace_back(std::this_thread::get_id(), line.text);
  });
  LocalPattern::SaveContentToLocalPattern(Str("one"), Str("mt.db"), false);
  LocalPattern::SaveContentToLocalPattern(Str("two"), Str("mt.db"), false);
  // The empty content is posted and refused on "mt", so "two" stays the saved content; the empty
  // name is refused on the calling thread before anything is posted.
  LocalPattern::SaveContentToLocalPattern(Str(""), Str("mt.db"), false);  // refused on "mt"
  LocalPattern::SaveContentToLocalPattern(Str("three"), Str(""), false);  // refused at once
  ASSERT_TRUE(VEXO::AV::SyncRunOnMainTask([] {}));  // everything posted before has run
  mt.Stop();
  SetConnLogCaptureForTest(nullptr);

  // Load reads at once on this thread; "mt" has already stopped.
  EXPECT_EQ(Load("mt.db"), "two");
  std::vector<std::string> on_mt;
  std::vector<std::string> elsewhere;
  for (const auto& [thread, text] : lines)
    (thread == mt_thread ? on_mt : elsewhere).push_back(text);
  EXPECT_EQ(on_mt, (std::vector<std::string>{"save file: mt.db, content size: 3",
                                             "save file: mt.db, content size: 3",
                                             "content size is too large or 0"}));
  EXPECT_EQ(elsewhere, std::vector<std::string>{"file name is null"});
}

// True when a save of `name` is under way in `folder`: a file beside it
// whose name starts with `name` (a temporary file), or `name` itself with a
// size other than `full_size` (being rewritten in place).
bool SaveInProgress(const std::string& folder, const std::string& name, uintmax_t full_size) {
  std::error_code ec;
  // The error_code overload means a missing folder just gives no entries.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string file = entry.path().filename().string();
    if (file == name) {
      uintmax_t size = std::filesystem::file_size(entry.path(), ec);
      if (!ec && size != full_size) return true;
    } else if (file.rfind(name, 0) == 0) {
      return true;
    }
  }
  return false;
}

// A writer killed in the middle of a save leaves a file that reads back as
// either the previous or the new content. The test watches the folder and
// kills the writer as soon as a save shows there.
TEST_F(CacheFileTest, WriterKilledMidSaveLeavesAReadableFile) {
  const std::string first = Content(100000, 'a');
  const std::string second = Content(100000, 'b');
  Save(first, "killed.db");
  const uintmax_t full_size = ReadRaw("killed.db").size();

  constexpr int kRounds = 20;
  int kills_inside_a_save = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child saves the two contents in turn and never returns; it ends only when the parent
      // kills it.
      for (int i = 0;; ++i) Save(i % 2 == 0 ? second : first, "killed.db");
    }
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Busy-waits up to five seconds for a save to show in the folder, so the kill most likely
    // lands inside one.
    while (!SaveInProgress(settings_->folder, "killed.db", full_size) &&
           std::chrono::steady_clock::now() < give_up) {
    }
    bool inside = SaveInProgress(settings_->folder, "killed.db", full_size);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    if (inside) ++kills_inside_a_save;

    std::string content = Load("killed.db");
    ASSERT_TRUE(content == first || content == second)
        << "content of " << content.size() << " bytes";
    // A temporary file a killed save leaves behind is never read.
    std::string clean = "rm -f '" + settings_->folder + "'/killed.db?*";
    ASSERT_EQ(std::system(clean.c_str()), 0);
  }
  // More than half of the kills must have landed inside a save, so the test really checks
  // interrupted saves and not only finished ones.
  EXPECT_GT(kills_inside_a_save, kRounds / 2);
}

}  // namespace
