/*
 * Tests the foundation helpers against fixed inputs and the running test binary. These include
 * version text, trailing-separator trimming, string cutting, a self-inverse scramble, module
 * paths, file streams and embedded resources. The resource test depends on the static kSample
 * registration below. The file test creates a file named after the process id under /tmp and
 * removes it at the end. The module test expects the binary to be named foundation_tests.
 */
#include "foundation/utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>

#include "lm_version.h"

namespace lm {
namespace {

// Registered during static initialisation, so the registration exists before any test runs. The
// explicit length 14 keeps the embedded NUL, which a C-string length would cut off.
const TResourceRegistration kSample("SampleBlob", std::string_view("line 1\nline\0 2", 14));

TEST(UtilsTest, VersionText) {
    TVERSION_INFO info;
    info.major = 1;
    info.minor = 2;
    info.release = 7;
    info.build = 345;
    // The release field (7) never appears in the text: only major, minor and build are shown.
    EXPECT_EQ(VersionText(info), "1.2 build 345");
    EXPECT_EQ(VersionText(info, "v"), "v1.2 build 345");
    EXPECT_EQ(VersionText(TVERSION_INFO{}), "0.0 build 0");

    const TVERSION_INFO& own = VersionInfo();
    EXPECT_TRUE(own.valid);
    EXPECT_EQ(own.major, LM_VERSION_MAJOR);
    EXPECT_EQ(own.build, LM_VERSION_BUILD + 0);
    EXPECT_EQ(own.shortText, std::to_string(own.major) + "." + std::to_string(own.minor));
    // With only a prefix, VersionText formats the program's own VersionInfo.
    EXPECT_EQ(VersionText("v"), "v" + VersionText(own));
}

TEST(UtilsTest, WithTrailing) {
    const struct {
        const char* text;
        bool add;
        const char* expected;
    } cases[] = {{"/var/log/", true, "/var/log/"},
                 {"/var/log", true, "/var/log/"},
                 {"/var/log//", false, "/var/log"},
                 {"/var/log", false, "/var/log"},
                 {"", true, ""},
                 {"///", false, ""}};
    // With add false, every trailing separator is removed, so "///" becomes empty. With add true,
    // an empty string stays empty instead of becoming "/".
    for (const auto& c : cases)
        EXPECT_EQ(WithTrailing(c.text, c.add, '/'), c.expected) << c.text << " add " << c.add;
}

TEST(UtilsTest, CutTokenAndCutAtLast) {
    const struct {
        const char* text;
        char separator;
        int position;
        TCut expected;
    } tokens[] = {
        {"  a b", ' ', 0, {"a", "b"}},     {"abc", ' ', 0, {"abc", ""}},
        {"   ", ' ', 0, {"", ""}},         {"a:b:c", ':', -1, {"a", "b:c"}},
        {"abcdef", 'x', 3, {"ab", "def"}}, {"abc", 'x', 9, {"abc", ""}},
        {"  a b", ' ', 1, {"", " a b"}},
    };
    // At position 0, leading separators are skipped before the token, so "  a b" gives "a". A
    // positive position is 1-based and drops that character: "abcdef" at 3 gives "ab" and "def".
    // Position -1 cuts at the first separator, and a position past the end returns the whole text.
    for (const auto& c : tokens)
        EXPECT_EQ(CutToken(c.text, c.separator, c.position), c.expected)
            << "'" << c.text << "' at " << c.position;

    const struct {
        const char* text;
        TCut expected;
    } lasts[] = {{"MONITORPORT:9000", {"MONITORPORT", "9000"}},
                 {"9000", {"", "9000"}},
                 {"a:b:", {"a:b", ""}},
                 {"a:b:c", {"a:b", "c"}}};
    // With no separator, CutAtLast puts the whole text in the second half. CutToken puts it in the
    // first.
    for (const auto& c : lasts) EXPECT_EQ(CutAtLast(c.text, ':'), c.expected) << c.text;
}

TEST(UtilsTest, ScrambleIsItsOwnInverseAndChangesEveryByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += char(b);
    // The inputs are an empty string, a short text and all 256 byte values.
    for (const std::string& text : {std::string(), std::string("secret!1"), all}) {
        const std::string once = Scramble(text);
        EXPECT_EQ(Scramble(once), text);
        EXPECT_EQ(ScrambledCopy(once), text);
        for (size_t i = 0; i < text.size(); ++i) {
            const int mask = static_cast<unsigned char>(once[i] ^ text[i]);
            // Each byte flips at least one bit (mask >= 1) but never all eight (mask <= 254). So a
            // scrambled byte never equals the original or its complement.
            EXPECT_TRUE(mask >= 1 && mask <= 254) << "byte " << i << " mask " << mask;
        }
    }
    EXPECT_EQ(Scramble("abc"), Scramble("abc"));  // a fixed seed, no hidden state
}

TEST(UtilsTest, ModuleFilesAndStreams) {
    // This holds only when the tests run from the foundation_tests binary.
    EXPECT_EQ(ModuleFileName(), "foundation_tests");
    const std::string folder = ModuleFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_TRUE(std::filesystem::exists(folder + ModuleFileName()));

    const std::string path = "/tmp/lm_utils_test_" + std::to_string(::getpid());
    // A missing file gives nullptr rather than a stream in a failed state.
    EXPECT_EQ(OpenFileStream(path, std::ios::in), nullptr);
    EXPECT_FALSE(FileSizeOf(path).has_value());
    {
        // The stream closes at the end of this block, flushing the five bytes before FileSizeOf
        // reads the size.
        auto out = OpenFileStream(path, std::ios::out | std::ios::binary);
        ASSERT_NE(out, nullptr);
        *out << "12345";
    }
    EXPECT_EQ(FileSizeOf(path), 5);
    // A directory has no size value even though the path exists.
    EXPECT_FALSE(FileSizeOf("/tmp").has_value());
    EXPECT_EQ(OpenFileStream("/nonexistent/folder/file", std::ios::out), nullptr);
    std::filesystem::remove(path);
}

TEST(UtilsTest, EmbeddedResources) {
    // The lookup ignores case: the resource was registered as "SampleBlob".
    auto stream = ResourceStream("sampleblob");
    ASSERT_NE(stream, nullptr);
    const std::string data{std::istreambuf_iterator<char>(*stream), {}};
    EXPECT_EQ(data, std::string("line 1\nline\0 2", 14));
    EXPECT_EQ(ResourceData("SAMPLEBLOB")->size(), 14u);
    EXPECT_EQ(ResourceStream("missing"), nullptr);
    EXPECT_FALSE(ResourceData("missing").has_value());
}

}  // namespace
}  // namespace lm
