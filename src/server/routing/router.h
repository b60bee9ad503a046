// The router: path patterns to handlers, with subtree and catch-all matching, the redirect of
// unclean paths and the trailing-slash redirect. Filled once at start, read-only while serving.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "server/routing/routing.h"

namespace lumara {

class Router {
public:
    /// Registers `pattern`: ending in "/" it matches that path and everything below it,
    /// otherwise only that exact path. Patterns carry no method. Fails, registering nothing,
    /// for a pattern that does not begin with "/", holds a malformed escape or is already taken.
    /// A route that runs on the hashing pool may give `whenBusy`, which answers at once when the
    /// pool has no place free.
    Result<void> handle(std::string pattern, Handler handler, Runs runs = Runs::onConnection, Handler whenBusy = {});

    /// Answers `request`: a 301 to the cleaned path or to a subtree's root with its slash
    /// (query kept), the matched handler's response, or, when the route runs this request on
    /// the hashing pool (runsOnPool), its handler and busy twin as the pool's job; the
    /// not-found response when nothing matches.
    Routed dispatch(const Request& request) const;

private:
    struct Route {
        std::vector<std::string> segments;  // the pattern's segments; a subtree's ends in ""
        bool subtree = false;
        Handler handler;
        Runs runs = Runs::onConnection;
        Handler whenBusy;
    };
    std::vector<Route> routes_;
};

}  // namespace lumara
