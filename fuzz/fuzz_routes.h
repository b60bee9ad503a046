// Route tables for the fuzz targets: each route answers with a status of its own, so a target
// can tell which route a request reached.
#pragma once

#include <cstdlib>
#include <initializer_list>

#include "server/routing/router.h"
#include "server/routing/routing.h"

namespace lumara::fuzz {

/// A handler that answers every request with `status` and nothing else.
inline Handler answerWith(int status) {
    return [status](const Request&) {
        Response response;
        response.status = status;
        return response;
    };
}

/// One route of a fuzz target's table: its pattern, the status it answers with, where it runs.
struct Route {
    const char* pattern;
    int status;
    Runs runs = Runs::onConnection;
};

/// A router of `routes`; a table the router refuses ends the target at once.
inline Router routerOf(std::initializer_list<Route> routes) {
    Router router;
    for (const Route& route : routes)
        if (!router.handle(route.pattern, answerWith(route.status), route.runs)) std::abort();
    return router;
}

}  // namespace lumara::fuzz
