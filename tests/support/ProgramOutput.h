#pragma once
// A program that a test or benchmark starts with its output to a file.

#include <sys/types.h>

#include <string>
#include <vector>

namespace kemvo::testing {

// Starts argv (argv[0] a path or a name looked up in PATH) with standard input
// from /dev/null and standard output and error both to outputPath, made anew.
// The program's pid, or -1 when it could not be started.
pid_t StartWithOutputTo(const std::vector<std::string>& argv, const std::string& outputPath);

// What a file holds now; empty when it cannot be read.
std::string FileText(const std::string& path);

}  // namespace kemvo::testing
