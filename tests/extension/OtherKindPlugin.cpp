#include "vorrelcompose/VCTrelvikExtensionProvider.hpp"

// A plug-in whose entry point makes a provider of another kind than Pelloric's:
// the composer's base provider, which offers nothing of its own.
extern "C" __attribute__((visibility("default"))) vorrel::VCTrelvikExtensionProvider*
PelloricCreateProvider(void) {
    return new vorrel::VCTrelvikExtensionProvider();
}
