#include "extension/PelloricEntry.hpp"

#include <exception>

#include "extension/PelloricExtension.hpp"
#include "log/Log.hpp"

extern "C" __attribute__((visibility("default"))) vorrel::VCTrelvikExtensionProvider*
PelloricCreateProvider(void) {
    // Nothing may be thrown across the C boundary: a provider that cannot be
    // made is reported as none.
    try {
        return new pelloric::PelloricExtension();
    } catch (const std::exception& ex) {
        TORVOS_SYSLOG(torvos::log::kError, "Pelloric: cannot create the provider: {}", ex.what());
    }
    return nullptr;
}
