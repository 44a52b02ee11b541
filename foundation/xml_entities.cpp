/*
 * Decodes character references in XML text, encodes code points as UTF-8, and escapes text for
 * output. AppendDecodedImpl finds each "&...;" span and resolves it through NumericReference for
 * "#" bodies or LookupEntity for names, then writes the character with AppendUtf8Impl. The
 * templates let std::string and std::pmr::string outputs share one implementation. The only shared
 * state is the named-reference map, which is built on the first lookup and only read after that.
 * AppendEscaped works alone and copies unchanged bytes in runs between replacements.
 */
#include "foundation/xml_entities.h"

#include <array>
#include <unordered_map>
#include <utility>

#include "foundation/xml_scan.h"

namespace lm {
namespace {

// A named reference and its code point; the name points to a string literal, so the map keys that
// view it stay valid for the whole program.
struct TEntity {
    const char* name;
    char32_t code;
};

// HTML 4.01: Latin-1 (96), symbols and Greek letters (124), special characters (32); plus apos.
constexpr std::array<TEntity, 253> kEntities{{
    // Latin-1
    {"nbsp", 160},
    {"iexcl", 161},
    {"cent", 162},
    {"pound", 163},
    {"curren", 164},
    {"yen", 165},
    {"brvbar", 166},
    {"sect", 167},
    {"uml", 168},
    {"copy", 169},
    {"ordf", 170},
    {"laquo", 171},
    {"not", 172},
    {"shy", 173},
    {"reg", 174},
    {"macr", 175},
    {"deg", 176},
    {"plusmn", 177},
    {"sup2", 178},
    {"sup3", 179},
    {"acute", 180},
    {"micro", 181},
    {"para", 182},
    {"middot", 183},
    {"cedil", 184},
    {"sup1", 185},
    {"ordm", 186},
    {"raquo", 187},
    {"frac14", 188},
    {"frac12", 189},
    {"frac34", 190},
    {"iquest", 191},
    {"Agrave", 192},
    {"Aacute", 193},
    {"Acirc", 194},
    {"Atilde", 195},
    {"Auml", 196},
    {"Aring", 197},
    {"AElig", 198},
    {"Ccedil", 199},
    {"Egrave", 200},
    {"Eacute", 201},
    {"Ecirc", 202},
    {"Euml", 203},
    {"Igrave", 204},
    {"Iacute", 205},
    {"Icirc", 206},
    {"Iuml", 207},
    {"ETH", 208},
    {"Ntilde", 209},
    {"Ograve", 210},
    {"Oacute", 211},
    {"Ocirc", 212},
    {"Otilde", 213},
    {"Ouml", 214},
    {"times", 215},
    {"Oslash", 216},
    {"Ugrave", 217},
    {"Uacute", 218},
    {"Ucirc", 219},
    {"Uuml", 220},
    {"Yacute", 221},
    {"THORN", 222},
    {"szlig", 223},
    {"agrave", 224},
    {"aacute", 225},
    {"acirc", 226},
    {"atilde", 227},
    {"auml", 228},
    {"aring", 229},
    {"aelig", 230},
    {"ccedil", 231},
    {"egrave", 232},
    {"eacute", 233},
    {"ecirc", 234},
    {"euml", 235},
    {"igrave", 236},
    {"iacute", 237},
    {"icirc", 238},
    {"iuml", 239},
    {"eth", 240},
    {"ntilde", 241},
    {"ograve", 242},
    {"oacute", 243},
    {"ocirc", 244},
    {"otilde", 245},
    {"ouml", 246},
    {"divide", 247},
    {"oslash", 248},
    {"ugrave", 249},
    {"uacute", 250},
    {"ucirc", 251},
    {"uuml", 252},
    {"yacute", 253},
    {"thorn", 254},
    {"yuml", 255},
    // Symbols, mathematical symbols and Greek letters
    {"fnof", 402},
    {"Alpha", 913},
    {"Beta", 914},
    {"Gamma", 915},
    {"Delta", 916},
    {"Epsilon", 917},
    {"Zeta", 918},
    {"Eta", 919},
    {"Theta", 920},
    {"Iota", 921},
    {"Kappa", 922},
    {"Lambda", 923},
    {"Mu", 924},
    {"Nu", 925},
    {"Xi", 926},
    {"Omicron", 927},
    {"Pi", 928},
    {"Rho", 929},
    {"Sigma", 931},
    {"Tau", 932},
    {"Upsilon", 933},
    {"Phi", 934},
    {"Chi", 935},
    {"Psi", 936},
    {"Omega", 937},
    {"alpha", 945},
    {"beta", 946},
    {"gamma", 947},
    {"delta", 948},
    {"epsilon", 949},
    {"zeta", 950},
    {"eta", 951},
    {"theta", 952},
    {"iota", 953},
    {"kappa", 954},
    {"lambda", 955},
    {"mu", 956},
    {"nu", 957},
    {"xi", 958},
    {"omicron", 959},
    {"pi", 960},
    {"rho", 961},
    {"sigmaf", 962},
    {"sigma", 963},
    {"tau", 964},
    {"upsilon", 965},
    {"phi", 966},
    {"chi", 967},
    {"psi", 968},
    {"omega", 969},
    {"thetasym", 977},
    {"upsih", 978},
    {"piv", 982},
    {"bull", 8226},
    {"hellip", 8230},
    {"prime", 8242},
    {"Prime", 8243},
    {"oline", 8254},
    {"frasl", 8260},
    {"weierp", 8472},
    {"image", 8465},
    {"real", 8476},
    {"trade", 8482},
    {"alefsym", 8501},
    {"larr", 8592},
    {"uarr", 8593},
    {"rarr", 8594},
    {"darr", 8595},
    {"harr", 8596},
    {"crarr", 8629},
    {"lArr", 8656},
    {"uArr", 8657},
    {"rArr", 8658},
    {"dArr", 8659},
    {"hArr", 8660},
    {"forall", 8704},
    {"part", 8706},
    {"exist", 8707},
    {"empty", 8709},
    {"nabla", 8711},
    {"isin", 8712},
    {"notin", 8713},
    {"ni", 8715},
    {"prod", 8719},
    {"sum", 8721},
    {"minus", 8722},
    {"lowast", 8727},
    {"radic", 8730},
    {"prop", 8733},
    {"infin", 8734},
    {"ang", 8736},
    {"and", 8743},
    {"or", 8744},
    {"cap", 8745},
    {"cup", 8746},
    {"int", 8747},
    {"there4", 8756},
    {"sim", 8764},
    {"cong", 8773},
    {"asymp", 8776},
    {"ne", 8800},
    {"equiv", 8801},
    {"le", 8804},
    {"ge", 8805},
    {"sub", 8834},
    {"sup", 8835},
    {"nsub", 8836},
    {"sube", 8838},
    {"supe", 8839},
    {"oplus", 8853},
    {"otimes", 8855},
    {"perp", 8869},
    {"sdot", 8901},
    {"lceil", 8968},
    {"rceil", 8969},
    {"lfloor", 8970},
    {"rfloor", 8971},
    {"lang", 9001},
    {"rang", 9002},
    {"loz", 9674},
    {"spades", 9824},
    {"clubs", 9827},
    {"hearts", 9829},
    {"diams", 9830},
    // Special characters
    {"quot", 34},
    {"amp", 38},
    {"lt", 60},
    {"gt", 62},
    {"OElig", 338},
    {"oelig", 339},
    {"Scaron", 352},
    {"scaron", 353},
    {"Yuml", 376},
    {"circ", 710},
    {"tilde", 732},
    {"ensp", 8194},
    {"emsp", 8195},
    {"thinsp", 8201},
    {"zwnj", 8204},
    {"zwj", 8205},
    {"lrm", 8206},
    {"rlm", 8207},
    {"ndash", 8211},
    {"mdash", 8212},
    {"lsquo", 8216},
    {"rsquo", 8217},
    {"sbquo", 8218},
    {"ldquo", 8220},
    {"rdquo", 8221},
    {"bdquo", 8222},
    {"dagger", 8224},
    {"Dagger", 8225},
    {"permil", 8240},
    {"lsaquo", 8249},
    {"rsaquo", 8250},
    {"euro", 8364},
    // XML
    {"apos", 39},
}};

using TEntityMap = std::unordered_map<std::string_view, char32_t>;

const TEntityMap& EntityMap() {
    // Built once; the initialisation of a function-local static is thread-safe.
    static const TEntityMap map = [] {
        TEntityMap m;
        // Reserving room for every entry means the emplace loop never rehashes; if a name appeared
        // twice, the first code would stay, since emplace does not overwrite.
        m.reserve(kEntities.size());
        for (const TEntity& e : kEntities) m.emplace(e.name, e.code);
        return m;
    }();
    return map;
}

// The character of a numeric reference body ("#65", "#x1F600"), nothing when the digits do
// not convert or the value is no character.
std::optional<char32_t> NumericReference(std::string_view body) {
    // The caller passes a body that starts with '#'. Only a lowercase 'x' marks hexadecimal: for
    // "#X41", hex is false, so 'X' fails the decimal test and nothing is returned.
    const bool hex = body.size() > 1 && body[1] == 'x';
    std::string_view digits = body.substr(hex ? 2 : 1);
    // "#" or "#x" alone has no digits.
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        const int d = hex ? HexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0) return std::nullopt;
        value = value * (hex ? 16 : 10) + std::uint32_t(d);
        // Checking after each digit keeps value at or below 0x10FFFF before the next multiply, so
        // value * 16 + 15 cannot wrap in 32 bits. "#x1F600" runs 1, 31, 502, 8032, 128512
        // (0x1F600), and any number of leading zeros still converts.
        if (value > 0x10FFFF) return std::nullopt;
    }
    // Zero and the surrogate range are not characters, so AppendUtf8Impl receives only scalar
    // values from this path.
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return char32_t(value);
}

}  // namespace

// Bytes are compared as unsigned, so UTF-8 lead and continuation bytes (0x80 and above) are never
// trimmed; an all-blank text becomes empty.
std::string_view TrimWhite(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return s;
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<char32_t> LookupEntity(std::string_view name) {
    // The five references of XML itself are by far the most frequent.
    if (name == "amp") return U'&';
    if (name == "lt") return U'<';
    if (name == "gt") return U'>';
    if (name == "quot") return U'"';
    if (name == "apos") return U'\'';
    // All five names checked above are also in the table, so those checks only save the hash for
    // the common cases.
    const TEntityMap& map = EntityMap();
    const auto it = map.find(name);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

namespace {

template <typename String>
void AppendUtf8Impl(String& out, char32_t c) {
    // The byte count follows the range: below 0x80 one byte, below 0x800 two, below 0x10000 three,
    // else four. U+00E9 (233) gives 0xC3 (0xC0 | 233 >> 6) and 0xA9 (0x80 | 233 & 0x3F).
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        const char b[2] = {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
        out.append(b, 2);
    } else if (c < 0x10000) {
        const char b[3] = {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)),
                           char(0x80 | (c & 0x3F))};
        out.append(b, 3);
    } else {
        const char b[4] = {char(0xF0 | (c >> 18)), char(0x80 | ((c >> 12) & 0x3F)),
                           char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
        out.append(b, 4);
    }
}

template <typename String>
void AppendDecodedImpl(String& out, std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    // A FindChar result equal to its end bound is treated as not found throughout. Text with no
    // '&' is appended in one call, with no reserve.
    const char* amp = FindChar(p, end, '&');
    if (amp == end) {
        out.append(p, end);
        return;
    }
    // A decoded reference is never longer than its source: a two-letter name such as "&pi;" is
    // four bytes and yields at most three, and a four-byte character needs at least "&#65536;". So
    // this reserve covers the whole output.
    out.reserve(out.size() + text.size());
    const char* semi = nullptr;  // the first ";" after amp, kept while amp stays before it
    while (amp != end) {
        out.append(p, amp);
        // semi is searched again only after amp has moved past it. After an "&" restart it still
        // marks the same ';', so a run of '&' before one ';' is not rescanned to the end each
        // time.
        if (semi == nullptr || semi < amp) semi = FindChar(amp + 1, end, ';');
        if (semi == end) {
            p = amp;
            break;  // no ";" follows: the rest is copied unchanged
        }
        // For "a&b&lt;", the first amp finds the ';' after "lt" and sees the second '&' before it.
        // It appends "&b" and restarts at "&lt;", which decodes to '<'.
        const char* next = FindChar(amp + 1, semi, '&');
        if (next != semi) {
            out.append(amp, next);  // another "&" first: copy up to it and restart there
            p = amp = next;
            continue;
        }
        const std::string_view body(amp + 1, size_t(semi - amp - 1));
        std::optional<char32_t> c;
        // An empty body ("&;") leaves c empty; a body starting with '#' goes to NumericReference,
        // and every other body goes to the named lookup.
        if (!body.empty()) c = body[0] == '#' ? NumericReference(body) : LookupEntity(body);
        if (c) {
            AppendUtf8Impl(out, *c);
        } else {
            // An unknown or invalid reference is copied with its '&' and ';'.
            out.append(amp, semi + 1);
        }
        p = semi + 1;
        amp = FindChar(p, end, '&');
    }
    // After the loop, p is either just past the last reference or at an '&' with no ';' after it;
    // either way, the tail goes out unchanged.
    out.append(p, end);
}

}  // namespace

void AppendUtf8(std::string& out, char32_t c) {
    AppendUtf8Impl(out, c);
}
void AppendUtf8(std::pmr::string& out, char32_t c) {
    AppendUtf8Impl(out, c);
}
void AppendDecoded(std::string& out, std::string_view text) {
    AppendDecodedImpl(out, text);
}
void AppendDecoded(std::pmr::string& out, std::string_view text) {
    AppendDecodedImpl(out, text);
}

void AppendEscaped(std::string& out, std::string_view text) {
    // Appended in place of each character the comment below rejects.
    static constexpr const char* kReplacement = "\xEF\xBF\xBD";
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* run = p;
    // run marks the first byte not yet copied. Unchanged bytes pile up and are appended in one
    // call when a replacement is needed or the text ends.
    for (; p < end; ++p) {
        const char* rep;
        switch (*p) {
            case '&':
                rep = "&amp;";
                break;
            case '>':
                rep = "&gt;";
                break;
            case '<':
                rep = "&lt;";
                break;
            case '"':
                rep = "&quot;";
                break;
            case '\'':
                rep = "&apos;";
                break;
            case '\t':
            case '\n':
            case '\r':
                // Tab, line feed and carriage return stay in the run and are written as they are.
                continue;
            default: {
                const auto byte = static_cast<unsigned char>(*p);
                // A control character, U+FFFE or U+FFFF cannot stand in an XML 1.0 document, not
                // even as a reference: it is written as U+FFFD so that the document stays
                // well-formed.
                if (byte < 0x20) {
                    // The break leaves the switch, so a control byte is written like the markup
                    // characters above: pending run, then replacement.
                    rep = kReplacement;
                    break;
                }
                // end - p >= 3 makes sure both following bytes exist before they are read. Masking
                // the low bit of the third byte lets one test match both sequences named above.
                if (byte == 0xEF && end - p >= 3 && static_cast<unsigned char>(p[1]) == 0xBF &&
                    (static_cast<unsigned char>(p[2]) & 0xFE) == 0xBE) {
                    out.append(run, p);
                    out.append(kReplacement);
                    // Two bytes skipped here and one more by the loop's ++p put p past the
                    // three-byte sequence, where run resumes.
                    p += 2;
                    run = p + 1;
                }
                // Every other byte, including each byte of any other multibyte UTF-8 sequence,
                // extends the run unchanged.
                continue;
            }
        }
        out.append(run, p);
        out.append(rep);
        run = p + 1;
    }
    out.append(run, end);
}

}  // namespace lm
