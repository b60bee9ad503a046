// multipart/form-data bodies and the boundary of their Content-Type. Input: a Content-Type, a
// newline, then the body.
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "pages/multipart.h"
#include "server/http/header_values.h"

using namespace lumara;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::string_view contentType = input.until('\n');
    const std::string_view body = input.rest();

    const std::string_view media = mediaTypeOf(contentType);
    FUZZ_CHECK(fuzz::within(media, contentType));

    const auto boundary = multipartBoundary(contentType);
    if (boundary) {
        FUZZ_CHECK(!boundary->empty() && boundary->size() <= 70);
        FUZZ_CHECK(boundary->back() != ' ');
    }
    // When the Content-Type gives no boundary, the body's first line serves as the delimiter, so
    // that inputs reach the part parser without having to match in two places.
    std::string_view tried = boundary ? std::string_view(*boundary) : body.substr(0, body.find('\r'));
    if (tried.starts_with("--")) tried.remove_prefix(2);
    const auto fields = parseMultipartForm(body, tried);
    if (!fields) return 0;
    FUZZ_CHECK(fields->size() <= kMaxMultipartParts);
    for (const MultipartField& field : *fields) FUZZ_CHECK(fuzz::within(field.value, body));
    return 0;
}
