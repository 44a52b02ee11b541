// Shows, projects and revisions: listing, creating, finalising, thumbnails and deletion.
#include "server/command_table.h"

namespace lm {

std::span<const TCommandBinding> ShowCommandHandlers() {
    return {};
}

}  // namespace lm
