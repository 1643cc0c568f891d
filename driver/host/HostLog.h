#pragma once
// The host's log. Every line goes to standard error and, once OpenHostLog has
// run, to "wendrix-host.log" in the all-users Documents folder: a host started
// in the background by --start writes to its starter's pipe only until the
// device answers, and its later lines would be lost.

#include <string>

namespace wendrix::host {

inline constexpr const char* HOST_LOG_FILE_NAME = "wendrix-host.log";

// Opens the log file to append to; without it the lines reach standard error only.
void OpenHostLog();
void HostLog(const std::string& line);

}  // namespace wendrix::host
