// The "/static/" route: a prefix stripper in front of a file server over an embedded tree,
// answering range and conditional requests, and listing directories.
#pragma once

#include <string_view>

#include "server/files/embedded_fs.h"
#include "server/http/http_types.h"

namespace lumara {

/// Answers `request` from `tree` as a file server does; `request.path` is already relative to
/// the tree (the prefix is stripped).
Response serveFile(const FileTree& tree, const Request& request);

/// Strips `prefix` from the decoded and, separately, the raw path; 404 unless both start
/// with it; otherwise serves the rest of the decoded path from `tree`.
Response stripPrefixAndServe(std::string_view prefix, const FileTree& tree, const Request& request);

}  // namespace lumara
