// Builds a Request for unit tests. The Request's views point into this object, so it is
// neither copied nor moved; construct it in place.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "server/http/http_types.h"

namespace lumara::test {

/// Where a test request comes from: a client elsewhere, or a reverse proxy on this machine
/// (`Request::fromLoopback`).
enum class Peer { remote, loopback };

class TestRequest {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    TestRequest(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                std::string body = {}, Peer peer = Peer::remote)
        : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)), body_(std::move(body)) {
        request_.fromLoopback = peer == Peer::loopback;
        request_.method = method_;
        valid_ = setTarget(request_, target_, decodedPath_);
        for (const auto& [name, value] : headers_) request_.headers.emplace_back(name, value);
        request_.body = body_;
    }
    TestRequest(const TestRequest&) = delete;
    TestRequest& operator=(const TestRequest&) = delete;

    operator const Request&() const { return request_; }
    const Request& get() const { return request_; }
    bool validTarget() const { return valid_; }

private:
    std::string method_, target_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    std::string decodedPath_;
    Request request_;
    bool valid_ = true;
};

}  // namespace lumara::test
