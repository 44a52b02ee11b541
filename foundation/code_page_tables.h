// Byte-to-UTF-16 tables of the single-byte code pages, generated from the published code pages
// by scripts/gen_code_pages.py. Bytes that a code page leaves undefined map to U+FFFD.
#pragma once

namespace lm::code_pages {

extern const char16_t kUSASCII[256];
extern const char16_t kISO8859_1[256];
extern const char16_t kISO8859_2[256];
extern const char16_t kISO8859_3[256];
extern const char16_t kISO8859_4[256];
extern const char16_t kISO8859_5[256];
extern const char16_t kISO8859_6[256];
extern const char16_t kISO8859_7[256];
extern const char16_t kISO8859_8[256];
extern const char16_t kISO8859_9[256];
extern const char16_t kISO8859_10[256];
extern const char16_t kISO8859_13[256];
extern const char16_t kISO8859_14[256];
extern const char16_t kISO8859_15[256];
extern const char16_t kKOI8_R[256];
extern const char16_t kMacLatin2[256];
extern const char16_t kMacRoman[256];
extern const char16_t kMacCyrillic[256];
extern const char16_t kIBM037[256];
extern const char16_t kWindows1250[256];
extern const char16_t kWindows1251[256];
extern const char16_t kWindows1252[256];
extern const char16_t kEBCDIC_US[256];

}  // namespace lm::code_pages
