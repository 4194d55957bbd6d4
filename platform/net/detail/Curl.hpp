#pragma once

// Internal to platform/net; public headers never include libcurl.
namespace torvos::net::detail {

// Runs curl_global_init exactly once per process, before any libcurl use.
void ensureCurlInitialised();

}  // namespace torvos::net::detail
