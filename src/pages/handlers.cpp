// The five pages of the web bank: home, registration, login, dashboard and logout.
#include "pages/handlers.h"

#include <string>
#include <utility>
#include <vector>

#include "clients/forwarded.h"
#include "pages/form_origin.h"
#include "pages/forms.h"
#include "server/http/body_buffers.h"
#include "server/http/responses.h"
#include "server/http/url.h"

namespace lumara {

namespace {

constexpr std::string_view kAllFieldsRequired = "Vsa polja so obvezna!";
constexpr std::string_view kUsernameTaken = "Uporabniško ime že obstaja!";
constexpr std::string_view kRegistrationUnavailable = "Registracija trenutno ni mogoča. Poskusite znova.";
constexpr std::string_view kRegistered = "Registracija je bila uspešna! Sedaj se lahko prijavite.";
constexpr std::string_view kWrongLogin = "Napačno uporabniško ime ali geslo!";
constexpr std::string_view kLoginUnavailable = "Prijava trenutno ni mogoča. Poskusite znova.";

/// A logged-in request, or a form post: its answer may show the holder's data or follow from
/// what was typed, so the browser keeps no copy.
Caching cachingFor(const Request& request) {
    return request.method == "POST" || carriesSessionCookie(request) ? Caching::noStore : Caching::allowed;
}

/// The session cookie is sent back only over https when a proxy on this machine says the
/// browser came that way.
CookieSecurity cookieSecurity(const Request& request) {
    return viaHTTPS(request) ? CookieSecurity::secure : CookieSecurity::plain;
}

Response page(const PageTemplates& pages, std::string_view name, const PageData& data, Caching caching) {
    Response response;
    response.addFixed("Content-Type", "text/html; charset=utf-8");
    addPageHeaders(response, caching);
    // A page that fails to render is sent as far as it got.
    std::string body = takeBodyBuffer();
    const std::string_view text = renderPage(pages, name, data, body);
    if (body.empty()) {
        response.fixedBody = text;
        recycleBody(std::move(body));
    } else {
        response.body = std::move(body);
    }
    return response;
}

Response pageWithError(const Request& request, const PageTemplates& pages, std::string_view name,
                       std::string_view error) {
    PageData data;
    data.Error = error;
    return page(pages, name, data, cachingFor(request));
}

/// The form's page with its "try again" message, status 503 and when to try again: the server
/// cannot take the form now.
Response unavailable(const Request& request, const PageTemplates& pages, std::string_view name,
                     std::string_view message, FixedText retryAfter) {
    Response response = pageWithError(request, pages, name, message);
    response.status = 503;
    response.addFixed("Retry-After", retryAfter);
    return response;
}

/// The answer to a form post refused as cross-site: 403 with the refusal page, not to be stored.
Response crossSiteRefusal(const PageTemplates& pages) {
    Response response = page(pages, "refused.html", {}, Caching::noStore);
    response.status = 403;
    return response;
}

Response seeOther(const Request& request, std::string_view target) {
    Response response = redirect(request, target, 303);
    addPageHeaders(response, cachingFor(request));
    return response;
}

/// The two sample accounts every dashboard shows.
const std::vector<AccountEntry>& dashboardAccounts() {
    static const std::vector<AccountEntry> kSampleAccounts = {
        {"Glavni račun", "SI56 1234 5678 9012 345", "€2,456.78"},
        {"Varčevalni račun", "SI56 1234 5678 9012 999", "€15,230.45"},
    };
    return kSampleAccounts;
}

}  // namespace

Response homeHandler(const Request& request, const PageTemplates& pages) {
    return page(pages, "home.html", {}, cachingFor(request));
}

Response registerHandler(const Request& request, UserStore& users, const PageTemplates& pages) {
    if (request.method == "GET") return page(pages, "register.html", {}, cachingFor(request));
    if (request.method != "POST") return {};  // any other method: an empty 200
    if (refusedAsCrossSite(request)) return crossSiteRefusal(pages);

    const Form form = parseForm(request);
    const std::string_view username = form.value("username");
    const std::string_view password = form.value("password");
    const std::string_view email = form.value("email");
    const std::string_view fullName = form.value("fullName");
    if (username.empty() || password.empty() || email.empty() || fullName.empty())
        return pageWithError(request, pages, "register.html", kAllFieldsRequired);

    switch (addUserIfAbsent(users, username, password, email, fullName, requestClient(request))) {
        case AddResult::added: return seeOther(request, "/login?registered=1");
        case AddResult::alreadyPresent: return pageWithError(request, pages, "register.html", kUsernameTaken);
        // The accounts registered so far by this client, its network or everyone take all the
        // memory they may.
        case AddResult::overBudget:
            return unavailable(request, pages, "register.html", kRegistrationUnavailable, kRetryAfterFull);
        case AddResult::hashingFailed: break;
    }
    return pageWithError(request, pages, "register.html", kRegistrationUnavailable);
}

Response loginHandler(const Request& request, const UserStore& users, Sessions& sessions, const PageTemplates& pages) {
    if (request.method == "GET") {
        PageData data;
        if (queryParam(request, "registered") == "1") data.Success = kRegistered;
        return page(pages, "login.html", data, cachingFor(request));
    }
    if (request.method != "POST") return {};  // any other method: an empty 200
    if (refusedAsCrossSite(request)) return crossSiteRefusal(pages);

    const Form form = parseForm(request);
    const std::string_view username = form.value("username");
    const std::string_view password = form.value("password");
    const auto user = findUser(users, username);
    if (!user) {
        // As costly as a wrong password, so the answer's timing does not tell which names exist.
        verifyAgainstDummy(password);
        return pageWithError(request, pages, "login.html", kWrongLogin);
    }
    if (!verifyPassword(*user, password)) return pageWithError(request, pages, "login.html", kWrongLogin);

    // Escaped as a query value, so every name, even one holding '&', '+', '#', '%' or ';',
    // comes back to the dashboard as itself.
    Response response = seeOther(request, "/dashboard?user=" + percentEncode(username));
    // The session shares the record's own name (the record lives as long as the process).
    if (!startSession(sessions, response, request, std::shared_ptr<const std::string>(user, &user->Username),
                      cookieSecurity(request)))
        return pageWithError(request, pages, "login.html", kLoginUnavailable);
    return response;
}

Response dashboardHandler(const Request& request, const UserStore& users, Sessions& sessions,
                          const PageTemplates& pages) {
    const std::string username = queryParam(request, "user");
    if (username.empty()) return seeOther(request, "/login");
    auto user = findUser(users, username);
    if (!user || !sessionBelongsTo(sessions, request, username)) return seeOther(request, "/login");

    PageData data;
    data.User = std::move(user);
    data.Accounts = &dashboardAccounts();
    return page(pages, "dashboard.html", data, Caching::noStore);
}

Response logoutHandler(const Request& request, Sessions& sessions) {
    Response response = seeOther(request, "/");
    endSession(sessions, response, request, cookieSecurity(request));
    return response;
}

Response loginBusyHandler(const Request& request, const PageTemplates& pages) {
    if (refusedAsCrossSite(request)) return crossSiteRefusal(pages);
    return unavailable(request, pages, "login.html", kLoginUnavailable, kRetryAfterBusy);
}

Response registerBusyHandler(const Request& request, const PageTemplates& pages) {
    if (refusedAsCrossSite(request)) return crossSiteRefusal(pages);
    return unavailable(request, pages, "register.html", kRegistrationUnavailable, kRetryAfterBusy);
}

}  // namespace lumara
