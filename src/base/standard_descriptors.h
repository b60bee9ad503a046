// Descriptors 0, 1 and 2 always exist, so that none of the server's own descriptors (sockets,
// event and poll descriptors) ever takes one of those numbers and receives what is meant for
// standard input, output or error.
#pragma once

namespace lumara {

/// Opens /dev/null on each of descriptors 0 (for reading), 1 and 2 (for writing) that is
/// closed; leaves the open ones as they are. Called first thing, before anything else opens a
/// descriptor or starts a thread.
void openMissingStandardDescriptors();

}  // namespace lumara
