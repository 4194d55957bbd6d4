#pragma once

// The one symbol libpelloric.so exports. A composer host finds it with dlsym
// under kPelloricEntryPointName and calls it to create the provider.

namespace vorrel {
class VCTrelvikExtensionProvider;
}

extern "C" {

// Creates the provider (a pelloric::PelloricExtension with the standard wait);
// the caller owns it and deletes it. Returns nullptr when it cannot be made.
vorrel::VCTrelvikExtensionProvider* PelloricCreateProvider(void);

using PelloricCreateProviderFunction = vorrel::VCTrelvikExtensionProvider* (*)(void);
}

inline constexpr const char* kPelloricEntryPointName = "PelloricCreateProvider";
