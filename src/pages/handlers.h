// The five pages of the web bank, one free function per route.
#pragma once

#include "accounts/sessions.h"
#include "accounts/user_store.h"
#include "pages/page_templates.h"
#include "server/http_types.h"

namespace lumara {

Response homeHandler(const Request& request, const PageTemplates& pages);
Response registerHandler(const Request& request, UserStore& users, const PageTemplates& pages);
Response loginHandler(const Request& request, const UserStore& users, Sessions& sessions, const PageTemplates& pages);
Response dashboardHandler(const Request& request, const UserStore& users, Sessions& sessions, const PageTemplates& pages);
Response logoutHandler(const Request& request, Sessions& sessions);

}  // namespace lumara
