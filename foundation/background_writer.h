// TBackgroundWriter: writes blocks to a stream on a thread of its own, one block at a time, so
// that the caller can receive the next block meanwhile (an upload hashes and writes one block
// while the next one comes off the socket).
//
// Threads: Submit and Finish belong to one caller thread; the target stream is touched only by
// the writer's thread from construction until Finish returns or the writer is freed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "foundation/streams.h"

namespace lm {

class TBackgroundWriter final {
public:
    // Starts the thread. `target` must outlive the writer.
    explicit TBackgroundWriter(TStream& target);
    // Finishes the block in hand and ends the thread.
    ~TBackgroundWriter();
    TBackgroundWriter(const TBackgroundWriter&) = delete;
    TBackgroundWriter& operator=(const TBackgroundWriter&) = delete;

    // Waits until the previous block has been written, then hands this one over; its bytes
    // must stay unchanged until the next Submit or Finish returns. False, and the block not
    // taken, when an earlier block was not written whole.
    bool Submit(const void* data, std::size_t count);
    // Waits until the block in hand has been written. False when any block was not written
    // whole.
    bool Finish();
    // The errno of the first block not written whole (EIO when the stream set none), else 0.
    int Error();

private:
    void Run();

    TStream& m_target;
    std::mutex m_lock;
    std::condition_variable m_changed;
    const void* m_data = nullptr;  // guarded by m_lock
    std::size_t m_count = 0;       // guarded by m_lock
    bool m_pending = false;        // guarded by m_lock
    bool m_failed = false;         // guarded by m_lock
    int m_error = 0;               // guarded by m_lock
    bool m_stopping = false;       // guarded by m_lock
    std::thread m_thread;          // last: started once the rest exists
};

}  // namespace lm
