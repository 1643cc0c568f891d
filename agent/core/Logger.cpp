#include "Logger.h"

#include <cstdio>
#include <iostream>

#include "platform/KnownFolders.h"
#include "platform/LocalTime.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

void SendToDebugger(const std::string& text) {
#ifdef _WIN32
  OutputDebugStringA(text.c_str());
#else
  // Linux has no debugger output channel; standard error is where a developer looks.
  std::fputs(text.c_str(), stderr);
#endif
}

// The bytes that a text-mode stream stores for text: the Windows C runtime turns
// each line feed into CR LF itself; elsewhere it is done here, so that the file
// holds the same bytes on both systems.
std::string TextModeBytes(const std::string& text) {
#ifdef _WIN32
  return text;
#else
  std::string bytes;
  bytes.reserve(text.size() + 2);
  for (const char c : text) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  return bytes;
#endif
}

// The part of a source path after its last "/" or "\".
const char* SourceFileName(const char* sourcePath) {
  if (sourcePath == nullptr) return "";
  const char* name = sourcePath;
  for (const char* c = sourcePath; *c != '\0'; ++c) {
    if (*c == '/' || *c == '\\') name = c + 1;
  }
  return name;
}

}  // namespace

std::string ResolveLogPath(const std::string& name) {
  if (name.find(":\\") != std::string::npos) return name;
#ifndef _WIN32
  if (!name.empty() && name.front() == '/') return name;
#endif
  const auto folder = platform::AllUsersDocumentsFolder();
  if (!folder) return name;
  return *folder + platform::PathSeparator() + name;
}

Logger::Logger() : maxSize(kDefaultMaxSize), initialized(false) {}

Logger::~Logger() { Close(); }

Logger& Logger::GetInstance() {
  // Destroyed at process exit, after everything created later (the NetworkManager).
  static Logger instance;
  return instance;
}

void Logger::Init(const std::string& name, std::int64_t newMaxSize) {
  std::lock_guard lock(mutex);
  InitLocked(name, newMaxSize);
}

void Logger::InitLocked(const std::string& name, std::int64_t newMaxSize) {
  logPath = ResolveLogPath(name);
  backupPath = logPath + ".bak";
  maxSize = newMaxSize;
  if (file != nullptr) std::fclose(file);
  OpenFile(false);
  initialized = true;
  SendToDebugger("[Logger] Log file located at: " + logPath + "\n");
}

void Logger::OpenFile(bool truncate) {
  file = platform::OpenLogFile(logPath, truncate);
  // Appending leaves the position at 0 until the first write; the size check needs the end.
  if (file != nullptr) std::fseek(file, 0, SEEK_END);
}

void Logger::Log(LogLevel level, const std::string& message, const char* sourceFile, int line) {
  std::lock_guard lock(mutex);
  if (!initialized && logPath.empty()) InitLocked(kDefaultName, kDefaultMaxSize);
  if (file != nullptr && static_cast<std::int64_t>(std::ftell(file)) > maxSize) Rotate();

  std::string text;
  text.reserve(64 + message.size());
  text.append("[").append(GetTimestamp()).append("] [").append(LevelToString(level)).append("] [");
  text.append(SourceFileName(sourceFile)).append(":").append(std::to_string(line)).append("] ");
  text.append(message).append("\n");
  if (file != nullptr) {
    const std::string bytes = TextModeBytes(text);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fflush(file);
  }
  SendToDebugger(text);
  std::cout << text << std::flush;
}

void Logger::Rotate() {
  if (file != nullptr) std::fclose(file);
  file = nullptr;
  std::remove(backupPath.c_str());
  if (std::rename(logPath.c_str(), backupPath.c_str()) == 0) {
    OpenFile(true);
    return;
  }
  SendToDebugger("[Logger] Warning: File rotation rename failed.\n");
  // Keep the lines written so far: go on appending, and the next line tries again.
  OpenFile(false);
}

void Logger::Close() {
  std::lock_guard lock(mutex);
  if (file != nullptr) std::fclose(file);
  file = nullptr;
  initialized = false;
}

std::string Logger::GetTimestamp() { return platform::LocalTimeText("%Y-%m-%d %H:%M:%S"); }

const char* Logger::LevelToString(LogLevel level) {
  switch (level) {
    case LOG_INFO:
      return "INFO";
    case LOG_WARN:
      return "WARN";
    case LOG_ERROR:
      return "ERROR";
    case LOG_DEBUG:
      return "DEBUG";
  }
  return "UNKNOWN";
}
