// Lookups in the read-only trees compiled into the executable: files, the directories their
// paths imply, listings and glob patterns, all answered from the sorted file list in place.
#include "server/embedded_fs.h"

#include <algorithm>

namespace lumara {

namespace {

/// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool validUtf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            if (lead == 0xe0) low = 0xa0;
            if (lead == 0xed) high = 0x9f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            if (lead == 0xf0) low = 0x90;
            if (lead == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < length) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i < length; ++i)
            if (p[i] < 0x80 || p[i] > 0xbf) return false;
        p += length;
    }
    return true;
}

/// "." or names separated by single slashes, none of them empty, "." or "..", in UTF-8.
bool validPath(std::string_view name) noexcept {
    if (!validUtf8(name)) return false;
    if (name == ".") return true;
    for (;;) {
        const std::size_t slash = name.find('/');
        const std::string_view element = name.substr(0, slash);
        if (element.empty() || element == "." || element == "..") return false;
        if (slash == std::string_view::npos) return true;
        name.remove_prefix(slash + 1);
    }
}

bool isRoot(std::string_view path) noexcept { return path.empty() || path == "."; }

/// Whether `path` sorts before every path below directory `dir` (that is, before dir + "/").
bool sortsBefore(std::string_view path, std::string_view dir) noexcept {
    const int order = path.substr(0, dir.size()).compare(dir);
    if (order != 0) return order < 0;
    return path.size() == dir.size() || static_cast<unsigned char>(path[dir.size()]) < '/';
}

bool isBelow(std::string_view path, std::string_view dir) noexcept {
    return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

/// Files whose paths, once their first `skip` bytes are dropped, hold names.
struct Scope {
    std::span<const EmbeddedFile> files;
    std::size_t skip = 0;

    std::string_view name(const EmbeddedFile& file) const noexcept { return file.path.substr(skip); }
};

/// The part of `scope` below directory `dir`: a contiguous run, because the paths are sorted.
Scope below(const Scope& scope, std::string_view dir) noexcept {
    const auto first = std::partition_point(scope.files.begin(), scope.files.end(),
                                            [&](const EmbeddedFile& f) { return sortsBefore(scope.name(f), dir); });
    const auto last = std::partition_point(first, scope.files.end(),
                                           [&](const EmbeddedFile& f) { return isBelow(scope.name(f), dir); });
    return {{first, last}, scope.skip + dir.size() + 1};
}

/// The files of `tree`, named relative to its root.
Scope scopeOf(const FileTree& tree) noexcept {
    const Scope whole{tree.files, 0};
    return tree.root.empty() ? whole : below(whole, tree.root);
}

/// Matches `name` against `pattern`, in which '*' stands for any run and '?' for any one byte,
/// neither of them crossing a '/'.
bool globMatch(std::string_view pattern, std::string_view name) noexcept {
    std::size_t p = 0, n = 0;
    std::size_t starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = ++p;
            starN = n;
            continue;
        }
        if (p < pattern.size() && (pattern[p] == '?' ? name[n] != '/' : pattern[p] == name[n])) {
            ++p;
            ++n;
            continue;
        }
        // A star can take one more byte only within its own segment; an earlier star never
        // needs to, since a literal '/' after it has pinned its segment's end.
        if (starP != std::string_view::npos && name[starN] != '/') {
            p = starP;
            n = ++starN;
            continue;
        }
        return false;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

SubTreeResult subTree(const FileTree& tree, std::string_view dir) {
    if (!validPath(dir)) return {std::nullopt, "sub " + std::string(dir) + ": invalid name"};
    if (dir == ".") return {tree, {}};
    // A directory that holds nothing is no error here; it shows up as the missing root.
    const Scope scope = below(scopeOf(tree), dir);
    std::string root = tree.root.empty() ? std::string(dir) : tree.root + "/" + std::string(dir);
    return {FileTree{scope.files, std::move(root)}, {}};
}

std::optional<std::string_view> readFile(const FileTree& tree, std::string_view path) {
    if (path.empty()) return std::nullopt;
    const Scope scope = scopeOf(tree);
    const auto found = std::partition_point(scope.files.begin(), scope.files.end(),
                                            [&](const EmbeddedFile& f) { return scope.name(f) < path; });
    if (found == scope.files.end() || scope.name(*found) != path) return std::nullopt;
    return found->bytes;
}

bool isDir(const FileTree& tree, std::string_view path) {
    const Scope scope = scopeOf(tree);
    if (isRoot(path)) return tree.root.empty() || !scope.files.empty();
    return !below(scope, path).files.empty();
}

std::optional<std::vector<DirEntry>> readDir(const FileTree& tree, std::string_view path) {
    const Scope whole = scopeOf(tree);
    const Scope scope = isRoot(path) ? whole : below(whole, path);
    // As in isDir: an empty scope is no directory, unless it is the root of a tree that is no
    // sub-tree.
    if (scope.files.empty() && !(isRoot(path) && tree.root.empty())) return std::nullopt;
    std::vector<DirEntry> entries;
    for (const EmbeddedFile& file : scope.files) {
        const std::string_view rest = scope.name(file);
        const std::size_t slash = rest.find('/');
        const std::string_view child = rest.substr(0, slash);
        // The files of one child directory are adjacent, so it appears once.
        if (!entries.empty() && entries.back().name == child) continue;
        entries.push_back({std::string(child), slash != std::string_view::npos});
    }
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

std::vector<std::string_view> globFiles(const FileTree& tree, std::string_view pattern) {
    const Scope scope = scopeOf(tree);
    std::vector<std::string_view> matches;
    for (const EmbeddedFile& file : scope.files)
        if (globMatch(pattern, scope.name(file))) matches.push_back(scope.name(file));
    std::sort(matches.begin(), matches.end());
    return matches;
}

}  // namespace lumara
