#pragma once

#include <asio/io_context.hpp>

namespace torvos::dispatch {

// The event loop behind mainQueue(), for layers that run sockets or timers of
// their own on the main thread. Handlers posted here run interleaved with the
// main queue's jobs (they are not counted by drain()).
asio::io_context& mainIoContext();

}  // namespace torvos::dispatch
