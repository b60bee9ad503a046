// What reading a form costs, parsed once per request as the handlers read it: the login form's
// fields from a URL-encoded body (plain and with escapes), a field that is only in the query
// string, and the same form sent as multipart/form-data.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "pages/forms.h"

namespace lumara {
namespace {

constexpr std::string_view kURLEncoded = "application/x-www-form-urlencoded";

Request formPost(std::string_view contentType, std::string_view body) {
    Request request;
    request.method = "POST";
    request.rawPath = request.path = "/register";
    request.headers = {{"Content-Type", contentType}};
    request.body = body;
    return request;
}

void BM_LoginFormFields(benchmark::State& state) {
    const Request request = formPost(kURLEncoded, "username=bvrelnik&password=Lumara-geslo-2024&remember=on");
    for (auto _ : state) {
        const Form form = parseForm(request);
        benchmark::DoNotOptimize(form.value("username"));
        benchmark::DoNotOptimize(form.value("password"));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_LoginFormFields);

void BM_RegistrationFormEscaped(benchmark::State& state) {
    const Request request =
        formPost(kURLEncoded,
                 "fullName=Bor+Vrelnik+%C5%A0%C4%8Dinkovi%C4%8D&username=bvrelnik&email=bor.vrelnik%40example.com"
                 "&password=%21Geslo%26%3D%2B2024");
    for (auto _ : state) {
        const Form form = parseForm(request);
        for (const std::string_view name : {"fullName", "username", "email", "password"})
            benchmark::DoNotOptimize(form.value(name));
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_RegistrationFormEscaped);

// A field absent from the body is looked up in the query string.
void BM_FieldFromQuery(benchmark::State& state) {
    Request request = formPost(kURLEncoded, "username=bvrelnik&password=x");
    request.query = "user=bvrelnik&lang=sl";
    for (auto _ : state) {
        const Form form = parseForm(request);
        benchmark::DoNotOptimize(form.value("lang"));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FieldFromQuery);

void BM_QueryParam(benchmark::State& state) {
    Request request;
    request.method = "GET";
    request.query = "user=bvrelnik";
    for (auto _ : state) benchmark::DoNotOptimize(queryParam(request, "user"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryParam);

void BM_MultipartLoginForm(benchmark::State& state) {
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\nbvrelnik\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nLumara-geslo-2024\r\n"
        "--XyZ--\r\n";
    const Request request = formPost("multipart/form-data; boundary=XyZ", body);
    for (auto _ : state) {
        const Form form = parseForm(request);
        benchmark::DoNotOptimize(form.value("username"));
        benchmark::DoNotOptimize(form.value("password"));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_MultipartLoginForm);

}  // namespace
}  // namespace lumara
