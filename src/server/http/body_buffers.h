// The per-thread free list of answer bodies: a rendered page reuses the memory of the answers
// this thread wrote before instead of asking the heap for it.
#pragma once

#include <string>

namespace lumara {

/// An empty string with the capacity of a body this thread wrote before, when one is free.
std::string takeBodyBuffer();

/// Gives a body back to this thread's free buffers once its bytes are written (or will never
/// be). Each connection hands back its own answer's body, so no buffer is reused while a
/// suspended write still reads it. The list is short and drops very large buffers, so what it
/// keeps stays small.
void recycleBody(std::string&& body) noexcept;

}  // namespace lumara
