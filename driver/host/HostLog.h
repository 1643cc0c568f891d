#pragma once
// The host's log. Every line goes to standard error and, once OpenHostLog has
// run, to "wendrix-host.log" in the all-users Documents folder: a host started
// in the background by --start writes to its starter's pipe only until the
// device answers, and its later lines would be lost. The folder is shared by
// every user, so the file is kept to the size of the agent's log, with one
// ".bak" generation, and what a local user's clients cause is rate-limited.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace wendrix::host {

inline constexpr const char* HOST_LOG_FILE_NAME = "wendrix-host.log";
// Above this size the file moves to its ".bak" before the next line.
inline constexpr std::int64_t HOST_LOG_ROTATE_BYTES = 0x500000;
// Lines caused by one user: at most this many a window; the rest are counted,
// and the count is written when the window ends.
inline constexpr int USER_LINES_PER_WINDOW = 10;
inline constexpr int USER_LINE_WINDOW_MS = 5000;

// Opens the log file to append to; without it the lines reach standard error only.
void OpenHostLog();
// A line of the host's own (start, stop, its resources).
void HostLog(const std::string& line);
// A line caused by what a process of the user sent.
void HostLogFor(uid_t user, const std::string& line);
// A descriptor that is readable once a window with lines left out has ended,
// until WriteEndedCounts has written their counts; -1 when none can be had.
// It stays open until CloseHostLog.
int HostLogCountTimer();
void WriteEndedCounts();
// Writes the counts still pending and closes the file: the host stops. Later
// lines reach standard error only.
void CloseHostLog();

}  // namespace wendrix::host
