/*
 * Checks a read-only file tree laid over a flat array of path and content pairs, where directories
 * exist only as prefixes of file paths. Most tests look into one small fixture, either whole or
 * through the sub-tree rooted at "static", and compare file reads, directory checks, listings and
 * glob matches with tables of expected answers. A sub-tree shares the array and differs only in
 * its root, so names passed in and handed back are relative to that root. The last test puts the
 * trees built into the program through the same calls. The shared fixture is constant, so the
 * tests can run in any order.
 */
#include "server/files/embedded_fs.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace lumara {
namespace {

using namespace std::string_view_literals;

// Sorted by path, as the generated trees are. The neighbours of "static/" ("static-old/",
// "staticx/") sort just before and after it and must never leak into its sub-tree.
constexpr EmbeddedFile kFiles[] = {
    {"static-old/x.css", "old"},
    {"static/a b&<x>.txt", "spaces"},
    {"static/docs-old.txt", "old docs"},
    {"static/docs/guide/intro.txt", "intro"},
    {"static/docs/readme.txt", "readme"},
    {"static/empty.txt", ""},
    {"static/style.css", "body{}"},
    {"staticx/y.css", "y"},
    {"templates/a.html", "a"},
    {"templates/b.html", "b"},
    {"templates/parts/c.html", "c"},
    {"templates/readme.txt", "r"},
};

// The empty root makes every name a full path from the array.
const FileTree kWhole{kFiles, ""};

// Narrows the fixture to "static". ASSERT_ macros need a function returning void, so a failure is
// recorded with ADD_FAILURE and an empty tree is returned; the calling test then carries on and
// fails in its own checks.
FileTree staticTree() {
    auto sub = subTree(kWhole, "static");
    if (!sub) {
        ADD_FAILURE() << sub.error();
        return {};
    }
    return *sub;
}

TEST(EmbeddedFsTest, FixtureIsSorted) {
    // The order is by bytes of the full path: '-' sorts before '/', and '/' before 'x', which puts
    // "static-old/" and "staticx/" on either side of "static/".
    EXPECT_TRUE(std::is_sorted(std::begin(kFiles), std::end(kFiles),
                               [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; }));
}

TEST(EmbeddedFsTest, ReadFileFindsExactNamesOnly) {
    const FileTree sub = staticTree();
    struct Case {
        // A pointer, so that one table can mix the whole tree with the sub-tree local to the test.
        const FileTree* tree;
        std::string_view path;
        std::optional<std::string_view> bytes;
    };
    // An empty file is found and gives an empty view, which differs from the nullopt of a missing
    // one. Names are matched as they stand: "./style.css" and "/style.css" are not tidied into
    // "style.css". "x.css" and "y.css" would be found only if the root matched as a bare prefix,
    // without its slash.
    const Case cases[] = {
        {&kWhole, "static/style.css", "body{}"},
        {&kWhole, "templates/parts/c.html", "c"},
        {&kWhole, "style.css", std::nullopt},
        {&kWhole, "static", std::nullopt},
        {&sub, "style.css", "body{}"},
        {&sub, "a b&<x>.txt", "spaces"},
        {&sub, "docs/readme.txt", "readme"},
        {&sub, "empty.txt", ""sv},
        {&sub, "docs", std::nullopt},
        {&sub, "x.css", std::nullopt},
        {&sub, "y.css", std::nullopt},
        {&sub, "", std::nullopt},
        {&sub, ".", std::nullopt},
        {&sub, "/style.css", std::nullopt},
        {&sub, "./style.css", std::nullopt},
        {&sub, "static/style.css", std::nullopt},
        {&sub, "style.css/", std::nullopt},
        {&sub, "style.cs", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(readFile(*c.tree, c.path), c.bytes);
    }
    // A view of the compiled bytes, not a copy.
    const auto css = readFile(sub, "style.css");
    ASSERT_TRUE(css);
    // Index 6 is "static/style.css"; adding a fixture file that sorts before it shifts the index.
    // Equal pointers show that the view leads into the array itself, which equal text could not.
    EXPECT_EQ(css->data(), kFiles[6].bytes.data());
}

TEST(EmbeddedFsTest, DirectoriesAreImpliedByFilePaths) {
    const FileTree sub = staticTree();
    struct Case {
        const FileTree* tree;
        std::string_view path;
        bool dir;
    };
    // Both "" and "." name the root. A prefix counts as a directory only when it ends at a slash
    // in some path, so "stat" and "doc" are none although paths begin with them, and a trailing
    // slash in the name asked for is refused.
    const Case cases[] = {
        {&kWhole, "", true},
        {&kWhole, ".", true},
        {&kWhole, "static", true},
        {&kWhole, "templates", true},
        {&kWhole, "templates/parts", true},
        {&kWhole, "stat", false},
        {&sub, "", true},
        {&sub, ".", true},
        {&sub, "docs", true},
        {&sub, "docs/guide", true},
        {&sub, "style.css", false},
        {&sub, "doc", false},
        {&sub, "docs/", false},
        {&sub, "missing", false},
        {&sub, "x.css", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isDir(*c.tree, c.path), c.dir);
    }
}

TEST(EmbeddedFsTest, SubTreeRejectsInvalidNamesButNotMissingOnes) {
    for (const std::string_view dir :
         {""sv, ".."sv, "/static"sv, "static/"sv, "a//b"sv, "./static"sv, "static/.."sv, "\xff"sv}) {
        SCOPED_TRACE(dir);
        const auto sub = subTree(kWhole, dir);
        EXPECT_FALSE(sub);
        // The message quotes the name exactly as given, so the empty name yields "sub : invalid
        // name".
        EXPECT_EQ(sub.error(), "sub " + std::string(dir) + ": invalid name");
    }

    // "." is a valid name and keeps the root, so full paths still work in the result.
    const auto same = subTree(kWhole, ".");
    ASSERT_TRUE(same);
    EXPECT_EQ(readFile(*same, "static/style.css"), "body{}");

    // A directory the tree lacks is an empty tree whose root does not exist.
    const auto missing = subTree(kWhole, "missing");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing.error().empty());
    EXPECT_FALSE(isDir(*missing, ""));
    // No listing at all, as distinct from a listing with no entries.
    EXPECT_FALSE(readDir(*missing, ""));

    // Roots add up: "docs" taken inside "static" gives "static/docs", and a file beside that
    // directory, such as "style.css", is out of reach.
    const auto nested = subTree(staticTree(), "docs");
    ASSERT_TRUE(nested) << nested.error();
    EXPECT_EQ(nested->root, "static/docs");
    EXPECT_EQ(readFile(*nested, "readme.txt"), "readme");
    EXPECT_EQ(readFile(*nested, "guide/intro.txt"), "intro");
    EXPECT_FALSE(readFile(*nested, "style.css"));
}

TEST(EmbeddedFsTest, ReadDirListsImmediateChildrenSortedByName) {
    const FileTree sub = staticTree();
    // Two files lie below "docs", one of them a level deeper, yet the directory must be listed
    // once.
    const auto root = readDir(sub, "");
    ASSERT_TRUE(root);
    // By path "docs-old.txt" comes before "docs/...", by name "docs" comes first.
    const std::vector<std::pair<std::string, bool>> expected = {
        {"a b&<x>.txt", false}, {"docs", true}, {"docs-old.txt", false}, {"empty.txt", false}, {"style.css", false}};
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& e : *root) got.emplace_back(e.name, e.isDir);
    EXPECT_EQ(got, expected);

    const auto docs = readDir(sub, "docs");
    ASSERT_TRUE(docs);
    ASSERT_EQ(docs->size(), 2u);
    EXPECT_EQ((*docs)[0].name, "guide");
    EXPECT_TRUE((*docs)[0].isDir);
    EXPECT_EQ((*docs)[1].name, "readme.txt");
    EXPECT_FALSE((*docs)[1].isDir);

    // Here too the order by name differs from that by path: "static" leads, although the files of
    // "static-old" come first in the array.
    const auto top = readDir(kWhole, ".");
    ASSERT_TRUE(top);
    // The vector still holds the listing of the sub-tree, and the loop below appends.
    got.clear();
    for (const auto& e : *top) got.emplace_back(e.name, e.isDir);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                       {"static", true}, {"static-old", true}, {"staticx", true}, {"templates", true}}));

    // A file has no listing, just like a name that does not exist.
    EXPECT_FALSE(readDir(sub, "style.css"));
    EXPECT_FALSE(readDir(sub, "missing"));
}

TEST(EmbeddedFsTest, GlobPatternsMatchWithinOneSegment) {
    // Must outlive the table below, whose last cases point into it.
    const auto templates = subTree(kWhole, "templates");
    ASSERT_TRUE(templates);
    struct Case {
        const FileTree* tree;
        std::string_view pattern;
        std::vector<std::string_view> matches;
    };
    const Case cases[] = {
        {&kWhole, "templates/*.html", {"templates/a.html", "templates/b.html"}},
        {&kWhole, "templates/*", {"templates/a.html", "templates/b.html", "templates/readme.txt"}},
        {&kWhole, "templates/?.html", {"templates/a.html", "templates/b.html"}},
        {&kWhole, "templates/*/*.html", {"templates/parts/c.html"}},
        {&kWhole, "*/*.css", {"static-old/x.css", "static/style.css", "staticx/y.css"}},
        {&kWhole, "*.html", {}},
        {&kWhole, "templates*.html", {}},
        {&kWhole, "templates/**.html", {"templates/a.html", "templates/b.html"}},
        {&kWhole, "templates/a.html", {"templates/a.html"}},
        {&kWhole, "templates/[ab].html", {"templates/a.html", "templates/b.html"}},
        {&kWhole, "templates/[!a]*", {"templates/b.html", "templates/readme.txt"}},
        {&kWhole, "templates/\\a.html", {"templates/a.html"}},  // an escaped character is itself
        {&kWhole, "templates[/]a.html", {}},                    // a bracket never matches the slash
        {&kWhole, "nothing/*", {}},
        {&*templates, "*.html", {"a.html", "b.html"}},
        {&*templates, "*a*", {"a.html", "readme.txt"}},
        {&*templates, "p*s/c.*", {"parts/c.html"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        // Vectors compare in order, so the matches must also come back sorted by path.
        EXPECT_EQ(globFiles(*c.tree, c.pattern), c.matches);
    }
}

TEST(EmbeddedFsTest, GeneratedTreesHoldTheStylesheetAndTemplates) {
    const auto statics = embeddedStatic();
    const auto templates = embeddedTemplates();
    // The built-in trees must keep the same order as the fixture, or the results above would not
    // carry over to them.
    for (const auto tree : {statics, templates}) {
        EXPECT_TRUE(std::is_sorted(tree.begin(), tree.end(),
                                   [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; }));
    }
    // Stored paths keep their top directory, which is why the stylesheet is reached below through
    // a sub-tree.
    for (const auto& f : statics) EXPECT_TRUE(f.path.starts_with("static/")) << f.path;
    for (const auto& f : templates) EXPECT_TRUE(f.path.starts_with("templates/")) << f.path;

    const auto sub = subTree(FileTree{statics, ""}, "static");
    ASSERT_TRUE(sub) << sub.error();
    const auto css = readFile(*sub, "style.css");
    ASSERT_TRUE(css);
    EXPECT_FALSE(css->empty());
    EXPECT_EQ(css->find('\0'), std::string_view::npos);  // the size leaves out the terminator

    EXPECT_FALSE(globFiles(FileTree{templates, ""}, "templates/*.html").empty());
}

}  // namespace
}  // namespace lumara
