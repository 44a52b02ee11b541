// bench-libs: foundation pugixml::pugixml
// Parse and write throughput of TXMLUnicode beside pugixml on the same input: a typical packet
// of about 40 elements and a 10 MB catalogue export. Both parse from a byte buffer into a
// fresh document and write into a std::string.
#include <benchmark/benchmark.h>

#include <pugixml.hpp>
#include <string>

#include "foundation/xml_unicode.h"

namespace {

// Each of the 8 numbers is 10000000 plus a remainder in 0 ... 89999998, so always 8 digits and 64
// characters in total. For example, i = 0, k = 0 gives 10000000.
std::string Hash(int i) {
    std::string h;
    for (int k = 0; k < 8; ++k) h += std::to_string(10000000 + (i * 7919 + k * 104729) % 89999999);
    return h.substr(0, 64);
}

// A revision file list reply: the root, 8 files of 4 values each, a few attributes.
std::string PacketText() {
    // Every AddElement is paired with a SelectParent, so each file lands under files and success
    // under the root.
    lm::TXMLUnicode doc;
    doc.AddElement("packet");
    doc.AddAttribute("type", "getrevisionfiles");
    doc.AddAttribute("subtype", "reply");
    doc.AddElement("files");
    for (int i = 0; i < 8; ++i) {
        doc.AddElement("file");
        doc.AddAttributeInt64("id", 1000 + i);
        // The names hold an ampersand, so both writers have to escape text.
        doc.AddValue("name", "scenes/Show & Co/scene_0" + std::to_string(i) + ".lmp");
        doc.AddValue("hash", Hash(i));
        doc.AddInt64("size", 123456 + i);
        doc.AddValue("modified", "05-03-2021 14:07:09");
        doc.SelectParent();
    }
    doc.SelectParent();
    doc.AddValue("success", "1");
    return doc.XmlText();
}

// An export of shows, revisions and files, about 10 MB.
std::string LargeText() {
    lm::TXMLUnicode doc;
    doc.AddElement("export");
    doc.AddAttribute("version", "9");
    // The loop has no bound of its own; only the size check below ends it.
    for (int show = 0;; ++show) {
        doc.AddElement("show");
        doc.AddAttributeInt64("id", show);
        doc.AddValue("name", "Evening News & Weather " + std::to_string(show));
        // The less-than and greater-than signs in the text need escaping as well.
        doc.AddValue("client", "Channel <" + std::to_string(show % 7) + ">");
        doc.AddValue("airdate", "05-03-2021 18:00:00");
        for (int rev = 0; rev < 3; ++rev) {
            doc.AddElement("revision");
            doc.AddAttributeInt64("id", show * 10 + rev);
            doc.AddAttribute("guid", "{0123ABCD-45EF-6789-ABCD-EF0123456789}");
            doc.AddValue("comment", "Fixed the lower third, moved the logo \xE2\x80\x94 r" +
                                        std::to_string(rev));
            for (int f = 0; f < 4; ++f) {
                doc.AddElement("file");
                doc.AddAttribute("hash", Hash(show + f));
                doc.AddAttributeInt64("size", 100000 + f);
                // The file path is the element's own text rather than a child value.
                doc.Current()->Text().SetText("scenes/scene_" + std::to_string(f) + ".lmp");
                doc.SelectParent();
            }
            doc.SelectParent();
        }
        doc.SelectParent();
        // The size is checked only every 500 shows, as XmlText serialises the whole document each
        // time; the export stops after the first multiple of 500 shows that reaches 10,000,000
        // bytes.
        if (show % 500 == 499 && doc.XmlText().size() >= 10'000'000) break;
    }
    return doc.XmlText();
}

// The static local builds the text once, on first call, which happens before the timed loop of
// whichever benchmark uses it first.
const std::string& Packet() {
    static const std::string text = PacketText();
    return text;
}

const std::string& Large() {
    static const std::string text = LargeText();
    return text;
}

// Collects pugixml's output in a std::string, the same target TXMLUnicode writes into.
struct StringWriter final : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override {
        out.append(static_cast<const char*>(data), size);
    }
};

// A new document per iteration, so each parse includes building and freeing the tree.
void LumoraParse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        lm::TXMLUnicode doc;
        doc.LoadFromBuffer(text.data(), text.size());
        benchmark::DoNotOptimize(doc.Root());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void PugiParse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        pugi::xml_document doc;
        doc.load_buffer(text.data(), text.size());
        benchmark::DoNotOptimize(doc.first_child());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// The document is parsed once, outside the loop; bytes adds up each output's own length, so
// throughput is measured on what each library writes, which may differ from the input size.
void LumoraWrite(benchmark::State& state, const std::string& text) {
    lm::TXMLUnicode doc;
    doc.LoadFromBuffer(text.data(), text.size());
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out;
        doc.SaveToString(out);
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(bytes));
}

void PugiWrite(benchmark::State& state, const std::string& text) {
    pugi::xml_document doc;
    doc.load_buffer(text.data(), text.size());
    size_t bytes = 0;
    for (auto _ : state) {
        StringWriter writer;
        // format_raw with an empty indent writes without indentation or line breaks.
        doc.save(writer, "", pugi::format_raw);
        bytes += writer.out.size();
        benchmark::DoNotOptimize(writer.out.data());
    }
    state.SetBytesProcessed(int64_t(bytes));
}

void ParsePacket_Lumora(benchmark::State& s) {
    LumoraParse(s, Packet());
}
void ParsePacket_Pugixml(benchmark::State& s) {
    PugiParse(s, Packet());
}
void ParseLarge_Lumora(benchmark::State& s) {
    LumoraParse(s, Large());
}
void ParseLarge_Pugixml(benchmark::State& s) {
    PugiParse(s, Large());
}
void WritePacket_Lumora(benchmark::State& s) {
    LumoraWrite(s, Packet());
}
void WritePacket_Pugixml(benchmark::State& s) {
    PugiWrite(s, Packet());
}
void WriteLarge_Lumora(benchmark::State& s) {
    LumoraWrite(s, Large());
}
void WriteLarge_Pugixml(benchmark::State& s) {
    PugiWrite(s, Large());
}

BENCHMARK(ParsePacket_Lumora);
BENCHMARK(ParsePacket_Pugixml);
// The 10 MB runs report in milliseconds.
BENCHMARK(ParseLarge_Lumora)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseLarge_Pugixml)->Unit(benchmark::kMillisecond);
BENCHMARK(WritePacket_Lumora);
BENCHMARK(WritePacket_Pugixml);
BENCHMARK(WriteLarge_Lumora)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteLarge_Pugixml)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
