// Lookups in the read-only trees compiled into the executable: files, the directories their
// paths imply, listings and glob patterns, all answered from the sorted file list in place.
#include "server/files/embedded_fs.h"

#include <fnmatch.h>

#include <algorithm>
#include <string>

#include "base/text.h"

namespace lumara {

namespace {

/// "." or names separated by single slashes, none of them empty, "." or "..", in UTF-8.
bool validPath(std::string_view name) noexcept {
    if (!isValidUTF8(name)) return false;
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

/// The files below one directory, each named by its path with the first `skip` bytes (the
/// directory and its slash) dropped.
struct DirContents {
    std::span<const EmbeddedFile> files;
    std::size_t skip = 0;

    std::string_view name(const EmbeddedFile& file) const noexcept { return file.path.substr(skip); }
};

/// The part of `contents` below directory `dir`: a contiguous run, because the paths are sorted.
DirContents below(const DirContents& contents, std::string_view dir) noexcept {
    const auto first = std::partition_point(contents.files.begin(), contents.files.end(),
                                            [&](const EmbeddedFile& f) { return sortsBefore(contents.name(f), dir); });
    const auto last = std::partition_point(first, contents.files.end(),
                                           [&](const EmbeddedFile& f) { return isBelow(contents.name(f), dir); });
    return {{first, last}, contents.skip + dir.size() + 1};
}

/// The files of `tree`, named relative to its root.
DirContents rootContents(const FileTree& tree) noexcept {
    const DirContents whole{tree.files, 0};
    return tree.root.empty() ? whole : below(whole, tree.root);
}

}  // namespace

Result<FileTree> subTree(const FileTree& tree, std::string_view dir) {
    if (!validPath(dir)) return Failure{"sub " + std::string(dir) + ": invalid name"};
    if (dir == ".") return tree;
    // A directory that holds nothing is no error here; it shows up as the missing root.
    const DirContents contents = below(rootContents(tree), dir);
    std::string root = tree.root.empty() ? std::string(dir) : tree.root + "/" + std::string(dir);
    return FileTree{contents.files, std::move(root)};
}

std::optional<std::string_view> readFile(const FileTree& tree, std::string_view path) {
    if (path.empty()) return std::nullopt;
    const DirContents contents = rootContents(tree);
    const auto found = std::partition_point(contents.files.begin(), contents.files.end(),
                                            [&](const EmbeddedFile& f) { return contents.name(f) < path; });
    if (found == contents.files.end() || contents.name(*found) != path) return std::nullopt;
    return found->bytes;
}

bool isDir(const FileTree& tree, std::string_view path) {
    const DirContents contents = rootContents(tree);
    if (isRoot(path)) return tree.root.empty() || !contents.files.empty();
    return !below(contents, path).files.empty();
}

std::optional<std::vector<DirEntry>> readDir(const FileTree& tree, std::string_view path) {
    const DirContents whole = rootContents(tree);
    const DirContents contents = isRoot(path) ? whole : below(whole, path);
    // As in isDir: an empty directory is none, unless it is the root of a tree that is no
    // sub-tree.
    if (contents.files.empty() && !(isRoot(path) && tree.root.empty())) return std::nullopt;
    std::vector<DirEntry> entries;
    for (const EmbeddedFile& file : contents.files) {
        const std::string_view rest = contents.name(file);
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
    const DirContents contents = rootContents(tree);
    const std::string patternText(pattern);
    std::vector<std::string_view> matches;
    std::string name;
    for (const EmbeddedFile& file : contents.files) {
        name.assign(contents.name(file));
        if (::fnmatch(patternText.c_str(), name.c_str(), FNM_PATHNAME) == 0) matches.push_back(contents.name(file));
    }
    std::sort(matches.begin(), matches.end());
    return matches;
}

}  // namespace lumara
