// Route tables for the fuzz targets: each route answers with a status of its own, so a target
// can tell which route a request reached.
#pragma once

#include "server/http_types.h"

namespace lumara::fuzz {

/// A handler that answers every request with `status` and nothing else.
inline Handler answerWith(int status) {
    return [status](const Request&) {
        Response response;
        response.status = status;
        return response;
    };
}

}  // namespace lumara::fuzz
