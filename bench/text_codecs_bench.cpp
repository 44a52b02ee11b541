// bench-libs: foundation
// Throughput of the UTF-8 paths that every received packet goes through.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/text_codecs.h"

namespace {

// Lines are repeated until the text reaches 1 << 20 (1,048,576) bytes, so it ends up at most one
// round of lines longer than that.
std::string MakeText(bool withAccents) {
    std::string text;
    while (text.size() < (1 << 20)) {
        text += "<file name=\"scene_042.lmp\" size=\"123456\" hash=\"0123456789abcdef\"/>\r\n";
        // The accented line adds two- and three-byte UTF-8 sequences between the ASCII lines.
        if (withAccents) text += "<note>Caf\xC3\xA9 \xE2\x82\xAC 5</note>\r\n";
    }
    return text;
}

// The same function on pure ASCII input, for comparison with the mixed run below.
void CleanPrefixAscii(benchmark::State& state) {
    const std::string text = MakeText(false);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    for (auto _ : state) benchmark::DoNotOptimize(lm::Utf8CleanPrefix(bytes, text.size()));
    // Throughput is iterations times the full text length, whatever the call returns.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(CleanPrefixAscii);

void CleanPrefixMixed(benchmark::State& state) {
    const std::string text = MakeText(true);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    for (auto _ : state) benchmark::DoNotOptimize(lm::Utf8CleanPrefix(bytes, text.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(CleanPrefixMixed);

void DecodeUtf8ToUtf8(benchmark::State& state) {
    const std::string text = MakeText(true);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    for (auto _ : state) {
        // The decoded result goes into DoNotOptimize so that the conversion is not dropped.
        benchmark::DoNotOptimize(lm::DecodeToUtf8(lm::UTF8CodecClass(), bytes, text.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(DecodeUtf8ToUtf8);

}  // namespace

BENCHMARK_MAIN();
