#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace tamsor::bench {

// A kilobyte figure ("VmRSS:" of "status", "Private_Dirty:" of
// "smaps_rollup") from a /proc file of the process, in MiB; -1 when absent.
inline double procMiB(pid_t pid, const char* file, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) {
            return std::stod(line.substr(field.size())) / 1024.0;
        }
    }
    return -1;
}

}  // namespace tamsor::bench
