#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

enum LogLevel : int { LOG_INFO = 0, LOG_WARN = 1, LOG_ERROR = 2, LOG_DEBUG = 3 };

// The agent's log. Each line goes to a file in the all-users Documents folder
// (rotated to one ".bak" generation), to the debugger output and to standard
// output:
//   [2024-05-01 12:00:00] [INFO] [NetworkManager.cpp:42] message
// The file is written in text mode: every line feed is stored as CR LF.
class Logger {
 public:
  static constexpr const char* kDefaultName = "KemvoAgent.log";
  static constexpr std::int64_t kDefaultMaxSize = 0x500000;

  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The process-wide log, created on first use and closed at process exit.
  static Logger& GetInstance();

  // Opens the log: name is a file name placed in the all-users Documents folder,
  // or a full path (see ResolveLogPath). The file passes to its backup when a line
  // finds it longer than maxSize bytes.
  void Init(const std::string& name, std::int64_t maxSize);
  // Writes one line. Before any Init the log opens with the defaults; after Close
  // the line reaches only the debugger output and standard output.
  void Log(LogLevel level, const std::string& message, const char* sourceFile, int line);
  void Close();

 private:
  void InitLocked(const std::string& name, std::int64_t newMaxSize);
  void OpenFile(bool truncate);
  void Rotate();
  static std::string GetTimestamp();
  static const char* LevelToString(LogLevel level);

  std::string logPath;
  std::string backupPath;
  std::FILE* file = nullptr;  // text mode
  std::mutex mutex;
  std::int64_t maxSize;
  bool initialized;
};

// A name holding a drive-letter path (":\"), or on Linux an absolute path, is
// used as it is. Any other name is placed in the all-users Documents folder, or
// stays as it is when that folder cannot be found.
std::string ResolveLogPath(const std::string& name);

// Logs with the caller's source position.
#define KEMVO_LOG(level, message) ::Logger::GetInstance().Log((level), (message), __FILE__, __LINE__)
