// The per-thread free list of answer bodies.
#include "server/http/body_buffers.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace lumara {

namespace {

// Bodies up to this capacity are kept for reuse (a page is a few KiB), at most this many per
// thread: what a thread holds on to stays under half a MiB.
constexpr std::size_t kKeptBodyCapacity = 16 * 1024;
constexpr std::size_t kKeptBodies = 32;

std::vector<std::string>& freeBodies() {
    thread_local std::vector<std::string> bodies = [] {
        std::vector<std::string> list;
        list.reserve(kKeptBodies);
        return list;
    }();
    return bodies;
}

}  // namespace

std::string takeBodyBuffer() {
    std::vector<std::string>& bodies = freeBodies();
    if (bodies.empty()) return {};
    std::string body = std::move(bodies.back());
    bodies.pop_back();
    body.clear();
    return body;
}

void recycleBody(std::string&& body) noexcept {
    std::vector<std::string>& bodies = freeBodies();
    const std::size_t capacity = body.capacity();
    if (capacity <= std::string().capacity() || capacity > kKeptBodyCapacity || bodies.size() >= kKeptBodies) {
        std::string().swap(body);
        return;
    }
    bodies.push_back(std::move(body));  // within the reserved capacity: never allocates
}

}  // namespace lumara
