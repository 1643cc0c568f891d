/*
 * Walks the table in entry order and builds a line for each entry in use, formatting the group
 * from its host-order number and cleaning the name before it is quoted.
 */
#include "StreamStatusText.h"

#include <cstdio>

namespace kemvo::peers {
namespace {

std::string DottedGroup(std::uint32_t hostOrder) {
  // Four parts of three digits, three dots and the closing zero make 16.
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", hostOrder >> 24, (hostOrder >> 16) & 0xFF,
                (hostOrder >> 8) & 0xFF, hostOrder & 0xFF);
  return text;
}

std::string PrintableName(const char (&field)[wendrix::STREAM_SESSION_NAME_SIZE]) {
  std::string name;
  for (const char c : field) {
    if (c == '\0') break;
    name += c;
  }
  // The driver keeps the carriage return of an SDP line that ends in CR LF.
  if (!name.empty() && name.back() == '\r') name.pop_back();
  for (char& c : name) {
    // Where char is signed, bytes from 0x80 up are negative and meet the first test; where it is
    // unsigned, the second catches them.
    if (c < 0x20 || c >= 0x7F) c = '?';
  }
  return name;
}

}  // namespace

std::vector<std::string> ActiveStreamLines(const wendrix::StreamStatus& table) {
  std::vector<std::string> lines;
  for (std::uint32_t entry = 0; entry < wendrix::STREAM_STATUS_ENTRIES; ++entry) {
    // Skipping does not renumber: groups in entries 0 and 3 give "stream 0" and "stream 3".
    if (table.GroupAddress[entry] == 0) continue;
    lines.push_back("stream " + std::to_string(entry) + ": " + DottedGroup(table.GroupAddress[entry]) + ", " +
                    std::to_string(table.Channels[entry]) + " channels, \"" +
                    PrintableName(table.SessionName[entry]) + "\"");
  }
  return lines;
}

}  // namespace kemvo::peers
