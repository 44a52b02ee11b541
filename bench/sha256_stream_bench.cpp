// bench-libs: foundation
// 1 GiB through TSHA256Stream into a file in /tmp, beside `openssl dgst -sha256` of the same
// bytes. The content is generated in memory, block by block (generation is not timed); the
// stream run times the writes through the hashing stream into the file and the digest; the
// openssl run times the whole `openssl dgst -sha256 <file>` process over the same file, written
// beforehand. Both digests must agree. Each side runs five times; the best run counts.
//   build/bench/bench/sha256_stream_bench [block size in KiB, default 64]
// Prints both throughputs in MiB/s and their ratio (stream / openssl; the goal is >= 0.9), and
// for reference the same writes into the file without a digest.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/sha256_stream.h"
#include "foundation/streams.h"

extern char** environ;

namespace {

constexpr std::int64_t kTotalBytes = std::int64_t(1) << 30;
constexpr int kRounds = 5;

using Clock = std::chrono::steady_clock;

// Fills the block with the bytes of block `index`: a fixed pseudo-random pattern (xorshift)
// with the index written over its first eight bytes, so that no two blocks are equal.
void FillBlock(std::vector<unsigned char>& block, std::uint64_t index) {
    static std::vector<unsigned char> pattern;
    if (pattern.size() != block.size()) {
        pattern.resize(block.size());
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (auto& byte : pattern) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            byte = static_cast<unsigned char>(x >> 24);
        }
    }
    block = pattern;
    std::memcpy(block.data(), &index, std::min(sizeof index, block.size()));
}

// Removes the previous round's file and writes back what is dirty, so that neither freeing its
// pages nor the write-back of earlier rounds lands in the next timed run.
void ClearFile(const std::string& path) {
    std::remove(path.c_str());
    ::sync();
}

struct TRun {
    double seconds = 0;
    std::string digest;
};

// Generates the content block by block and writes it through `sink`; only the writes are timed.
template <class TWrite>
double WriteContent(std::size_t blockSize, TWrite write) {
    std::vector<unsigned char> block(blockSize);
    double seconds = 0;
    for (std::int64_t done = 0, index = 0; done < kTotalBytes; done += blockSize, ++index) {
        FillBlock(block, static_cast<std::uint64_t>(index));
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::int64_t>(blockSize, kTotalBytes - done));
        const auto start = Clock::now();
        if (!write(block.data(), count)) return -1;
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    return seconds;
}

TRun StreamRun(const std::string& path, std::size_t blockSize) {
    TRun run;
    ClearFile(path);
    const auto open = Clock::now();
    lm::TSHA256Stream stream(
        std::make_unique<lm::TFileStream>(path, lm::TFileStream::TMode::kCreate));
    double seconds = std::chrono::duration<double>(Clock::now() - open).count();
    const double writing = WriteContent(blockSize, [&](const void* data, std::size_t count) {
        return stream.Write(data, count) == count;
    });
    if (writing < 0) return run;
    const auto finish = Clock::now();
    run.digest = stream.DigestText();
    seconds += writing + std::chrono::duration<double>(Clock::now() - finish).count();
    run.seconds = seconds;
    return run;
}

// The same writes into the file without a digest: how much of the stream's time is the file's.
double PlainWriteRun(const std::string& path, std::size_t blockSize) {
    ClearFile(path);
    lm::TFileStream file(path, lm::TFileStream::TMode::kCreate);
    return WriteContent(blockSize, [&](const void* data, std::size_t count) {
        return file.Write(data, count) == count;
    });
}

// Runs `openssl dgst -sha256 -r <path>` with its output in outPath; the seconds it took, or -1.
double OpensslDigest(const std::string& path, const std::string& outPath) {
    std::vector<std::string> args{"openssl", "dgst", "-sha256", "-r", path};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

TRun OpensslRun(const std::string& path, const std::string& outPath, std::size_t blockSize) {
    TRun run;
    ClearFile(path);
    {
        lm::TFileStream file(path, lm::TFileStream::TMode::kCreate);
        if (WriteContent(blockSize, [&](const void* data, std::size_t count) {
                return file.Write(data, count) == count;
            }) < 0) {
            return run;
        }
    }
    ::sync();
    run.seconds = OpensslDigest(path, outPath);
    std::FILE* out = std::fopen(outPath.c_str(), "r");
    if (out != nullptr) {
        char hex[65] = {};
        if (std::fscanf(out, "%64s", hex) == 1) run.digest = hex;
        std::fclose(out);
    }
    std::transform(run.digest.begin(), run.digest.end(), run.digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return run;
}

double MiBPerSecond(double seconds) {
    return double(kTotalBytes) / (1024.0 * 1024.0) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t blockSize =
        static_cast<std::size_t>(argc > 1 ? std::max(1, std::atoi(argv[1])) : 64) * 1024;
    const std::string base = "/tmp/lm_sha256_bench_" + std::to_string(::getpid());
    const std::string path = base + ".bin";
    const std::string outPath = base + ".out";

    double bestStream = 0;
    double bestOpenssl = 0;
    double bestPlain = 0;
    std::string streamDigest;
    std::string opensslDigest;
    bool ok = true;
    for (int round = 0; round < kRounds && ok; ++round) {
        const TRun stream = StreamRun(path, blockSize);
        const TRun openssl = OpensslRun(path, outPath, blockSize);
        const double plain = PlainWriteRun(path, blockSize);
        ok = stream.seconds > 0 && openssl.seconds > 0 && plain > 0;
        if (!ok) break;
        std::printf("round %d: TSHA256Stream %.3f s, openssl dgst %.3f s, plain writes %.3f s\n",
                    round + 1, stream.seconds, openssl.seconds, plain);
        if (bestPlain == 0 || plain < bestPlain) bestPlain = plain;
        if (bestStream == 0 || stream.seconds < bestStream) bestStream = stream.seconds;
        if (bestOpenssl == 0 || openssl.seconds < bestOpenssl) bestOpenssl = openssl.seconds;
        streamDigest = stream.digest;
        opensslDigest = openssl.digest;
    }
    std::remove(path.c_str());
    std::remove(outPath.c_str());
    if (!ok) {
        std::fprintf(stderr, "a run failed (file in /tmp or openssl)\n");
        return 1;
    }
    if (streamDigest != opensslDigest) {
        std::fprintf(stderr, "digests differ: %s / %s\n", streamDigest.c_str(),
                     opensslDigest.c_str());
        return 1;
    }
    std::printf("1 GiB in %zu KiB blocks, SHA-256 %s\n", blockSize / 1024, streamDigest.c_str());
    std::printf("TSHA256Stream into a file: %8.1f MiB/s\n", MiBPerSecond(bestStream));
    std::printf("openssl dgst -sha256:      %8.1f MiB/s\n", MiBPerSecond(bestOpenssl));
    std::printf("plain writes, no digest:   %8.1f MiB/s\n", MiBPerSecond(bestPlain));
    std::printf("ratio (stream / openssl):  %8.3f\n", bestOpenssl / bestStream);
    return 0;
}
