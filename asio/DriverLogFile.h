#pragma once

#include <string>

// The file rules of the driver log, apart from where the file lives and from
// the lock that serialises the callers of one process (see WriteLog).

// Appends "[local time] message" and CR LF to the log at path. A log that has
// passed LOG_ROTATE_BYTES first moves to path + ".bak", replacing the older
// backup; when that fails the log stays and keeps growing until a later line
// moves it. A line whose file cannot be opened is dropped.
void AppendLogLine(const std::string& path, const std::string& message);
