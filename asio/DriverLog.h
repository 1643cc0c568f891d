#pragma once

#include <cstdint>
#include <string>

// The ASIO driver's log, "AsioKemvo.log" in the all-users Documents folder:
//   [2024-05-01 12:00:00] message
// Every line opens and closes the file, so the driver in several host processes
// can write to it. Lines are stored with CR LF. Once the file has passed
// LOG_ROTATE_BYTES it moves to one ".bak" generation before the next line.

constexpr std::int64_t LOG_ROTATE_BYTES = 0x500000;

// Appends one line; the formatted message is cut to 1023 characters. Any thread
// may call it; failures are not reported.
void WriteLog(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

// The log's path, found once per process: a Documents folder that appears later
// does not move the log.
std::string LogFilePath();
