// The response's header fields: order, copies, moves, and the fixed fields kept as views.
#include "server/http/header_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/http/http_types.h"

namespace lumara {
namespace {

std::vector<std::pair<std::string, std::string>> fieldsOf(const HeaderFields& fields) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : fields) out.emplace_back(name, value);
    return out;
}

TEST(HeaderFieldsTest, KeepsOrderCopiesWhatIsAddedAndSurvivesMoves) {
    Response response;
    {
        std::string location = "/dashboard?user=bvrelnik";
        std::string cookieName = "Set-Cookie";
        response.addFixed("Content-Type", "text/html; charset=utf-8");
        response.add("Location", location);
        response.add(cookieName, "a=1");
        response.add("Set-Cookie", std::string(300, 'b'));  // past the inline storage
        location.assign(location.size(), 'x');              // the copies do not follow
        cookieName.assign(cookieName.size(), 'y');
    }
    for (int i = 0; i < 20; ++i) response.addFixed("X-Many", "v");  // past the inline fields
    const std::vector<std::pair<std::string, std::string>> expectedStart = {
        {"Content-Type", "text/html; charset=utf-8"},
        {"Location", "/dashboard?user=bvrelnik"},
        {"Set-Cookie", "a=1"},
        {"Set-Cookie", std::string(300, 'b')},
    };
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        const auto fields = fieldsOf(response.headers);
        ASSERT_EQ(fields.size(), 24u);
        EXPECT_EQ(std::vector(fields.begin(), fields.begin() + 4), expectedStart);
        EXPECT_EQ(response.header("set-cookie"), "a=1");  // the first of its name, any case
        EXPECT_EQ(response.header("LOCATION"), "/dashboard?user=bvrelnik");
        EXPECT_EQ(response.header("Missing"), "");
        EXPECT_EQ(response.headers[23].first, "X-Many");
        // Views into the own storage stay right wherever the response goes.
        if (step == 0) response = Response(std::move(response));
        if (step == 1) response = Response(response);
    }
}

TEST(HeaderFieldsTest, AFixedFieldIsAViewOfItsText) {
    static constexpr std::string_view kValue = "nosniff";
    HeaderFields fields;
    fields.addFixed("X-Content-Type-Options", kValue);
    fields.add("Location", "/");
    EXPECT_EQ(fields[0].second.data(), kValue.data());
    EXPECT_TRUE(fields.isFixed(0));
    EXPECT_FALSE(fields.isFixed(1));
    EXPECT_FALSE(fields.empty());
    EXPECT_TRUE(HeaderFields().empty());
}

}  // namespace
}  // namespace lumara
