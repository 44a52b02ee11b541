// TContentLock: serialises, inside the server process, the steps that put one stored content
// in place and record it (an upload that moves its file into the store or finds it there, then
// points its file record at the content) with the purge's removal of the same content (file
// and filehashes record). Without it a purge could delete the stored file an upload has just
// moved in, or the record the upload is about to point at.
//
// A content is named by its hash (either case) and size. The constructor blocks until no other
// object holds the same content; the destructor lets the next one in. Holders must not wait
// for each other in any other way while holding it (take it before database locks).
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lm {

class TContentLock final {
public:
    TContentLock(std::string_view hash, std::int64_t size);
    ~TContentLock();
    TContentLock(const TContentLock&) = delete;
    TContentLock& operator=(const TContentLock&) = delete;

private:
    std::string m_key;
};

}  // namespace lm
