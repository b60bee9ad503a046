// The request and response that routing, static files and pages see. They carry no transport
// types, so everything above the socket layer is testable without sockets.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/client_address.h"
#include "server/http/header_fields.h"

namespace lumara {

/// The reason phrase of `status` ("Not Found"), or empty for a code without one here.
std::string_view reasonPhrase(int status) noexcept;

/// A request. The views point into buffers owned by whoever built the request (the server's
/// connection, or a test) and stay valid until its response has been sent.
struct Request {
    std::string_view method;   ///< "GET", "POST", ... exactly as received (case-sensitive)
    std::string_view rawPath;  ///< the target up to its first '?', exactly as received
    std::string_view path;     ///< `rawPath` with its percent-escapes resolved
    std::string_view query;    ///< what follows the first '?', without it; empty when none
    std::vector<std::pair<std::string_view, std::string_view>> headers;  ///< in arrival order
    std::string_view body;
    /// The connection's peer is a loopback address: a reverse proxy on this machine, whose
    /// forwarding headers (the browser's host and scheme) may be believed. Set by the
    /// connection; false for a request built without one.
    bool fromLoopback = false;
    /// The client the connection's peer is (its address; an IPv6 one by its /64). Set by the
    /// connection; all zero for a request built without one. `requestClient` (forwarded.h)
    /// tells the client a proxy on this machine forwarded the request for.
    ClientAddress peer;

    /// The first value of the named header (case-insensitive name), or empty.
    std::string_view header(std::string_view name) const noexcept;
};

/// Splits `target` into `rawPath` and `query`, and sets `path` to the decoded path. When the
/// path holds escapes, the decoded text goes into `storage`, which must outlive the request.
/// Returns false for a malformed escape (the request is then answered with 400).
[[nodiscard]] bool setTarget(Request& request, std::string_view target, std::string& storage);

struct Response {
    int status = 200;
    HeaderFields headers;
    /// Rendered or built bytes. Taken from this thread's body buffers (`takeBodyBuffer` of
    /// server/http/body_buffers.h), and given back by the server once the answer is written.
    std::string body;
    /// Bytes that outlive the answer (an embedded file, a page without values); sent when
    /// `body` is empty.
    std::string_view fixedBody;

    /// Adds a field, copying name and value, keeping any others of the same name (Set-Cookie).
    void add(std::string_view name, std::string_view value) { headers.add(name, value); }
    /// Adds a field whose name and value are known when the program is compiled, without
    /// copying them.
    void addFixed(FixedName name, FixedText value) { headers.addFixed(name, value); }
    /// The first value of the named field, or empty.
    std::string_view header(std::string_view name) const noexcept { return headers.find(name); }
    std::string_view bodyBytes() const noexcept { return body.empty() ? fixedBody : body; }
};

}  // namespace lumara
