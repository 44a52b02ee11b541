#include "monitor/monitor_handshake.h"

#include <openssl/crypto.h>

#include "foundation/settings_file.h"
#include "foundation/utils.h"
#include "foundation/md5_digest.h"

namespace lm {
namespace {

// The default secret after Scramble: kept out of plain view in the binary.
constexpr unsigned char kScrambledDefault[] = {0x1B, 0xAD, 0xFC, 0x06, 0x39, 0x3B, 0xC8, 0x0D};

// Overwrites a clear-text copy before its memory is released.
void Wipe(std::string& text) {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

}  // namespace

std::string ScrambledDefaultMonitorSecret() {
    return std::string(reinterpret_cast<const char*>(kScrambledDefault), sizeof kScrambledDefault);
}

std::string ScrambledMonitorSecret(const TSettingsFile& settings) {
    std::string value = settings.Get(kMonitorSecretSetting);
    if (value.empty()) {
        return ScrambledDefaultMonitorSecret();
    }
    std::string scrambled = ScrambledCopy(value);
    Wipe(value);
    return scrambled;
}

std::string MonitorLoginDigest(std::string_view scrambledSecret, std::string_view uid) {
    std::string text = Scramble(scrambledSecret);
    text += uid;
    std::string digest = Md5HexUtf16(text);
    Wipe(text);
    return digest;
}

}  // namespace lm
