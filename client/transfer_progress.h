// What a transfer shows while it runs. On a terminal: one bar per file in flight with its bytes,
// rate and time left, and a total bar, redrawn a few times a second. Elsewhere: one line per
// finished file ("<verb>\t<path>"). Quiet or --json: nothing while it runs.
// Thread-safe: the workers of a transfer report from their own threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace lm {

class TTransferProgress final {
public:
    enum class TMode { kBars, kLines, kSilent };

    // The mode for this run: bars when the output stream is a terminal, lines otherwise,
    // nothing when quiet or json.
    static TMode ModeFor(int outputFd, bool quiet, bool json);

    TTransferProgress(TMode mode, std::ostream& out, std::int64_t totalBytes,
                      std::int64_t totalFiles);
    ~TTransferProgress();
    TTransferProgress(const TTransferProgress&) = delete;
    TTransferProgress& operator=(const TTransferProgress&) = delete;

    // A file starts moving `bytes` bytes; returns its slot for Advance and End.
    int Begin(const std::string& path, std::int64_t bytes);
    void Advance(int slot, std::int64_t bytes);
    // The file is done; verb says how ("sent", "registered", "fetched", "present", ...). A slot
    // that carried several files (a batch) counts them all.
    void End(int slot, const std::string& verb, std::int64_t files = 1);
    // A file that needed no transfer at all.
    void Skip(const std::string& path, std::int64_t bytes, const std::string& verb,
              std::int64_t files = 1);
    // Stops the redraw and leaves the final state on the screen.
    void Finish();

    std::int64_t BytesMoved() const;
    double Seconds() const;

private:
    struct TSlot {
        std::string path;
        std::int64_t total = 0;
        std::int64_t done = 0;
        std::chrono::steady_clock::time_point started;
    };

    void DrawLoop();
    std::string Frame();                                          // m_lock held
    void Line(const std::string& verb, const std::string& path);  // m_lock held

    const TMode m_mode;
    std::ostream& m_out;
    const std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::map<int, TSlot> m_slots;  // files in flight, guarded by m_lock
    int m_nextSlot = 0;
    std::int64_t m_totalBytes;
    std::int64_t m_totalFiles;
    std::int64_t m_doneBytes = 0;  // accounted bytes of the total: moved or skipped
    std::int64_t m_movedBytes = 0;
    std::int64_t m_doneFiles = 0;
    int m_linesDrawn = 0;
    bool m_stop = false;
    std::thread m_drawer;  // last: started after everything it reads
};

// "1.5 MiB", "12 KiB", "730 B".
std::string ByteCountText(double bytes);

}  // namespace lm
