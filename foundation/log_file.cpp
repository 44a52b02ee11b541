/*
 * Writes log lines asynchronously. Write and WriteObject wrap each text with its stamp and Post it
 * to a queue under m_queueLock, and a thread started by the constructor (Run) drains that queue in
 * batches. For each entry, Handle has ChooseFile pick, open, lock and prune files by the naming
 * mode, then appends the line, records it in the history and calls the line handler. Stop closes
 * the queue and waits for the thread to write what was queued. A process-wide log sits behind a
 * shared mutex: CreateLog sets it once, Log writes to it and CloseLog stops it.
 */
#include "foundation/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <shared_mutex>

#include "foundation/threads.h"

namespace lm {

// One queued entry; flush asks Run to sync the file after the batch that holds it.
struct TLogFile::TLogObject {
    TDateTime stamp;
    std::string text;
    std::string object;
    bool hasObject = false;
    bool flush = true;
};

namespace {

namespace fs = std::filesystem;

constexpr const char* kExtension = ".log";

// Appends '/' when the folder lacks one, so file names can be joined to it directly.
std::string WithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// write may store fewer bytes than given or be interrupted, so the loop resumes with the rest and
// retries on EINTR; any other error returns false.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

// Returns -1 when fstat fails; Handle's checks then see neither an empty file nor one past the
// limit.
std::int64_t FileSize(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? std::int64_t(st.st_size) : -1;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The creation time of a file in nanoseconds: the birth time where the file system records
// it (statx), otherwise the last modification time.
std::int64_t CreationTime(const std::string& path) {
    // Returns 0 when statx fails, which sorts that file first, as the oldest, in Prune. Example: 2
    // s and 5 ns give 2000000005.
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return 0;
    const auto& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string TwoDigits(int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

// "dd-mm-yy hh:nn:ss", the stamp of the start banner.
std::string BannerStamp(const TDateTime& t) {
    // Cuts the text at the first dot, dropping the milliseconds.
    const std::string full = FormatLogStamp(t);
    return full.substr(0, full.find('.'));
}

}  // namespace

TLogFile::TLogFile(const std::string& folder, std::int64_t maxSize, std::int64_t keepCount,
                   TLogNaming mode, const std::string& baseName, const std::string& secondName)
    : m_folder(WithSlash(folder)),
      m_baseName(baseName),
      m_secondName(secondName),
      m_startTime(TDateTime::Now()),
      m_mode(mode),
      m_keepCount(keepCount),
      m_maxSize(maxSize) {
    // The thread starts in the body, after every member is initialized. The wait keeps the
    // constructor from returning before Run has set m_running.
    m_thread = std::thread([this] { Run(); });
    std::unique_lock lock(m_queueLock);
    m_queueSignal.wait(lock, [this] { return m_running; });
}

TLogFile::~TLogFile() {
    Stop();
}

void TLogFile::Write(std::string_view text, bool flush) noexcept {
    Write(text, TDateTime::Now(), flush);
}

void TLogFile::Write(std::string_view text, const TDateTime& stamp, bool flush) noexcept {
    // The catch keeps this noexcept method from letting an allocation failure reach the caller.
    try {
        auto entry = std::make_unique<TLogObject>();
        entry->stamp = stamp;
        entry->text = text;
        entry->flush = flush;
        Post(std::move(entry));
    } catch (...) {
        // Out of memory: the entry is lost.
    }
}

void TLogFile::WriteObject(std::string_view text, std::string object, bool flush) noexcept {
    try {
        auto entry = std::make_unique<TLogObject>();
        entry->stamp = TDateTime::Now();
        entry->text = text;
        entry->object = std::move(object);
        entry->hasObject = true;
        entry->flush = flush;
        Post(std::move(entry));
    } catch (...) {
    }
}

void TLogFile::Post(std::unique_ptr<TLogObject> entry) noexcept {
    try {
        {
            std::lock_guard lock(m_queueLock);
            // Once Stop has run, new entries are refused, so the thread's drain can end and Stop's
            // join can return.
            if (m_stopping) return;
            m_queue.push_back(std::move(entry));
        }
        // Notifies outside the lock, so the woken thread does not block on it at once.
        m_queueSignal.notify_one();
    } catch (...) {
    }
}

void TLogFile::Stop() {
    {
        std::lock_guard lock(m_queueLock);
        m_stopping = true;
    }
    m_queueSignal.notify_all();
    // A join called from the log thread itself, as a line handler might do, would throw, so that
    // case is skipped. A second Stop finds the thread no longer joinable.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void TLogFile::SetCopyToDebugger(bool on) {
    m_copyToDebugger = on;
}

void TLogFile::SetLineHandler(TLineHandler handler) {
    std::lock_guard lock(m_historyLock);
    m_lineHandler = std::move(handler);
}

// Shrinking trims the oldest entries at once; a size of 0 also stops Handle from recording new
// ones.
void TLogFile::SetHistorySize(std::size_t size) {
    std::lock_guard lock(m_historyLock);
    m_historySize = size;
    while (m_history.size() > m_historySize) m_history.pop_front();
}

std::vector<TLogHistoryEntry> TLogFile::History() const {
    std::lock_guard lock(m_historyLock);
    return {m_history.begin(), m_history.end()};
}

void TLogFile::Run() {
    SetCurrentThreadName("LogFile");
    // Lower than normal priority: a nice value applies to this thread alone on Linux.
    ::setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), 5);
    {
        std::lock_guard lock(m_queueLock);
        // Set under the lock the constructor waits on, so its predicate cannot miss the change.
        m_running = true;
    }
    m_queueSignal.notify_all();
    // Everything queued is taken at once and written with one flush at the end: a burst of
    // lines (one per file of a large upload) costs one disk flush instead of one each, so the
    // writer keeps up and the queue stays short.
    std::deque<std::unique_ptr<TLogObject>> taken;
    for (;;) {
        {
            std::unique_lock lock(m_queueLock);
            m_queueSignal.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // The wait returns with an empty queue only when stopping, so every entry queued
            // before Stop is written first.
            if (m_queue.empty()) break;  // stopping and drained
            // The swap takes the whole backlog while the lock is held only briefly, and hands the
            // emptied deque back for the next batch.
            taken.swap(m_queue);
        }
        bool flush = false;
        for (const std::unique_ptr<TLogObject>& entry : taken) {
            Handle(*entry);
            flush = flush || entry->flush;
        }
        taken.clear();
        // One fdatasync covers the batch if any entry asked for it, and none is done while no file
        // is open.
        if (flush && m_fd >= 0) ::fdatasync(m_fd);
    }
    CloseFile();
}

void TLogFile::Handle(TLogObject& entry) {
    bool rotated = false;
    try {
        // openBefore stays false until a first file has been opened, so the first file of the
        // process gets no banner.
        const bool openBefore = m_fd >= 0 || m_fileOpenBefore;
        const std::string before = m_namePart;
        // If no file can be opened or locked, the line is skipped but still reaches the history
        // and the handler below. In size-limited mode, a file that grows past m_maxSize has
        // m_namePart cleared after the write, so the next entry's ChooseFile sees a changed name
        // and moves on.
        if (ChooseFile(entry.stamp)) {
            // Evaluated before the line is written: a size of 0 after a name change marks a
            // freshly created file, which gets a banner; reopening a file that already holds lines
            // gets none.
            rotated = openBefore && before != m_namePart && FileSize(m_fd) == 0;
            std::string line = FormatLogStamp(entry.stamp);
            line += ": ";
            line += entry.text;
            line += "\r\n";
            if (m_copyToDebugger) std::fwrite(line.data(), 1, line.size(), stderr);
            bool ok = WriteAll(m_fd, line);
            if (ok && entry.hasObject) {
                // The object is written between marker lines, and only if the line itself was
                // written.
                ok = WriteAll(m_fd, "[OBJECT START]\r\n") && WriteAll(m_fd, entry.object) &&
                     WriteAll(m_fd, "\r\n[OBJECT END]\r\n");
            }
            // A file left behind by rotation is flushed before it closes; the current one
            // once the queued entries are written (Run).
            if (m_mode == TLogNaming::kSizeLimited && FileSize(m_fd) > m_maxSize) m_namePart.clear();
        }
    } catch (...) {
        // A failed write loses this entry only.
    }
    try {
        TLineHandler handler;
        {
            std::lock_guard lock(m_historyLock);
            if (m_historySize > 0) {
                m_history.push_back({entry.text, entry.stamp});
                while (m_history.size() > m_historySize) m_history.pop_front();
            }
            // The handler is copied under the lock, so a concurrent SetLineHandler cannot swap it
            // out during the call.
            handler = m_lineHandler;
        }
        // Called outside the lock so that a handler may read the history.
        if (handler) handler(entry.text, entry.stamp);
    } catch (...) {
    }
    if (rotated) {
        // The banner follows the entry that opened the new file, stamped like it.
        TLogObject banner;
        banner.stamp = entry.stamp;
        banner.text =
            "*** " + m_baseName + " " + m_secondName + " started @ " + BannerStamp(m_startTime);
        // The banner goes through Handle like any entry, so it also reaches the history and the
        // handler. Its name part matches the file just opened, so it cannot rotate again.
        Handle(banner);
    }
}

std::string TLogFile::NamePart(const TDateTime& t) const {
    switch (m_mode) {
        case TLogNaming::kDaily:
            // Daily names are "base-dd-mm-yyyy", weekly "base-<ISO week>-<year>", monthly
            // "base-<year>-<two-digit month>" (month 3 gives "03"); the single and size-limited
            // modes use the base name alone.
            return m_baseName + "-" + FormatDate(t);
        case TLogNaming::kWeekly:
            return m_baseName + "-" + std::to_string(IsoWeekNumber(t)) + "-" +
                   std::to_string(t.year);
        case TLogNaming::kMonthly:
            return m_baseName + "-" + std::to_string(t.year) + "-" + TwoDigits(t.month);
        case TLogNaming::kSingle:
        case TLogNaming::kSizeLimited:
            break;
    }
    return m_baseName;
}

void TLogFile::CloseFile() {
    if (m_fd >= 0) {
        ::fdatasync(m_fd);
        ::close(m_fd);
        m_fd = -1;
        // Records that a file has been open, so a later opening counts as a rotation in Handle.
        m_fileOpenBefore = true;
    }
}

bool TLogFile::ChooseFile(const TDateTime& stamp) {
    const std::string namePart = NamePart(stamp);
    // For an unchanged name the result is whether a file is open, so a failed open is not retried
    // until the name part changes.
    if (namePart == m_namePart) return m_fd >= 0;
    CloseFile();
    m_namePart = namePart;

    std::error_code ec;
    // Errors are ignored here; a missing folder makes the open below fail.
    fs::create_directories(m_folder, ec);
    std::string path = m_folder + namePart + kExtension;
    if (m_mode == TLogNaming::kSizeLimited && Exists(path)) {
        struct stat st {};
        // Example: base "app", limit 1000 and app.log at 1200 bytes: app_1.log is used if it is
        // absent, otherwise app_2.log, and so on.
        if (::stat(path.c_str(), &st) == 0 && std::int64_t(st.st_size) > m_maxSize) {
            for (int n = 1;; ++n) {
                std::string numbered = m_folder + namePart + "_" + std::to_string(n) + kExtension;
                if (!Exists(numbered)) {
                    path = std::move(numbered);
                    break;
                }
            }
        }
    }
    // O_APPEND puts every write at the end of the file, even after another process has written to
    // it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Deny other writers for as long as the file is ours.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    // Pruning runs on each newly opened file; the single mode never deletes files.
    if (m_mode != TLogNaming::kSingle && m_keepCount > 0) Prune();
    return true;
}

void TLogFile::Prune() const {
    struct TFileItem {
        std::int64_t created;
        std::string name;
    };
    std::vector<TFileItem> files;
    std::error_code ec;
    for (fs::directory_iterator it(m_folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Every regular .log file in the folder counts, whatever its base name.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, kExtension) != 0) continue;
        if (!it->is_regular_file(ec)) continue;
        files.push_back({CreationTime(it->path().string()), name});
    }
    if (std::int64_t(files.size()) <= m_keepCount) return;
    // Oldest first, and equal times order by name. Example: keepCount 3 with 5 files deletes the 2
    // oldest.
    std::sort(files.begin(), files.end(), [](const TFileItem& a, const TFileItem& b) {
        return a.created != b.created ? a.created < b.created : a.name < b.name;
    });
    const size_t excess = files.size() - size_t(m_keepCount);
    for (size_t i = 0; i < excess; ++i) ::unlink((m_folder + files[i].name).c_str());
}

// The process log.

namespace {

std::shared_mutex gProcessLogLock;
std::unique_ptr<TLogFile> gProcessLog;  // guarded by gProcessLogLock

}  // namespace

bool CreateLog(const std::string& folder, const std::string& baseName,
               const std::string& secondName, bool copyToDebugger, std::int64_t maxSize,
               std::int64_t keepCount, TLogNaming mode) {
    std::lock_guard lock(gProcessLogLock);
    // Only the first call creates the log; later calls return false and leave it unchanged.
    if (gProcessLog) return false;
    gProcessLog =
        std::make_unique<TLogFile>(folder, maxSize, keepCount, mode, baseName, secondName);
    gProcessLog->SetCopyToDebugger(copyToDebugger);
    return true;
}

void Log(std::string_view text) {
    // The shared lock lets many threads log at once, while CreateLog and CloseLog need it
    // exclusively.
    std::shared_lock lock(gProcessLogLock);
    if (gProcessLog) gProcessLog->Write(text, true);
}

bool LogResult(std::string_view text, bool ok, std::string_view errorText) {
    std::string line(text);
    // Example: ("Load", false, "timeout") logs "Load: Failed (timeout)". ok is returned so the
    // call can stand inside a condition.
    if (ok) {
        line += ": Success.";
    } else if (errorText.empty()) {
        line += ": Failed";
    } else {
        line += ": Failed (";
        line += errorText;
        line += ")";
    }
    Log(line);
    return ok;
}

void CloseLog() {
    std::unique_ptr<TLogFile> log;
    {
        std::lock_guard lock(gProcessLogLock);
        // Taken out under the lock and stopped outside it, so threads calling Log are not held up
        // while the queue drains; later Log calls find no log.
        log = std::move(gProcessLog);
    }
    if (log) log->Stop();
}

TLogFile* ProcessLog() {
    std::shared_lock lock(gProcessLogLock);
    return gProcessLog.get();
}

void ReportErrorEvent(std::string_view source, std::string_view message) {
    // Opens and closes the system log on each call, with source as the identifier; the "%s" format
    // keeps any percent sign in the message from being read as a format.
    const std::string ident(source);
    const std::string text(message);
    ::openlog(ident.c_str(), LOG_PID, LOG_USER);
    ::syslog(LOG_ERR, "%s", text.c_str());
    ::closelog();
}

}  // namespace lm
