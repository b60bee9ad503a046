// An answer's bytes on the wire: the Date field, and the status line and header block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/http_types.h"

namespace lumara {

/// Whether the answer's body bytes go out: `omit` for a HEAD request, which learns the
/// headers only.
enum class BodyMode { send, omit };

/// What becomes of the connection after the answer.
enum class ConnectionMode { keepAlive, close };

/// "Sun, 06 Nov 1994 08:49:37 GMT" for the current second, formatted once a second per thread.
std::string_view httpDate();

/// "Sun, 06 Nov 1994 08:49:37 GMT" for `time` (seconds since the epoch).
std::string formatHTTPDate(std::int64_t time);

/// Writes the status line and header block of `response` into `out` (cleared first, its
/// capacity kept) and returns the body bytes that follow it on the wire. The framing fields
/// (Content-Length, Transfer-Encoding, Connection) and Date are the server's own: a handler's
/// are dropped, except that a HEAD answer without a body keeps a handler's Content-Length.
/// Fields whose name is no token are dropped, and CR or LF inside a value becomes a space.
/// Every answer carries "X-Content-Type-Options: nosniff": added when the response has no such
/// field of its own.
std::string_view serializeHead(std::string& out, const Response& response, unsigned version, BodyMode bodyMode,
                               ConnectionMode connectionMode);

}  // namespace lumara
