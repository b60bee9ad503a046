// The five pages of the web bank: home, registration, login, dashboard and logout.
#include "pages/handlers.h"

#include <string>
#include <vector>

#include "pages/forms.h"
#include "server/responses.h"
#include "server/url.h"

namespace lumara {

namespace {

constexpr std::string_view kAllFieldsRequired = "Vsa polja so obvezna!";
constexpr std::string_view kUsernameTaken = "Uporabniško ime že obstaja!";
constexpr std::string_view kRegistrationUnavailable = "Registracija trenutno ni mogoča. Poskusite znova.";
constexpr std::string_view kRegistered = "Registracija je bila uspešna! Sedaj se lahko prijavite.";
constexpr std::string_view kWrongLogin = "Napačno uporabniško ime ali geslo!";
constexpr std::string_view kLoginUnavailable = "Prijava trenutno ni mogoča. Poskusite znova.";

Response page(const PageTemplates& pages, std::string_view name, const PageData& data = {}) {
    Response response;
    response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    response.body = renderPage(pages, name, data);  // a page that fails to render is sent as far as it got
    return response;
}

Response pageWithError(const PageTemplates& pages, std::string_view name, std::string_view error) {
    PageData data;
    data.Error = error;
    return page(pages, name, data);
}

/// The two sample accounts every dashboard shows.
const std::vector<AccountEntry>& dashboardAccounts() {
    static const std::vector<AccountEntry> accounts = {
        {"Glavni račun", "SI56 1234 5678 9012 345", "€2,456.78"},
        {"Varčevalni račun", "SI56 1234 5678 9012 999", "€15,230.45"},
    };
    return accounts;
}

}  // namespace

Response homeHandler(const Request&, const PageTemplates& pages) { return page(pages, "home.html"); }

Response registerHandler(const Request& request, UserStore& users, const PageTemplates& pages) {
    if (request.method == "GET") return page(pages, "register.html");
    if (request.method != "POST") return {};  // any other method: an empty 200

    const std::string username = formValue(request, "username");
    const std::string password = formValue(request, "password");
    const std::string email = formValue(request, "email");
    const std::string fullName = formValue(request, "fullName");
    if (username.empty() || password.empty() || email.empty() || fullName.empty())
        return pageWithError(pages, "register.html", kAllFieldsRequired);

    switch (addUserIfAbsent(users, username, password, email, fullName)) {
        case AddResult::added: return redirect(request, "/login?registered=1", 303);
        case AddResult::alreadyPresent: return pageWithError(pages, "register.html", kUsernameTaken);
        case AddResult::hashingFailed: break;
    }
    return pageWithError(pages, "register.html", kRegistrationUnavailable);
}

Response loginHandler(const Request& request, const UserStore& users, Sessions& sessions, const PageTemplates& pages) {
    if (request.method == "GET") {
        PageData data;
        if (queryParam(request, "registered") == "1") data.Success = kRegistered;
        return page(pages, "login.html", data);
    }
    if (request.method != "POST") return {};  // any other method: an empty 200

    const std::string username = formValue(request, "username");
    const std::string password = formValue(request, "password");
    const auto user = findUser(users, username);
    if (!user) {
        // As costly as a wrong password, so the answer's timing does not tell which names exist.
        verifyAgainstDummy(password);
        return pageWithError(pages, "login.html", kWrongLogin);
    }
    if (!verifyPassword(*user, password)) return pageWithError(pages, "login.html", kWrongLogin);

    // Escaped as a query value, so every name, even one holding '&', '+', '#', '%' or ';',
    // comes back to the dashboard as itself.
    Response response = redirect(request, "/dashboard?user=" + percentEncode(username), 303);
    if (!startSession(sessions, response, request, username))
        return pageWithError(pages, "login.html", kLoginUnavailable);
    return response;
}

Response dashboardHandler(const Request& request, const UserStore& users, Sessions& sessions,
                          const PageTemplates& pages) {
    const std::string username = queryParam(request, "user");
    if (username.empty()) return redirect(request, "/login", 303);
    auto user = findUser(users, username);
    const auto owner = sessionUser(sessions, request);
    if (!user || !owner || *owner != username) return redirect(request, "/login", 303);

    PageData data;
    data.User = std::move(user);
    data.Accounts = &dashboardAccounts();
    return page(pages, "dashboard.html", data);
}

Response logoutHandler(const Request& request, Sessions& sessions) {
    Response response = redirect(request, "/", 303);
    endSession(sessions, response, request);
    return response;
}

Response loginBusyHandler(const Request&, const PageTemplates& pages) {
    Response response = pageWithError(pages, "login.html", kLoginUnavailable);
    response.status = 503;
    return response;
}

Response registerBusyHandler(const Request&, const PageTemplates& pages) {
    Response response = pageWithError(pages, "register.html", kRegistrationUnavailable);
    response.status = 503;
    return response;
}

}  // namespace lumara
