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
  // A second Init must not leave the stream failed on the old file.
  if (file.is_open()) file.close();
  OpenFile(std::ios::app);
  initialized = true;
  SendToDebugger("[Logger] Log file located at: " + logPath + "\n");
}

void Logger::OpenFile(std::ios::openmode mode) {
  file.clear();
  file.open(logPath, std::ios::out | mode);
  // Appending leaves the position at 0 until the first write; the size check needs the end.
  if (file.is_open()) file.seekp(0, std::ios::end);
}

void Logger::Log(LogLevel level, const std::string& message, const char* sourceFile, int line) {
  std::lock_guard lock(mutex);
  if (!initialized && logPath.empty()) InitLocked(kDefaultName, kDefaultMaxSize);
  if (file.is_open() && static_cast<std::int64_t>(file.tellp()) > maxSize) Rotate();

  std::string text;
  text.reserve(64 + message.size());
  text.append("[").append(GetTimestamp()).append("] [").append(LevelToString(level)).append("] [");
  text.append(SourceFileName(sourceFile)).append(":").append(std::to_string(line)).append("] ");
  text.append(message).append("\n");
  if (file.is_open()) {
    file << TextModeBytes(text);
    file.flush();
  }
  SendToDebugger(text);
  std::cout << text << std::flush;
}

void Logger::Rotate() {
  if (file.is_open()) file.close();
  std::remove(backupPath.c_str());
  if (std::rename(logPath.c_str(), backupPath.c_str()) == 0) {
    OpenFile(std::ios::trunc);
    return;
  }
  SendToDebugger("[Logger] Warning: File rotation rename failed.\n");
  // Keep the lines written so far: go on appending, and the next line tries again.
  OpenFile(std::ios::app);
}

void Logger::Close() {
  std::lock_guard lock(mutex);
  if (file.is_open()) file.close();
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
