// Compiled, not run, once per case by the header_fields_compile_check tests: case 0 must compile,
// every other case must be refused by the compiler for the reason its test names.
#include <string>
#include <string_view>

#include "server/http/http_types.h"

namespace lumara {

constexpr std::string_view kConstantView = "a constant";

void addFields(Response& response, std::string_view runtimeView, bool secure) {
#if LUMARA_CASE == 0
    constexpr FixedText kPlain = "plain";
    constexpr FixedText kSecure = "secure";
    response.addFixed("X-Literal", "value");
    response.addFixed("X-Constant", kConstantView);
    response.addFixed("X-Chosen", secure ? kSecure : kPlain);
#elif LUMARA_CASE == 1
    response.addFixed("X-Runtime", runtimeView);
#elif LUMARA_CASE == 2
    response.addFixed("X-Chosen", secure ? "on" : "no");
#elif LUMARA_CASE == 3
    response.addFixed("X-Split", "a\r\nX-Injected: 1");
#elif LUMARA_CASE == 4
    response.addFixed("Not a token", "value");
#endif
    static_cast<void>(runtimeView);
    static_cast<void>(secure);
}

}  // namespace lumara
