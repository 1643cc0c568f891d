#include "DriverLogFile.h"

#include <cstdio>

#include "DriverLog.h"
#include "platform/KnownFolders.h"
#include "platform/LocalTime.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// The size of the file in bytes, or -1 when it cannot be opened. The folder is
// shared with every user: the file is opened as the log is, through the OS
// layer's checked open, so that a link planted under its name is not followed
// and a FIFO does not block (the caller holds the process's log lock). A
// missing log is made here, empty, as the append that follows would make it.
long FileSize(const std::string& path) {
  std::FILE* file = platform::OpenLogFile(path, false);
  if (file == nullptr) return -1;
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  std::fclose(file);
  return size;
}

// The bytes that a text-mode stream stores for text: each line feed as CR LF.
std::string TextModeBytes(const std::string& text) {
  std::string bytes;
  bytes.reserve(text.size() + 2);
  for (const char c : text) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  return bytes;
}

// Appends bytes to the file in one write through an append-only handle, which
// the system places at the end of the file whole: lines of several
// processes fall between each other's lines, never over them. (The C runtime's
// append mode on Windows seeks and then writes, so two processes can overwrite
// each other's lines.) Nothing is written when the file cannot be opened.
void AppendToFile(const std::string& path, const std::string& bytes) {
#ifdef _WIN32
  const HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
#else
  // Never through a link, and only into a regular file (see OpenLogFile).
  std::FILE* file = platform::OpenLogFile(path, false);
  if (file == nullptr) return;
  [[maybe_unused]] const ssize_t written = ::write(::fileno(file), bytes.data(), bytes.size());
  std::fclose(file);
#endif
}

}  // namespace

void AppendLogLine(const std::string& path, const std::string& message) {
  const std::string backupPath = path + ".bak";
  // A rename that fails (another process has the file open) leaves the log in
  // place; the next line tries again.
  if (FileSize(path) > LOG_ROTATE_BYTES) {
    std::remove(backupPath.c_str());
    std::rename(path.c_str(), backupPath.c_str());
  }

  std::string line;
  line.append("[")
      .append(platform::LocalTimeText("%Y-%m-%d %H:%M:%S"))
      .append("] ")
      .append(message)
      .append("\n");
  AppendToFile(path, TextModeBytes(line));
}
