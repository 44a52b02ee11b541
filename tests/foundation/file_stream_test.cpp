// Writes past the page cache: aligned blocks go direct where the file system allows it, and an
// unaligned buffer, length or position falls back to the cache without losing a byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/streams.h"

namespace lm {
namespace {

namespace fs = std::filesystem;

struct TFree {
    void operator()(char* p) const { std::free(p); }
};

TEST(FileStream, DirectWritesKeepEveryByteWhateverTheAlignment) {
    // Beside the build, on the disk the programs write to (a memory file system may refuse
    // direct writes, which must work too).
    const fs::path folder = fs::current_path() / ("lm_direct_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    constexpr std::size_t kBlock = 64 * 1024;
    const std::unique_ptr<char, TFree> block(
        static_cast<char*>(std::aligned_alloc(TFileStream::kDirectAlignment, 2 * kBlock)));
    ASSERT_NE(block, nullptr);
    for (std::size_t i = 0; i < 2 * kBlock; ++i) block.get()[i] = static_cast<char>(i * 7 % 251);

    struct TCase {
        const char* what;
        std::size_t offset;  // where in the aligned block each write starts
        std::size_t sizes[3];
    };
    const TCase cases[] = {
        {"aligned blocks, then a short tail", 0, {kBlock, kBlock, 1000}},
        {"a short write first", 0, {1000, kBlock, kBlock}},
        {"an unaligned buffer", 1, {kBlock, kBlock, 0}},
    };
    for (const TCase& c : cases) {
        const std::string path = (folder / "file.bin").string();
        std::string expected;
        {
            TFileStream stream(path, TFileStream::TMode::kCreate);
            ASSERT_TRUE(stream.IsOpen());
            (void)stream.PreferDirectWrites();
            for (const std::size_t size : c.sizes) {
                if (size == 0) continue;
                EXPECT_EQ(stream.Write(block.get() + c.offset, size), size) << c.what;
                expected.append(block.get() + c.offset, size);
            }
        }
        std::ostringstream written;
        written << std::ifstream(path, std::ios::binary).rdbuf();
        EXPECT_EQ(written.str(), expected) << c.what;
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace lm
