// The SDK's two logs and their set-up. Instance 1 is the main SDK log, whose
// files "vexoavlog1.txt" to "vexoavlog3.txt" hold scrambled lines; instance 2
// is the verbose log, plain text in "vexoverboselog1.txt" to
// "vexoverboselog3.txt". Each instance owns a standard-output, a debugger, a
// rotating file and a hook sink and one queued logger over them; the writers
// of log_writer.h read the loggers made here.
//
// Every operation takes the instance type (1 or 2). Apart from Create and
// Prepare, an operation on an instance that does not exist does nothing and
// returns false, 0 or an empty value. Instances are never destroyed.
// Any thread may call these; set-up calls are serialised among themselves and
// writers may run at the same time.
#ifndef VEXO_BASE_LOG_LOG_SETUP_H_
#define VEXO_BASE_LOG_LOG_SETUP_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/common/qlogger/logger.h"
#include "base/strings/strutf8.h"

class VexoLog {
 public:
  using RotationCallback = void (*)();
  // Receives each line as rendered (line feed included), never scrambled, on
  // the logger's worker thread.
  using Hook = void (*)(const char* line);

  // The fixed key of the main log's scrambling (qlogger::ScrambleLine).
  static constexpr const char kScrambleKey[] = "vXq";

  // Creates the instance object when missing (types other than 1 and 2: nothing).
  static void Create(int type);
  // Create, then installs the thread-context provider that answers the
  // calling thread's name (GetThreadName), or an empty text.
  static void Prepare(int type);
  static bool IsCreated(int type);

  // Off sets the logger's level to off; on sets it to the mapped level
  // setting (also after an earlier off).
  static void Enable(int type, bool on);
  static bool IsEnabled(int type);
  static bool IsInited(int type);

  // Stores the level setting (0 to 4, see MapLevel); it reaches the logger at
  // the next Enable(on) and the hook sink at the next SetHook.
  static void SetLevel(int type, int setting);
  // Stores the scramble flag; it decides the file sink's key when Init
  // creates it.
  static void SetEncrypt(int type, bool on);
  // Called on the logger's worker thread before each file rotation.
  static void SetRotationCallback(int type, RotationCallback callback);
  // With a hook, lines go to the hook instead of the file; without (null),
  // they go to the file again.
  static void SetHook(int type, Hook hook);
  // Replaces the header's "framework" value and writes the header again.
  static void SetFrameworkInfo(int type, const vexo::strutf8& text);

  // The first call creates the sinks and the logger at `path` (the base file
  // name; files are numbered 1 to max_files); later calls move the log to the
  // new path and limits (applied in order with the lines already queued).
  // Nothing happens for an empty path or limits not above 0. Type 1's logger
  // becomes the connection library's logger.
  static void Init(int type, const vexo::strutf8& path, int32_t max_size, int32_t max_files);

  static std::shared_ptr<qlogger::queued_logger> GetLogger(int type);

  // folder + "/" + "vexoavlog.txt" (type 1) or "vexoverboselog.txt" (type 2).
  static vexo::strutf8 GetLogFilePath(int type, const vexo::strutf8& folder);

  // Remembers folder and max_size as the last log folder, and returns the
  // instance's three file paths starting with the first one that is missing or
  // smaller than max_size (counted cyclically). When all three have reached
  // max_size they are deleted and files 1, 2, 3 are returned.
  static std::array<vexo::strutf8, 3> SelectLogFiles(int type, const vexo::strutf8& folder,
                                                     uint64_t max_size);
  struct LastLogFolder {
    vexo::strutf8 folder;
    uint64_t max_size = 0;
  };
  static LastLogFolder GetLastLogFolder();

  // Level setting to logger level: 0 -> 4, 1 -> 3, 2 -> 2, 3 -> 1, else 0.
  static int MapLevel(int setting);

 private:
  explicit VexoLog(int type);
  static VexoLog* Find(int type);
  void InstallSinkCallback();
  void SendHeader();

  struct State;
  std::unique_ptr<State> state_;
};

// The log folder: JoinLogPath(folder, sub_folder) when folder is given and
// that path exists (or can be created) and is writable; otherwise
// JoinLogPath(GetDefaultLogFolder(), sub_folder), created when missing and
// not tested. Null texts count as empty.
vexo::strutf8 ResolveLogFolder(const char* folder, const char* sub_folder);

// True when a file can be created and written in the folder (tested with a
// uniquely named temporary file that is removed again).
bool CanWriteLogFolder(const vexo::strutf8& folder);

// Empty for an empty folder; otherwise folder (one trailing '/' or '\' cut)
// + "/" + name when name is not empty, with one trailing separator cut.
vexo::strutf8 JoinLogPath(const vexo::strutf8& folder, const vexo::strutf8& name);

// $XDG_DATA_HOME (else $HOME/.local/share) + "/<executable name>.VEXO.SDK/VexoLogs";
// empty when neither variable gives a folder.
vexo::strutf8 GetDefaultLogFolder();

// $TMPDIR, else "/tmp", with one trailing '/' removed.
vexo::strutf8 GetTempFolder();

// Writes the text to the debugger output: trailing CR and LF removed (one
// character always stays), framed by "++" and a line of 43 dashes when level
// is below 3.
void DebugPrintLine(int level, const char* text);

// The media engine's log callback: writes the text to the main log at info
// level (module "VexoLog"), whatever level the engine gave.
void OnEngineLog(int level, const char* text);

#endif  // VEXO_BASE_LOG_LOG_SETUP_H_
