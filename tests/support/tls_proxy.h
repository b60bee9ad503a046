// Debian's nginx as a TLS-terminating reverse proxy in front of a server on loopback, and curl
// as the HTTPS client that reaches the server through it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/http_client.h"

namespace lumara::test {

/// Which header fields nginx sends on: those the site file sets, or, with its proxy_set_header
/// lines left out, nginx's own defaults (Host: the upstream's address, no forwarding field of its
/// own, the client's passed on).
enum class ProxyHeaders { nginxDefaults, siteFile };

/// The protocol version curl asks nginx with: HTTP/1.1, or HTTP/1.0, where a request may come
/// without Host.
enum class HTTPVersion { http11, http10 };

/// nginx serving https://localhost:port() from the site file (the documented configuration) with
/// a self-signed certificate for localhost made with openssl, passing every request to
/// 127.0.0.1:upstreamPort. Its configuration, certificate, pid file, log and temporary files
/// stay in a folder of its own; it runs as one process in the foreground, stopped by its PID.
class TLSProxy {
public:
    /// The programs among nginx, openssl and curl that are not installed, comma-separated;
    /// empty when all three are.
    static std::string missingPrograms();

    /// Throws std::runtime_error, with what nginx or openssl said, when either fails.
    TLSProxy(std::uint16_t upstreamPort, ProxyHeaders headers, std::filesystem::path siteFile = LUMARA_NGINX_SITE);
    ~TLSProxy();  // kills nginx by its PID, removes the folder
    TLSProxy(const TLSProxy&) = delete;
    TLSProxy& operator=(const TLSProxy&) = delete;

    std::uint16_t port() const { return port_; }
    /// "https://localhost:PORT": the origin a browser on these pages has.
    std::string origin() const;
    /// The nginx site as it runs here (for messages).
    const std::string& site() const { return site_; }

    /// One request to https://localhost:PORT`target` through curl, which trusts this proxy's
    /// certificate alone; nothing when curl fails (curlError() then says why). A header with an
    /// empty value is left out, curl's own among them ({"Host", ""}: no Host).
    std::optional<HTTPReply> request(std::string_view method, std::string_view target,
                                     std::vector<std::pair<std::string, std::string>> headers = {},
                                     std::string_view body = {}, HTTPVersion version = HTTPVersion::http11);
    const std::string& curlError() const { return curlError_; }

private:
    void makeCertificate();
    std::string log() const;

    std::filesystem::path dir_;
    std::string site_;
    std::uint16_t port_ = 0;
    std::unique_ptr<LumaraProcess> nginx_;
    std::string curlError_;
};

}  // namespace lumara::test
