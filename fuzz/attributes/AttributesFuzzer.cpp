// Parses arbitrary property descriptors: the input is the property's name, a
// NUL, then its attribute string. Whatever comes in, the parsed attributes must
// be consistent with the string they were read from.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/FuzzCheck.hpp"
#include "model/CPropertyAttributes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    const std::string name = input.substr(0, split);
    const std::string attributes =
        split == std::string::npos ? std::string() : input.substr(split + 1);
    // A C string ends at its first NUL.
    const std::string attributeText = attributes.substr(0, attributes.find('\0'));

    const tamsor::PropertyDescriptor descriptor{name.c_str(), attributeText.c_str()};
    const auto parsed = tamsor::CPropertyAttributes::attributesWithProperty(&descriptor);
    TAMSOR_FUZZ_CHECK(parsed != nullptr);
    if (name.empty()) {
        return 0;
    }
    TAMSOR_FUZZ_CHECK(parsed->name() == name);
    TAMSOR_FUZZ_CHECK(parsed->type() >= tamsor::CPropertyTypeUnknown &&
                      parsed->type() <= tamsor::CPropertyTypeBitField);

    using tamsor::CPropertyAttributes;
    const auto type = CPropertyAttributes::attributeValue(attributeText, 'T');
    if (type && !type->empty()) {
        TAMSOR_FUZZ_CHECK(parsed->typeStr() == type);
        TAMSOR_FUZZ_CHECK(parsed->type() ==
                          CPropertyAttributes::getCPropertyTypeForTypeChars(type->c_str()));
    } else {
        TAMSOR_FUZZ_CHECK(parsed->type() == tamsor::CPropertyTypeUnknown);
    }
    TAMSOR_FUZZ_CHECK(parsed->readonly() ==
                      CPropertyAttributes::attributeValue(attributeText, 'R').has_value());
    TAMSOR_FUZZ_CHECK(parsed->readonly() != parsed->setterName().has_value());
    TAMSOR_FUZZ_CHECK(parsed->getterName() ==
                      CPropertyAttributes::attributeValue(attributeText, 'G').value_or(name));
    return 0;
}
