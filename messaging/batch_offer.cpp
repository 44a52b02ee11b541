/*
 * Reads the batch limits and command flags from each "batch" child of the server information root.
 * Elements without all three of commands, maxfiles and maxbytes are skipped, and a later valid
 * element overwrites the values of an earlier one. Commands are matched as whole words by padding
 * the list with spaces. For example, "regfiles rxfiles" becomes " regfiles rxfiles ", which
 * contains " rxfiles " but not " copyrevfiles ". All three flags stay false unless both limits are
 * positive.
 */
#include "messaging/batch_offer.h"

#include <algorithm>
#include <string>

#include "messaging/xml_packet.h"

namespace lm {

TBatchOffer ReadBatchOffer(const TXMLPacket& serverInfo) {
    TBatchOffer offer;
    const TXMLElement* root = serverInfo.Document().Root();
    for (const TXMLElement* e = root ? root->FirstChild() : nullptr; e; e = e->NextSibling()) {
        if (e->Name() != "batch") continue;
        const TXMLAttribute* commands = e->FindAttribute("commands");
        const TXMLAttribute* maxFiles = e->FindAttribute("maxfiles");
        const TXMLAttribute* maxBytes = e->FindAttribute("maxbytes");
        if (commands == nullptr || maxFiles == nullptr || maxBytes == nullptr) continue;
        const std::string names = " " + std::string(commands->Value()) + " ";
        offer.maxFiles = maxFiles->AsInt64(0);
        offer.maxBytes = maxBytes->AsInt64(0);
        const bool usable = offer.maxFiles > 0 && offer.maxBytes > 0;
        offer.regFiles = usable && names.find(" regfiles ") != std::string::npos;
        offer.rxFiles = usable && names.find(" rxfiles ") != std::string::npos;
        offer.copyRevFiles = usable && names.find(" copyrevfiles ") != std::string::npos;
        // An absent listpage keeps the earlier value, and a negative one is raised to 0.
        if (const TXMLAttribute* page = e->FindAttribute("listpage")) {
            offer.listPage = std::max<std::int64_t>(0, page->AsInt64(0));
        }
    }
    return offer;
}

}  // namespace lm
