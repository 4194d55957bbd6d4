/*
 * Compiles a pattern once with ICU into a RegexPattern held behind the Impl pointer, and answers
 * each search by converting the UTF-8 text to a UnicodeString and running a new matcher over it.
 * create is the only way to build an instance, because the constructor is private; it reports a
 * bad pattern through the optional error and returns nullptr, so every object that exists holds a
 * compiled pattern.
 */
#include "vorrelcompose/VCRegularExpression.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <cstdint>

#include <fmt/format.h>

namespace vorrel {

namespace {
// Domain of the errors create reports; the error's code is ICU's status value.
constexpr const char* kErrorDomain = "VCRegularExpressionErrorDomain";
}

struct VCRegularExpression::Impl {
    std::unique_ptr<icu::RegexPattern> compiled;
};

VCRegularExpression::VCRegularExpression(std::string pattern, unsigned options,
                                         std::unique_ptr<Impl> impl)
    : pattern_(std::move(pattern)), options_(options), impl_(std::move(impl)) {}

VCRegularExpression::~VCRegularExpression() = default;

std::shared_ptr<VCRegularExpression> VCRegularExpression::create(std::string_view pattern,
                                                                 unsigned options,
                                                                 torvos::Error* error) {
    // Only kCaseInsensitive becomes an ICU flag; any other bits stay in options_ but do not change
    // matching.
    uint32_t flags = 0;
    if ((options & kCaseInsensitive) != 0) {
        flags |= UREGEX_CASE_INSENSITIVE;
    }
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(source, flags, parseError, status));
    if (U_FAILURE(status) || !compiled) {
        torvos::setError(error, torvos::Error(kErrorDomain, status,
                                              fmt::format("The pattern \"{}\" is not valid ({}).",
                                                          pattern, u_errorName(status))));
        return nullptr;
    }
    // Success clears any error the caller passed in.
    torvos::setError(error, torvos::Error());
    auto impl = std::make_unique<Impl>();
    impl->compiled = std::move(compiled);
    return std::shared_ptr<VCRegularExpression>(
        new VCRegularExpression(std::string(pattern), options, std::move(impl)));
}

bool VCRegularExpression::search(std::string_view text) const {
    // fromUTF8 takes an int32_t length, so a longer text cannot be converted and counts as no
    // match.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        return false;
    }
    const icu::UnicodeString subject = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    // A matcher holds per-match state, so each search makes its own: one
    // expression may be used from several threads at once.
    std::unique_ptr<icu::RegexMatcher> matcher(impl_->compiled->matcher(subject, status));
    if (U_FAILURE(status) || !matcher) {
        return false;
    }
    const bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
}

}  // namespace vorrel
