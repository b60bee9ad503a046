// The five pages of the web bank, one free function per route.
#pragma once

#include "accounts/sessions.h"
#include "accounts/user_store.h"
#include "pages/page_templates.h"
#include "server/http/http_types.h"

namespace lumara {

Response homeHandler(const Request& request, const PageTemplates& pages);
Response registerHandler(const Request& request, UserStore& users, const PageTemplates& pages);
Response loginHandler(const Request& request, const UserStore& users, Sessions& sessions, const PageTemplates& pages);
Response dashboardHandler(const Request& request, const UserStore& users, Sessions& sessions,
                          const PageTemplates& pages);
Response logoutHandler(const Request& request, Sessions& sessions);

/// The answers to a login or registration form that the server cannot take now (every
/// hashing place is taken): the form's page with its "try again" message, status 503.
Response loginBusyHandler(const Request& request, const PageTemplates& pages);
Response registerBusyHandler(const Request& request, const PageTemplates& pages);

}  // namespace lumara
