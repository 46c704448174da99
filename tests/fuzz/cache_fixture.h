// The settings the cache store reads, for the cache fuzz targets: an app id
// and sign the target may change, and a fresh folder in memory-backed
// storage (so that the store's syncs cost nothing), removed at exit.
#ifndef VEXO_TESTS_FUZZ_CACHE_FIXTURE_H_
#define VEXO_TESTS_FUZZ_CACHE_FIXTURE_H_

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/file/app_settings.h"
#include "base/file/cache_file.h"

namespace fuzz {

class CacheSettings : public VEXO::BASE::AppSettingsSource {
 public:
  // Installs the settings once per process and returns them.
  static CacheSettings& Get() {
    static CacheSettings* settings = [] {
      auto s = std::shared_ptr<CacheSettings>(new CacheSettings());
      VEXO::BASE::SetAppSettingsSource(s);
      return s.get();
    }();
    return *settings;
  }

  uint32_t GetAppID() override { return app_id; }
  vexo::stream GetAppSign() override {
    return vexo::stream(static_cast<const void*>(sign.data()), static_cast<uint32_t>(sign.size()));
  }
  vexo::strutf8 GetDataFolder() override { return vexo::strutf8(folder.c_str()); }

  // The path of a file of the cache folder.
  std::string Path(const std::string& name) const { return folder + "/" + name; }

  // Replaces a cache file's bytes as a foreign writer would.
  void PutFile(const std::string& name, const std::string& bytes) const {
    std::FILE* f = std::fopen(Path(name).c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

  // The bytes of a cache file; empty when it is missing.
  std::string FileBytes(const std::string& name) const {
    std::string bytes;
    std::FILE* f = std::fopen(Path(name).c_str(), "rb");
    if (f == nullptr) return bytes;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) bytes.append(buf, n);
    std::fclose(f);
    return bytes;
  }

  uint32_t app_id = 3421807;
  std::string sign = std::string("0123456789abcdef0123456789ABCDEF");
  std::string folder;

 private:
  CacheSettings() {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/vexo-fuzz-cache-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) folder = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Get().folder, ignored);
    });
  }
};

}  // namespace fuzz

#endif  // VEXO_TESTS_FUZZ_CACHE_FIXTURE_H_
