/*
 * Checks the Base64 encoder and decoder. Known pairs must convert both ways and every byte value
 * must survive a round trip. The decoder must skip white space and accept missing padding. It must
 * refuse stray characters, text after padding and lengths that cannot hold whole bytes.
 */
#include "foundation/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lm {
namespace {

TEST(Base64, RoundTripsTheRfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(EncodeBase64(bytes), text) << bytes;
        EXPECT_EQ(DecodeBase64(text), std::optional<std::string>(bytes)) << text;
    }
    std::string all;
    // Covers all 256 byte values, including zero and the high bytes that a signed char holds as
    // negative.
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    EXPECT_EQ(DecodeBase64(EncodeBase64(all)), all);
}

TEST(Base64, DecodingSkipsWhiteSpaceAndRefusesForeignText) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Zm9v\r\n YmFy", "foobar"}, {"Zm9vYg", "foob"},  // padding left out
        {"Zg=a", std::nullopt},      {"Zm9v!", std::nullopt}, {"Z", std::nullopt},
        {"Zm9vY", std::nullopt},     {"Zm-v", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(DecodeBase64(text), expected) << text;
}

}  // namespace
}  // namespace lm
