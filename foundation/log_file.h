// The process log: any thread hands over a line and returns at once; a low-priority writer
// thread stamps, formats and appends it in UTF-8 to a rolling file, and prunes old files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/date_time.h"

namespace lm {

// How log files are named (base "Server"):
//   0 Server.log; 1 Server-07-03-2011.log (daily); 2 Server-9-2011.log (ISO week);
//   3 Server-2011-03.log (monthly); 4 Server.log, Server_1.log, ... (size-limited).
enum class TLogNaming : int {
    kSingle = 0,
    kDaily = 1,
    kWeekly = 2,
    kMonthly = 3,
    kSizeLimited = 4
};

struct TLogHistoryEntry {
    std::string text;
    TDateTime stamp;
};

// One log: a writer thread that owns the current file. Any thread may call Write; the
// entries are written in the order in which they were queued.
class TLogFile final {
public:
    // Called on the writer thread after each entry has been written (or lost).
    using TLineHandler = std::function<void(const std::string& text, const TDateTime& stamp)>;

    // Starts the writer thread (named "LogFile", lower priority) and returns once it runs.
    // `folder` gets a trailing '/' when missing. Nothing touches the disk until the first entry.
    TLogFile(const std::string& folder, std::int64_t maxSize, std::int64_t keepCount,
             TLogNaming mode, const std::string& baseName, const std::string& secondName);
    // Stops the writer after the queued entries.
    ~TLogFile();
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    // Queues text stamped with the current time. Never blocks on disk I/O and never throws;
    // ignored once Stop was called.
    void Write(std::string_view text, bool flush = true) noexcept;
    // The same with a given time stamp (the stamp chooses the file and starts the line).
    void Write(std::string_view text, const TDateTime& stamp, bool flush = true) noexcept;
    // Queues text followed by the bytes of `object` between "[OBJECT START]" and "[OBJECT END]".
    void WriteObject(std::string_view text, std::string object, bool flush = true) noexcept;

    // Writes every queued entry, ends the thread and closes the file. Idempotent. Not to be
    // called from the line handler (the writer thread cannot wait for itself).
    void Stop();

    // Each formatted line also goes to standard error (the debug-output channel).
    void SetCopyToDebugger(bool on);
    void SetLineHandler(TLineHandler handler);
    // Keeps the texts of the last `size` entries (0 = off, the default).
    void SetHistorySize(std::size_t size);
    std::vector<TLogHistoryEntry> History() const;

    const std::string& Folder() const { return m_folder; }
    TLogNaming Mode() const { return m_mode; }

private:
    struct TLogObject;

    void Post(std::unique_ptr<TLogObject> entry) noexcept;
    void Run();
    void Handle(TLogObject& entry);
    bool ChooseFile(const TDateTime& stamp);
    std::string NamePart(const TDateTime& stamp) const;
    void Prune() const;
    void CloseFile();

    const std::string m_folder;
    const std::string m_baseName;
    const std::string m_secondName;
    const TDateTime m_startTime;
    const TLogNaming m_mode;
    const std::int64_t m_keepCount;
    const std::int64_t m_maxSize;

    // Writer-thread state.
    std::string m_namePart;
    int m_fd = -1;
    bool m_fileOpenBefore = false;

    std::mutex m_queueLock;
    std::condition_variable m_queueSignal;
    std::deque<std::unique_ptr<TLogObject>> m_queue;  // guarded by m_queueLock
    bool m_stopping = false;                          // guarded by m_queueLock
    bool m_running = false;                           // guarded by m_queueLock

    mutable std::mutex m_historyLock;
    TLineHandler m_lineHandler;              // guarded by m_historyLock
    std::size_t m_historySize = 0;           // guarded by m_historyLock
    std::deque<TLogHistoryEntry> m_history;  // guarded by m_historyLock

    std::atomic<bool> m_copyToDebugger{false};
    std::thread m_thread;
};

// Creates the process log unless one exists (then returns false). `folder` gets a trailing
// '/' when missing. The server passes: <log folder>, the application title, the version
// text, copyToDebugger true, maxSize 0, keepCount 31, mode Daily.
bool CreateLog(const std::string& folder, const std::string& baseName,
               const std::string& secondName, bool copyToDebugger, std::int64_t maxSize,
               std::int64_t keepCount, TLogNaming mode);

// Queues a line (flushed to disk after writing). Does nothing when there is no process log.
void Log(std::string_view text);

// Queues text + ": Success." when ok, else text + ": Failed (" + errorText + ")", or
// text + ": Failed" when errorText is empty. Returns ok.
bool LogResult(std::string_view text, bool ok, std::string_view errorText = {});

// Writes every queued line, stops the writer thread and frees the process log.
// Lines logged afterwards are ignored.
void CloseLog();

// The process log, or nullptr. Valid until CloseLog.
TLogFile* ProcessLog();

// Writes an error entry to the system logger (syslog, LOG_ERR) under the ident `source`.
// Used when the log file cannot serve, for example for a second server instance.
void ReportErrorEvent(std::string_view source, std::string_view message);

}  // namespace lm
