/*
 * Checks SafeRelativePath, which joins a folder and a file name sent by the server into one
 * relative path, or refuses them with nullopt. Repeated and trailing slashes collapse. Any '.' or
 * '..' segment, leading slash, drive prefix, backslash, slash inside the name, empty name or
 * control character is refused.
 */
#include "client/safe_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lm {
namespace {

TEST(SafeRelativePath, TableOfServerPaths) {
    struct TCase {
        std::string folder;
        std::string name;
        std::optional<std::string> expected;
    };
    // "sub/.." stays inside the folder yet is refused, so refusal depends on the segment itself
    // and not on whether the path escapes. The NUL case is built with an explicit length of 5
    // because the literal alone would end at the NUL.
    const TCase cases[] = {
        {"", "a.txt", "a.txt"},
        {"sub/", "a.txt", "sub/a.txt"},
        {"sub/deeper", "a.txt", "sub/deeper/a.txt"},
        {"sub//x/", "a.txt", "sub/x/a.txt"},
        {"..a/", "b..", "..a/b.."},  // dots inside names are harmless
        // Refused: escapes, absolute paths, separators in names, control characters.
        {"../", "a.txt", std::nullopt},
        {"sub/../../", "a.txt", std::nullopt},
        {"sub/..", "a.txt", std::nullopt},
        {"./", "a.txt", std::nullopt},
        {"", "..", std::nullopt},
        {"", ".", std::nullopt},
        {"", "", std::nullopt},
        {"/etc/", "passwd", std::nullopt},
        {"C:/Shows/", "a.txt", std::nullopt},
        {"c:", "a.txt", std::nullopt},
        {"sub\\..\\", "a.txt", std::nullopt},
        {"", "..\\a.txt", std::nullopt},
        {"", "sub/a.txt", std::nullopt},
        {"sub/", "a\nb", std::nullopt},
        {std::string("sub\0/", 5), "a", std::nullopt},
        {"sub\x7f/", "a", std::nullopt},
        {"sub/", "a\tb", std::nullopt},
    };
    for (const TCase& c : cases) {
        // The brackets make empty and space-holding values visible in a failure message.
        EXPECT_EQ(SafeRelativePath(c.folder, c.name), c.expected)
            << "folder [" << c.folder << "] name [" << c.name << "]";
    }
}

}  // namespace
}  // namespace lm
