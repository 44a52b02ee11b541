/*
 * Tracks and shows the progress of a multi-file transfer that several worker threads report into.
 * Workers take a slot with Begin, call Advance as bytes move, then call End, or call Skip for a
 * file that needed no transfer. Each of these updates the counters under m_lock. In bar mode, a
 * drawer thread started by the constructor redraws per-file bars plus a total bar until Finish
 * stops it and writes one last frame. In line mode, End and Skip each print one line, and the
 * destructor calls Finish.
 */
#include "client/transfer_progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace lm {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(200);
constexpr int kBarWidth = 24;
constexpr std::size_t kNameWidth = 32;
constexpr std::size_t kMaxBarsShown = 8;

// A total of zero or less shows a full bar. Otherwise done/total, capped at 1, scales the 24
// cells: 3 MiB of 4 MiB fills 18.
std::string Bar(std::int64_t done, std::int64_t total) {
    const int filled =
        total <= 0 ? kBarWidth
                   : static_cast<int>(kBarWidth * std::min(1.0, double(done) / double(total)));
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(kBarWidth - filled), '-') + "]";
}

std::string DurationText(double seconds) {
    // Negative means unknown (StatusLine passes -1 before any rate exists). The upper bound keeps
    // the text under 100 hours, since 359999 s is 99:59:59.
    if (seconds < 0 || seconds > 359999) return "--:--";
    const auto whole = static_cast<long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    }
    return text;
}

std::string Shortened(const std::string& path) {
    // Every label comes out exactly 32 columns wide so the bars line up. A longer path keeps its
    // last 29 characters after "...".
    if (path.size() <= kNameWidth) return path + std::string(kNameWidth - path.size(), ' ');
    return "..." + path.substr(path.size() - (kNameWidth - 3));
}

std::string StatusLine(const std::string& label, std::int64_t done, std::int64_t total,
                       double seconds) {
    // The rate is the average since the file or the run started. Time left stays -1, shown as
    // --:--, until some bytes have moved.
    const double rate = seconds > 0 ? double(done) / seconds : 0;
    const double left = rate > 0 ? double(total - done) / rate : -1;
    return Shortened(label) + " " + Bar(done, total) + " " + ByteCountText(double(done)) + "/" +
           ByteCountText(double(total)) + "  " + ByteCountText(rate) + "/s  " + DurationText(left);
}

}  // namespace

std::string ByteCountText(double bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // Divides by 1024 until the value is below 1024 or reaches TiB, so 1,572,864 bytes gives "1.5
    // MiB". Plain bytes print with no decimals.
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
    return text;
}

TTransferProgress::TMode TTransferProgress::ModeFor(int outputFd, bool quiet, bool json) {
    if (quiet || json) return TMode::kSilent;
    return ::isatty(outputFd) ? TMode::kBars : TMode::kLines;
}

TTransferProgress::TTransferProgress(TMode mode, std::ostream& out, std::int64_t totalBytes,
                                     std::int64_t totalFiles)
    : m_mode(mode), m_out(out), m_totalBytes(totalBytes), m_totalFiles(totalFiles) {
    // Only bar mode starts the drawer. m_drawer is declared last, so every member it reads is
    // built before this runs.
    if (m_mode == TMode::kBars) m_drawer = std::thread([this] { DrawLoop(); });
}

TTransferProgress::~TTransferProgress() {
    Finish();
}

int TTransferProgress::Begin(const std::string& path, std::int64_t bytes) {
    std::lock_guard guard(m_lock);
    // Slot numbers are never reused, so a slot that already ended makes Advance and End return
    // without effect.
    const int slot = m_nextSlot++;
    m_slots[slot] = {path, bytes, 0, std::chrono::steady_clock::now()};
    return slot;
}

void TTransferProgress::Advance(int slot, std::int64_t bytes) {
    std::lock_guard guard(m_lock);
    const auto it = m_slots.find(slot);
    if (it == m_slots.end()) return;
    it->second.done += bytes;
    m_doneBytes += bytes;
    // m_doneBytes feeds the total bar, while m_movedBytes counts only bytes that actually
    // travelled, for BytesMoved.
    m_movedBytes += bytes;
}

void TTransferProgress::End(int slot, const std::string& verb, std::int64_t files) {
    std::lock_guard guard(m_lock);
    const auto it = m_slots.find(slot);
    if (it == m_slots.end()) return;
    // Bytes of the file that did not travel (a resumed upload) still count as done.
    m_doneBytes += std::max<std::int64_t>(0, it->second.total - it->second.done);
    m_doneFiles += files;
    Line(verb, it->second.path);
    // Erasing the slot drops the file's bar from the next frame.
    m_slots.erase(it);
}

void TTransferProgress::Skip(const std::string& path, std::int64_t bytes, const std::string& verb,
                             std::int64_t files) {
    std::lock_guard guard(m_lock);
    m_doneBytes += bytes;
    m_doneFiles += files;
    Line(verb, path);
}

void TTransferProgress::Line(const std::string& verb, const std::string& path) {
    // Runs with m_lock held, so lines from concurrent workers never interleave.
    if (m_mode == TMode::kLines) m_out << verb << '\t' << path << '\n';
}

std::int64_t TTransferProgress::BytesMoved() const {
    std::lock_guard guard(m_lock);
    return m_movedBytes;
}

double TTransferProgress::Seconds() const {
    // Reads only the const start time, so it needs no lock.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
}

void TTransferProgress::Finish() {
    {
        std::lock_guard guard(m_lock);
        // A second call, such as the destructor after an explicit Finish, returns at once.
        if (m_stop) return;
        m_stop = true;
    }
    // Wakes the drawer out of its wait so it exits without sitting out the redraw interval.
    m_wake.notify_all();
    if (m_drawer.joinable()) {
        // The drawer is joined before the final frame is built, so it cannot write between its own
        // last frame and this one.
        m_drawer.join();
        std::string frame;
        {
            std::lock_guard guard(m_lock);
            frame = Frame();
        }
        m_out << frame;
    }
    m_out.flush();
}

// The frame is written without the lock: a terminal that stops reading (Ctrl+S, a slow link)
// then holds up the display only, never the transfers that report to it.
void TTransferProgress::DrawLoop() {
    std::unique_lock guard(m_lock);
    while (!m_stop) {
        const std::string frame = Frame();
        guard.unlock();
        m_out << frame << std::flush;
        guard.lock();
        // Waits up to 200 ms but returns as soon as Finish sets m_stop; the predicate also absorbs
        // spurious wakeups.
        m_wake.wait_for(guard, kRedrawInterval, [this] { return m_stop; });
    }
}

std::string TTransferProgress::Frame() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> lines;
    for (const auto& [slot, file] : m_slots) {
        // At most 8 file bars, taken from the lowest slot numbers (the earliest begun) because
        // std::map iterates in key order. The total bar always follows.
        if (lines.size() == kMaxBarsShown) break;
        lines.push_back(StatusLine(file.path, file.done, file.total,
                                   std::chrono::duration<double>(now - file.started).count()));
    }
    const std::string label =
        "total " + std::to_string(m_doneFiles) + "/" + std::to_string(m_totalFiles) + " files";
    lines.push_back(StatusLine(label, m_doneBytes, m_totalBytes,
                               std::chrono::duration<double>(now - m_started).count()));
    std::string text;
    // ESC[nF moves the cursor to the start of the line n lines up, so each frame overwrites the
    // previous one.
    if (m_linesDrawn > 0) text += "\x1b[" + std::to_string(m_linesDrawn) + "F";  // back to the top
    for (const std::string& line : lines) text += "\x1b[2K" + line + "\n";
    // Lines left over from a longer frame are cleared.
    for (int i = static_cast<int>(lines.size()); i < m_linesDrawn; ++i) text += "\x1b[2K\n";
    // After the leftover lines are cleared, the cursor moves back up by their count so the next
    // frame starts at the top. For example, with 5 lines drawn and now 3, two lines are cleared
    // and the cursor goes up 2.
    const int extra = m_linesDrawn - static_cast<int>(lines.size());
    if (extra > 0) text += "\x1b[" + std::to_string(extra) + "F";
    m_linesDrawn = static_cast<int>(lines.size());
    return text;
}

}  // namespace lm
