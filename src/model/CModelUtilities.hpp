#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "foundation/Error.hpp"
#include "foundation/Export.hpp"
#include "foundation/Value.hpp"
#include "model/CClass.hpp"
#include "model/CPropertyAttributes.hpp"

namespace tamsor {

class CPropertyModel;

// Small utilities of the model layer. Class operations only.
class TAMSOR_EXPORT CModelUtilities {
  public:
    CModelUtilities() = delete;

    // Domain of file errors passed up by writeModelArray (code: errno).
    static constexpr const char* kFileErrorDomain = "TorvosPOSIXErrorDomain";

    // The class named in the property's object type (`T@"String"` gives the
    // string class); nullptr for any other type or an unknown name.
    static const CClass* classFromProperty(const PropertyDescriptor* property);
    // "0x" and two hex digits per byte; nothing for absent, empty or non-data.
    static std::optional<std::string> hexStringFromData(const torvos::Value& data,
                                                        bool useCapitals);
    // "0x" and the number's unsigned 64-bit value in hex without leading
    // zeros (255 gives 0xFF or 0xff, 0 gives 0x0); nothing for a non-number.
    static std::optional<std::string> hexStringFromNumber(const torvos::Value& number,
                                                          bool useCapitals);
    // The first record's header line, then every record's value line.
    // Nothing for an empty list or when the first record has no header line;
    // null entries, and records without a value line, add no line.
    static std::optional<std::string> csvStringFromModelArray(
        std::span<const std::shared_ptr<CPropertyModel>> models);
    // Writes csvStringFromModelArray into `file` (UTF-8, replacing it in
    // place). False without touching `error` when there is no text; else the
    // write's error (empty on success) goes to `error`.
    static bool writeModelArray(std::span<const std::shared_ptr<CPropertyModel>> models,
                                const std::filesystem::path& file, torvos::Error* error = nullptr);
    // The operating system's version (VERSION_ID of $TORVOS_ROOT/etc/os-release),
    // "1.0.0" when it cannot be read. Computed once; later calls return the
    // same text.
    static std::string getSystemVersion();
};

// The same as CModelUtilities::getSystemVersion, with its own cache.
TAMSOR_EXPORT std::string getSystemVersion();

}  // namespace tamsor
