// Read-only file trees compiled into the executable (templates/ and static/). Nothing is read
// from disk at run time.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lumara {

struct EmbeddedFile {
    std::string_view path;   ///< relative, '/'-separated, such as "static/style.css"
    std::string_view bytes;  ///< lives as long as the process
};

/// The generated trees; each holds its top directory ("templates/...", "static/...").
std::span<const EmbeddedFile> embeddedTemplates();
std::span<const EmbeddedFile> embeddedStatic();

/// A view of a tree, or of one of its sub-trees, in which paths are relative to `root`.
struct FileTree {
    std::span<const EmbeddedFile> files;  ///< sorted by path
    std::string root;                     ///< "" for a whole tree, "static" for that sub-tree
};

struct DirEntry {
    std::string name;
    bool isDir = false;
};

/// The sub-tree under directory `dir` (such as "static"), or the error's text for a name that is
/// not a valid path. A directory that holds nothing is no error: the sub-tree is then empty.
Result<FileTree> subTree(const FileTree& tree, std::string_view dir);

/// The bytes of the file at `path` ("style.css"), or nothing when there is no such file.
[[nodiscard]] std::optional<std::string_view> readFile(const FileTree& tree, std::string_view path);

/// Whether `path` names a directory ("" or "." is the tree's root).
bool isDir(const FileTree& tree, std::string_view path);

/// The entries of directory `path` sorted by name, or nothing when it is no directory.
[[nodiscard]] std::optional<std::vector<DirEntry>> readDir(const FileTree& tree, std::string_view path);

/// The paths of the files matching the shell pattern `pattern`, sorted. '*', '?' and bracket
/// expressions match within one path segment, never across a '/'; a backslash makes the next
/// character literal.
std::vector<std::string_view> globFiles(const FileTree& tree, std::string_view pattern);

}  // namespace lumara
