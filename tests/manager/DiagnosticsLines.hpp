/*
 * Registers a log observer when constructed and removes it when destroyed, so only records logged
 * during the object's lifetime are captured. The observer callback appends to lines_, and lines()
 * and clear() read or empty it; all three hold mutex_ while they touch the list. Copying is
 * deleted because the callback captures this, so a copy would remove the same observer twice.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/Log.hpp"

namespace tamsor::testing {

// Collects the lines of the "Diagnostics" log at level 6 and below, each as
// "LEVEL message", while it lives.
class DiagnosticsLines {
  public:
    DiagnosticsLines() {
        observer_ = torvos::log::addObserver(
            [this](const torvos::log::Record& record) {
                std::lock_guard lock(mutex_);
                // The observer is registered with kDebug, so the level bound of kInfo and below is
                // applied here, together with the log name.
                if (record.logName == "Diagnostics" && record.level <= torvos::log::kInfo) {
                    lines_.push_back(std::to_string(record.level) + " " + record.message);
                }
            },
            torvos::log::kDebug);
    }
    ~DiagnosticsLines() { torvos::log::removeObserver(observer_); }
    DiagnosticsLines(const DiagnosticsLines&) = delete;
    DiagnosticsLines& operator=(const DiagnosticsLines&) = delete;

    // Returns a copy taken under the lock, so callers can search it while the observer keeps
    // appending.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  private:
    torvos::log::ObserverId observer_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace tamsor::testing
