// What a reverse proxy on this machine says about a request in its forwarding headers
// (X-Forwarded-For, X-Forwarded-Host, X-Forwarded-Proto, Forwarded): the client, and the host
// and the scheme the browser used. Believed only from a loopback peer, since any client can
// send these headers.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "clients/client_address.h"
#include "server/http/http_types.h"

namespace lumara {

/// Where the first item of `list` that `separator` divides it into ends: the first separator
/// outside a quoted string, or the size of `list`.
std::size_t firstItemEnd(std::string_view list, char separator) noexcept;

/// Where the last such item begins.
std::size_t lastItemStart(std::string_view list, char separator) noexcept;

/// The value of the parameter `name` (compared without case) in one element of a Forwarded
/// field ("for=192.0.2.1;proto=https;host=\"bank.example:8443\""), its quotes removed; nothing
/// when the element has none.
[[nodiscard]] std::optional<std::string_view> forwardedParameter(std::string_view element, std::string_view name);

/// The client a reverse proxy says it forwarded the request for: the last entry of the
/// X-Forwarded-For fields (what follows the last field's last comma, quotes or not: the entry
/// the nearest proxy added), or, without those, the "for=" of the last element of the Forwarded
/// fields. Nothing when the request carries neither, or when that last entry is no address
/// ("unknown", an obfuscated name, a malformed text, an address with a port that is none).
[[nodiscard]] std::optional<ClientAddress> forwardedFor(const Request& request);

/// The client of `request`: from a loopback peer (a reverse proxy on this machine) that names
/// the client it forwarded the request for, that client; otherwise the peer itself. From any
/// other peer the forwarding headers are ignored, since any client can send them.
[[nodiscard]] ClientAddress requestClient(const Request& request);

/// The host and port the browser addressed: from a loopback peer, the first entry of the
/// X-Forwarded-Host fields, or, without one, the first "host=" of the Forwarded fields (the
/// one the proxy nearest the browser wrote); otherwise, and when neither names a host, the
/// Host field. Spaces and tabs around it are dropped.
std::string_view requestHost(const Request& request);

/// Whether the browser reached the server over https: from a loopback peer, the first entry of
/// the X-Forwarded-Proto fields, or, without one, the first "proto=" of the Forwarded fields,
/// is "https" (in any case). A request from any other peer came over plain http.
bool viaHTTPS(const Request& request);

}  // namespace lumara
