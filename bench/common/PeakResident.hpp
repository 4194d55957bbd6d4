#pragma once

#include <fstream>
#include <string>

namespace tamsor::bench {

// Peak resident set size of the process in KiB (VmHWM); -1 when unknown.
inline long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Starts a new peak measurement from the current resident size.
inline void resetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace tamsor::bench
