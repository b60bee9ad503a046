// The forwarding headers of a reverse proxy on this machine: lists whose quoted strings may
// hold separators, the parameters of Forwarded elements, and the client, host and scheme they
// name.
#include "clients/forwarded.h"

#include <algorithm>

#include "base/text.h"

namespace lumara {

namespace {

/// The first non-empty entry of the fields named `listName`, or without one the first value of
/// the parameter `parameter` in the Forwarded fields; empty when neither is there.
std::string_view firstForwarded(const Request& request, std::string_view listName, std::string_view parameter) {
    for (const auto& [name, value] : request.headers) {
        if (!iequals(name, listName)) continue;
        const std::string_view entry = trimOws(value.substr(0, firstItemEnd(value, ',')));
        if (!entry.empty()) return entry;
    }
    for (const auto& [name, value] : request.headers) {
        if (!iequals(name, "Forwarded")) continue;
        for (std::string_view elements = value; !elements.empty();) {
            const std::size_t end = firstItemEnd(elements, ',');
            if (const auto found = forwardedParameter(elements.substr(0, end), parameter); found && !found->empty())
                return *found;
            elements = end < elements.size() ? elements.substr(end + 1) : std::string_view{};
        }
    }
    return {};
}

/// Whether `port` is what may follow an address and its colon: decimal digits ("4711"), or an
/// obfuscated port ("_a1", '_' then letters, digits, '.', '_' and '-').
bool isPort(std::string_view port) noexcept {
    if (port.starts_with('_')) {
        return port.size() > 1 && std::all_of(port.begin() + 1, port.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (asciiLower(c) >= 'a' && asciiLower(c) <= 'z') || c == '.' ||
                          c == '_' || c == '-';
               });
    }
    return parseDecimal(port, 65535).has_value();
}

/// The client in one forwarding entry: "192.0.2.1", "192.0.2.1:4711", "2001:db8::1",
/// "[2001:db8::1]" or "[2001:db8::1]:4711", with optional white space around it. Anything else
/// after the address, a port that is none included, makes the entry no address.
std::optional<ClientAddress> parseEntry(std::string_view entry) {
    entry = trimOws(entry);
    if (entry.starts_with('[')) {
        const std::size_t close = entry.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view rest = entry.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !isPort(rest.substr(1)))) return std::nullopt;
        entry = entry.substr(1, close - 1);
    } else if (entry.find(':') == entry.rfind(':') && entry.find(':') != std::string_view::npos) {
        // One colon: an IPv4 address and its port.
        if (!isPort(entry.substr(entry.find(':') + 1))) return std::nullopt;
        entry = entry.substr(0, entry.find(':'));
    }
    return parseClientAddress(entry);
}

}  // namespace

std::size_t firstItemEnd(std::string_view list, char separator) noexcept {
    bool quoted = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (quoted && list[i] == '\\') ++i;
        else if (list[i] == '"') quoted = !quoted;
        else if (!quoted && list[i] == separator) return i;
    }
    return list.size();
}

std::size_t lastItemStart(std::string_view list, char separator) noexcept {
    // Item after item: a separator ends one only outside a quoted string, where every item
    // begins, so the scan of each starts afresh.
    std::size_t start = 0;
    for (std::size_t end = firstItemEnd(list, separator); end < list.size();
         end = start + firstItemEnd(list.substr(start), separator))
        start = end + 1;
    return start;
}

std::optional<std::string_view> forwardedParameter(std::string_view element, std::string_view name) {
    while (!element.empty()) {
        const std::size_t end = firstItemEnd(element, ';');
        const std::string_view pair = trimOws(element.substr(0, end));
        element = end < element.size() ? element.substr(end + 1) : std::string_view{};
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos || !iequals(trimOws(pair.substr(0, equals)), name)) continue;
        std::string_view value = trimOws(pair.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

std::optional<ClientAddress> forwardedFor(const Request& request) {
    std::string_view lastForwardedFor;
    std::string_view lastForwarded;
    bool anyForwardedFor = false;
    for (const auto& [name, value] : request.headers) {
        if (iequals(name, "X-Forwarded-For")) {
            anyForwardedFor = true;
            lastForwardedFor = value;
        } else if (iequals(name, "Forwarded")) {
            lastForwarded = value;
        }
    }
    // X-Forwarded-For is a plain list of addresses, with no quoted strings: its last entry is
    // what follows the last comma, the address a proxy added after whatever the client sent,
    // however that text is made up (a quote in it must not hide the proxy's entry).
    if (anyForwardedFor) return parseEntry(lastForwardedFor.substr(lastForwardedFor.rfind(',') + 1));
    if (lastForwarded.empty()) return std::nullopt;
    const auto forValue = forwardedParameter(lastForwarded.substr(lastItemStart(lastForwarded, ',')), "for");
    if (!forValue) return std::nullopt;
    return parseEntry(*forValue);
}

ClientAddress requestClient(const Request& request) {
    if (request.fromLoopback) {
        if (const auto forwarded = forwardedFor(request)) return *forwarded;
    }
    return request.peer;
}

std::string_view requestHost(const Request& request) {
    if (request.fromLoopback) {
        const std::string_view forwarded = firstForwarded(request, "X-Forwarded-Host", "host");
        if (!forwarded.empty()) return forwarded;
    }
    return trimOws(request.header("Host"));
}

bool viaHTTPS(const Request& request) {
    return request.fromLoopback && iequals(firstForwarded(request, "X-Forwarded-Proto", "proto"), "https");
}

}  // namespace lumara
