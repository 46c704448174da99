/*
 * Creates and configures the SDK's two log instances, each reached through a process-lifetime slot
 * indexed by type. Init builds four sinks under one queued logger and publishes the logger handle
 * once, both in the instance and through RegisterSdkLogger for the writers. Later Enable, SetHook
 * and SetRotationCallback calls reconfigure that logger and its sinks. Set-up functions take one
 * recursive set-up mutex, while writers read only atomics. The file also chooses log folders and
 * files on disk, and bridges the engine's log lines into the main log.
 */
#include "base/log/log_setup.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "base/common/qlogger/log_context.h"
#include "base/common/qlogger/rotating_file_sink.h"
#include "base/common/qlogger/simple_sinks.h"
#include "base/log/log_header.h"
#include "base/log/log_writer.h"
#include "base/strings/format_string.h"
#include "base/thread/vexo_thread.h"
#include "platform/file_system.h"
#include "platform/sysinfo_host.h"

namespace {

namespace fs = std::filesystem;

// A strutf8 with no data pointer yields an empty string instead of building one from null.
std::string ToStd(const vexo::strutf8& text) {
  return text.data() != nullptr ? std::string(text.data(), text.length()) : std::string();
}

vexo::strutf8 ToUtf8(const std::string& text) {
  vexo::strutf8 out;
  out.Assign(text.data(), static_cast<int>(text.size()));
  return out;
}

// Any type other than 1 gets the verbose names.
const char* BaseName(int type) { return type == 1 ? "vexoavlog.txt" : "vexoverboselog.txt"; }

std::string FileOfInstance(int type, int k) {
  return type == 1 ? "vexoavlog" + std::to_string(k) + ".txt"
                   : "vexoverboselog" + std::to_string(k) + ".txt";
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw; an inaccessible path counts as missing.
  return fs::exists(path, ec);
}

// Set-up calls (everything but the writers' GetLogger) run one at a time.
std::recursive_mutex& SetupMutex() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}

// Indexed directly by type, so slot 0 stays unused; written only by Create under the set-up mutex.
std::atomic<VexoLog*> g_instances[3];

struct LastFolder {
  std::mutex mutex;
  std::string folder;
  uint64_t max_size = 0;
};

LastFolder& GetLastFolder() {
  static auto* last = new LastFolder;
  return *last;
}

}  // namespace

struct VexoLog::State {
  std::shared_ptr<qlogger::stdout_console_sink> console_sink;
  std::shared_ptr<qlogger::debugger_sink> debugger_sink;
  std::shared_ptr<qlogger::rotating_file_sink> file_sink;
  std::shared_ptr<qlogger::hook_sink> hook_sink;
  // Set once by the first Init and never replaced: writers copy the handle
  // it points to without a lock.
  std::atomic<const std::shared_ptr<qlogger::queued_logger>*> logger{nullptr};
  std::recursive_mutex lock;  // guards rotation_callback
  RotationCallback rotation_callback = nullptr;
  std::atomic<Hook> hook{nullptr};
  int32_t type = 0;
  // 4 maps to debug until the first Init sets the setting to 3.
  int32_t level_setting = 4;
  std::atomic<bool> scramble{true};
  std::atomic<bool> inited{false};
  std::atomic<bool> enabled{false};
  LogHeaderValues header;

  std::shared_ptr<qlogger::queued_logger> Logger() const {
    // Acquire pairs with the release store in Init, so a reader that sees the handle also sees the
    // logger it points to.
    const std::shared_ptr<qlogger::queued_logger>* handle = logger.load(std::memory_order_acquire);
    return handle != nullptr ? *handle : nullptr;
  }
};

VexoLog::VexoLog(int type) : state_(new State) { state_->type = type; }

VexoLog* VexoLog::Find(int type) {
  if (type != 1 && type != 2) return nullptr;
  return g_instances[type].load(std::memory_order_acquire);
}

int VexoLog::MapLevel(int setting) {
  switch (setting) {
    case 0:
      return qlogger::level::kCritical;
    case 1:
      return qlogger::level::kError;
    case 2:
      return qlogger::level::kWarn;
    case 3:
      return qlogger::level::kInfo;
    default:
      return qlogger::level::kDebug;
  }
}

void VexoLog::Create(int type) {
  if (type != 1 && type != 2) return;
  std::lock_guard<std::recursive_mutex> setup(SetupMutex());
  // Checked again under the set-up mutex, so two concurrent Create calls make exactly one
  // instance.
  if (Find(type) == nullptr) {
    // Kept until the process ends.
    g_instances[type].store(new VexoLog(type), std::memory_order_release);
  }
}

void VexoLog::Prepare(int type) {
  Create(type);
  // Replaces any earlier provider process-wide each time Prepare runs, whichever type it was
  // called for.
  SetThreadLogContextProvider([]() -> std::string {
    const char* name = GetThreadName();
    return name != nullptr ? std::string(name) : std::string();
  });
}

bool VexoLog::IsCreated(int type) { return Find(type) != nullptr; }

void VexoLog::Enable(int type, bool on) {
  std::lock_guard<std::recursive_mutex> setup(SetupMutex());
  VexoLog* log = Find(type);
  if (log == nullptr) return;
  State& s = *log->state_;
  // Before Init there is no logger, so only the flag is stored, and Init does not read it.
  s.enabled = on;
  std::shared_ptr<qlogger::queued_logger> logger = s.Logger();
  if (!logger) return;
  logger->SetLevel(on ? MapLevel(s.level_setting) : qlogger::level::kOff);
}

bool VexoLog::IsEnabled(int type) {
  VexoLog* log = Find(type);
  return log != nullptr && log->state_->enabled;
}

bool VexoLog::IsInited(int type) {
  VexoLog* log = Find(type);
  return log != nullptr && log->state_->inited;
}

void VexoLog::SetLevel(int type, int setting) {
  std::lock_guard<std::recursive_mutex> setup(SetupMutex());
  VexoLog* log = Find(type);
  // Only stored; MapLevel turns values outside 0..3 into debug.
  if (log != nullptr) log->state_->level_setting = setting;
}

void VexoLog::SetEncrypt(int type, bool on) {
  VexoLog* log = Find(type);
  // Not under the set-up mutex; it is atomic and read once, by the first Init that builds the file
  // sink.
  if (log != nullptr) log->state_->scramble = on;
}

void VexoLog::InstallSinkCallback() {
  State& s = *state_;
  std::shared_ptr<qlogger::queued_logger> logger = s.Logger();
  if (!logger) return;
  bool has_callback;
  {
    std::lock_guard<std::recursive_mutex> lock(s.lock);
    // Only whether a callback exists decides what gets installed; the installed callable reads the
    // current callback itself at each rotation.
    has_callback = s.rotation_callback != nullptr;
  }
  // Not under the instance lock: the worker takes a sink's lock and then the
  // instance lock when a rotation comes, so handing the callable to the sinks
  // (which takes their locks) while holding the instance lock could deadlock.
  if (!has_callback) {
    logger->SetSinkCallback(nullptr);
    return;
  }
  State* state = &s;
  // The raw State pointer stays valid because instances are never deleted.
  logger->SetSinkCallback([state] {
    RotationCallback callback;
    {
      std::lock_guard<std::recursive_mutex> lock(state->lock);
      callback = state->rotation_callback;
    }
    // The callback runs after the lock is released, so it may call SetRotationCallback without
    // holding the instance lock.
    if (callback != nullptr) callback();
  });
}

void VexoLog::SetRotationCallback(int type, RotationCallback callback) {
  std::lock_guard<std::recursive_mutex> setup(SetupMutex());
  VexoLog* log = Find(type);
  if (log == nullptr) return;
  {
    std::lock_guard<std::recursive_mutex> lock(log->state_->lock);
    log->state_->rotation_callback = callback;
  }
  log->InstallSinkCallback();
}

void VexoLog::SetHook(int type, Hook hook) {
  std::lock_guard<std::recursive_mutex> setup(SetupMutex());
  VexoLog* log = Find(type);
  if (log == nullptr) return;
  State& s = *log->state_;
  s.hook = hook;
  const int mapped = MapLevel(s.level_setting);
  // Exactly one of the hook sink and the file sink is active at the mapped level, and the other is
  // off. Before Init both sinks are null, so only the hook is stored, and Init reads it.
  if (s.hook_sink) s.hook_sink->SetLevel(hook != nullptr ? mapped : qlogger::level::kOff);
  if (s.file_sink) s.file_sink->SetLevel(hook != nullptr ? qlogger::level::kOff : mapped);
}

void VexoLog::SendHeader() {
  State& s = *state_;
  std::shared_ptr<qlogger::queued_logger> logger = s.Logger();
  if (!logger) return;
  logger->SetHeaderInfo(MakeLogHeaderJson(s.header));
}

void VexoLog::SetFrameworkInfo(int type, const vexo::strutf8& text) {
  std::lock_guard<std::recursive_mutex> setup(SetupMutex());
  VexoLog* log = Find(type);
  // Needs an existing logger, so a call before Init does nothing and the text is not kept for
  // later.
  if (log == nullptr || !log->state_->Logger()) return;
  State& s = *log->state_;
  // Values are collected only while sdk is empty: before the first collection, or whenever the sdk
  // source gave an empty text.
  if (s.header.sdk.empty()) s.header = CollectLogHeaderValues();
  s.header.framework = ToStd(text);
  log->SendHeader();
}

void VexoLog::Init(int type, const vexo::strutf8& path, int32_t max_size, int32_t max_files) {
  std::lock_guard<std::recursive_mutex> setup(SetupMutex());
  VexoLog* log = Find(type);
  if (log == nullptr) return;
  const std::string file_path = ToStd(path);
  if (file_path.empty() || max_size <= 0 || max_files <= 0) return;
  State& s = *log->state_;

  // Re-Init of a live logger only retargets its file and limits; sinks, level, hook and header
  // stay as they are.
  if (std::shared_ptr<qlogger::queued_logger> logger = s.Logger()) {
    logger->SetFileName(file_path);
    logger->SetFileLimits(static_cast<uint64_t>(max_size), static_cast<uint64_t>(max_files));
    if (type == 1) SetQCLogger(logger);
    return;
  }

  // Set before any sink exists, and stays true even if the logger cannot be created below.
  s.inited = true;
  s.console_sink = qlogger::CreateStdoutConsoleSink();
  s.debugger_sink = qlogger::CreateDebuggerSink();
  const std::string key = s.scramble ? kScrambleKey : "";
  s.file_sink = qlogger::CreateRotatingFileSink(file_path, static_cast<uint64_t>(max_size),
                                                static_cast<uint64_t>(max_files), key, false);
  if (!s.file_sink) {
    // If the given path cannot be opened, the file goes to the default folder under the instance's
    // base name.
    const std::string fallback = ToStd(GetLogFilePath(type, GetDefaultLogFolder()));
    s.file_sink = qlogger::CreateRotatingFileSink(fallback, static_cast<uint64_t>(max_size),
                                                  static_cast<uint64_t>(max_files), key, false);
  }
  State* state = &s;
  // The hook is loaded at each line, so a later SetHook takes effect without rebuilding the sink.
  s.hook_sink = qlogger::CreateHookSink([state](const std::string& line) {
    const Hook hook = state->hook.load();
    if (hook != nullptr) hook(line.c_str());
  });

  // Init always starts at setting 3, replacing a setting stored earlier; a later SetLevel reaches
  // the logger only at the next Enable(on).
  s.level_setting = 3;
  const int mapped = MapLevel(s.level_setting);
  // The console and debugger sinks are built but start switched off.
  if (s.console_sink) s.console_sink->SetLevel(qlogger::level::kOff);
  if (s.debugger_sink) s.debugger_sink->SetLevel(qlogger::level::kOff);
  const bool hooked = s.hook.load() != nullptr;
  if (s.file_sink) s.file_sink->SetLevel(hooked ? qlogger::level::kOff : mapped);
  s.hook_sink->SetLevel(hooked ? mapped : qlogger::level::kOff);

  std::shared_ptr<qlogger::queued_logger> logger =
      qlogger::CreateMultiSinkLogger({s.console_sink, s.debugger_sink, s.file_sink, s.hook_sink});
  if (!logger) return;
  // A logger that starts at off keeps that level here.
  if (logger->GetLevel() != qlogger::level::kOff) logger->SetLevel(mapped);
  // Kept until the process ends, like the instance.
  s.logger.store(new std::shared_ptr<qlogger::queued_logger>(logger), std::memory_order_release);
  // Also published to the writers' slot; only the first registration per instance is kept there.
  RegisterSdkLogger(type, logger);
  log->InstallSinkCallback();
  // Collected here only if SetFrameworkInfo has not already done so; SendHeader hands the JSON to
  // the logger.
  if (s.header.sdk.empty()) s.header = CollectLogHeaderValues();
  log->SendHeader();
  logger->SetThrottleIntervalMs(30000);
  logger->SetFlushLevel(qlogger::level::kInfo);
  // Type 1 also becomes the connection library's logger here and on every re-Init.
  if (type == 1) SetQCLogger(logger);
}

std::shared_ptr<qlogger::queued_logger> VexoLog::GetLogger(int type) {
  VexoLog* log = Find(type);
  return log != nullptr ? log->state_->Logger() : nullptr;
}

vexo::strutf8 VexoLog::GetLogFilePath(int type, const vexo::strutf8& folder) {
  if (Find(type) == nullptr) return vexo::strutf8();
  return ToUtf8(ToStd(folder) + "/" + BaseName(type));
}

// For example, if file 1 is full and file 2 is missing, the loop stops at i = 1 and returns 2, 3,
// 1. A size that cannot be read sets ec and selects that file too. The folder is remembered even
// when the list is empty because the type is invalid.
std::array<vexo::strutf8, 3> VexoLog::SelectLogFiles(int type, const vexo::strutf8& folder,
                                                     uint64_t max_size) {
  std::array<vexo::strutf8, 3> result;
  if (Find(type) == nullptr) return result;
  const std::string dir = ToStd(folder);
  {
    LastFolder& last = GetLastFolder();
    std::lock_guard<std::mutex> lock(last.mutex);
    last.folder = dir;
    last.max_size = max_size;
  }
  std::string candidates[3];
  for (int k = 0; k < 3; ++k) candidates[k] = dir + "/" + FileOfInstance(type, k + 1);
  for (int i = 0; i < 3; ++i) {
    std::error_code ec;
    const bool exists = fs::exists(candidates[i], ec);
    const uint64_t size = exists ? fs::file_size(candidates[i], ec) : 0;
    if (!exists || ec || size < max_size) {
      for (int k = 0; k < 3; ++k) result[k] = ToUtf8(candidates[(i + k) % 3]);
      return result;
    }
  }
  // Reached only when all three files exist with size at least max_size; failed removals are
  // ignored.
  for (int k = 0; k < 3; ++k) {
    std::error_code ec;
    fs::remove(candidates[k], ec);
    result[k] = ToUtf8(candidates[k]);
  }
  return result;
}

VexoLog::LastLogFolder VexoLog::GetLastLogFolder() {
  LastFolder& last = GetLastFolder();
  std::lock_guard<std::mutex> lock(last.mutex);
  LastLogFolder out;
  out.folder = ToUtf8(last.folder);
  out.max_size = last.max_size;
  return out;
}

vexo::strutf8 JoinLogPath(const vexo::strutf8& folder, const vexo::strutf8& name) {
  std::string path = ToStd(folder);
  if (path.empty()) return vexo::strutf8();
  // Cuts at most one separator, so "/a//" with name "b" gives "/a//b".
  auto cut = [](std::string& p) {
    if (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  };
  const std::string leaf = ToStd(name);
  if (!leaf.empty()) {
    cut(path);
    path += "/" + leaf;
  }
  // The final cut also applies when name is empty, so "/a/" becomes "/a".
  cut(path);
  return ToUtf8(path);
}

bool CanWriteLogFolder(const vexo::strutf8& folder) {
  const std::string dir = ToStd(folder);
  if (dir.empty()) return false;
  std::string probe;
  // The probe gets a unique name so that concurrent callers and existing files are not touched;
  // probe receives its actual path for removal.
  std::FILE* file = vexo::platform::FileCreateUnique(dir + "/vexoTTempLogFile", &probe);
  if (file == nullptr) return false;
  static constexpr char kContent[] = "testcontent";
  const size_t written = std::fwrite(kContent, 1, sizeof(kContent) - 1, file);
  const bool flushed = std::fflush(file) == 0;
  std::fclose(file);
  vexo::platform::FileRemove(probe.c_str());
  // A partial write still counts as writable, as long as the flush succeeded.
  return written > 0 && flushed;
}

vexo::strutf8 ResolveLogFolder(const char* folder, const char* sub_folder) {
  const vexo::strutf8 sub(sub_folder != nullptr ? sub_folder : "");
  const std::string given = folder != nullptr ? folder : "";
  if (!given.empty()) {
    const vexo::strutf8 path = JoinLogPath(vexo::strutf8(given.c_str()), sub);
    const std::string p = ToStd(path);
    std::error_code ec;
    // An existing but unwritable given folder falls through to the default folder and is not
    // created anew.
    if (Exists(p)) {
      if (CanWriteLogFolder(path)) return path;
    } else if (fs::create_directories(p, ec) && CanWriteLogFolder(path)) {
      return path;
    }
  }
  // The default path is neither tested for writing nor checked for failed creation, and stays
  // empty when GetDefaultLogFolder is empty.
  const vexo::strutf8 path = JoinLogPath(GetDefaultLogFolder(), sub);
  const std::string p = ToStd(path);
  if (!p.empty() && !Exists(p)) {
    std::error_code ec;
    fs::create_directories(p, ec);
  }
  return path;
}

vexo::strutf8 GetDefaultLogFolder() {
  std::string data_home;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, and HOME is used instead.
  if (xdg != nullptr && xdg[0] == '/') {
    data_home = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return vexo::strutf8();
    data_home = std::string(home) + "/.local/share";
  }
  while (data_home.size() > 1 && data_home.back() == '/') data_home.pop_back();
  // For example, with HOME=/home/u and no XDG_DATA_HOME, the result is
  // /home/u/.local/share/<executable>.VEXO.SDK/VexoLogs.
  return ToUtf8(data_home + "/" + vexo::platform::ExecutableFileName() + ".VEXO.SDK/VexoLogs");
}

vexo::strutf8 GetTempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = (tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp";
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return ToUtf8(folder);
}

void DebugPrintLine(int level, const char* text) {
  std::string line = text != nullptr ? text : "";
  while (line.size() > 1 && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (level < 3) qlogger::WriteDebuggerOutput("++\n");
  qlogger::WriteDebuggerOutput(line + "\n");
  if (level < 3) {
    qlogger::WriteDebuggerOutput(std::string(43, '-') + "\n");
  }
}

void OnEngineLog(int level, const char* text) {
  (void)level;  // the engine's text carries its own level word
  if (text == nullptr) return;
  // The engine's text is passed as a "%s" argument, so percent signs in it are printed as they
  // are.
  WriteSdkLogNoTag(kVexoLogInfo, "VexoLog", 349, FormatString("%s", text));
}
