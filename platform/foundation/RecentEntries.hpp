#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

namespace torvos {

// The last few entries remembered, the oldest giving way to a new one: for
// results worked out again and again from the same few inputs. Not locked:
// keep one per thread (thread_local).
template <typename Entry, std::size_t Size>
class RecentEntries {
  public:
    // The remembered entry `matches` accepts, or null.
    template <typename Matches>
    const Entry* find(Matches matches) const {
        for (const auto& entry : entries_) {
            if (entry && matches(*entry)) {
                return &*entry;
            }
        }
        return nullptr;
    }

    void remember(Entry entry) {
        entries_[next_] = std::move(entry);
        next_ = (next_ + 1) % Size;
    }

  private:
    std::array<std::optional<Entry>, Size> entries_;
    std::size_t next_ = 0;
};

}  // namespace torvos
