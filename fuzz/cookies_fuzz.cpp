// Cookie headers. Input: a cookie name, then Cookie header values, separated by newlines.
#include <cstdint>
#include <optional>
#include <string_view>

#include "accounts/cookies.h"
#include "fuzz_input.h"
#include "server/http/http_types.h"

using namespace lumara;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::string_view name = input.until('\n');
    Request request;
    std::optional<std::string_view> first;
    while (!input.empty()) {
        const std::string_view header = input.until('\n');
        request.headers.emplace_back("Cookie", header);
        const auto value = findCookie(header, name);
        if (!value) continue;
        FUZZ_CHECK(fuzz::within(*value, header));
        FUZZ_CHECK(value->find_first_of(";\r\n") == std::string_view::npos);
        if (!first) first = value;
    }
    // Across several Cookie fields the first that names the cookie decides.
    const auto across = requestCookie(request, name);
    FUZZ_CHECK(across.has_value() == first.has_value());
    if (across) FUZZ_CHECK(across->data() == first->data() && across->size() == first->size());
    return 0;
}
