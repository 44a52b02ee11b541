// File transfer: comparing files with the store, uploads (resumable, de-duplicated) and downloads.
#include "server/command_table.h"

namespace lm {

std::span<const TCommandBinding> FileTransferCommandHandlers() {
    return {};
}

}  // namespace lm
