// The process log: any thread hands over a line and returns at once; a low-priority writer
// thread stamps, formats and appends it in UTF-8 to a rolling file, and prunes old files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/date_time.h"

namespace lm {

// How log files are named (base "Server"):
//   0 Server.log; 1 Server-07-03-2011.log (daily); 2 Server-9-2011.log (ISO week);
//   3 Server-2011-03.log (monthly); 4 Server.log, Server_1.log, ... (size-limited).
enum class TLogNaming : int { Single = 0, Daily = 1, Weekly = 2, Monthly = 3, SizeLimited = 4 };

struct TLogHistoryEntry {
    std::string text;
    TDateTime stamp;
};

class TLogFile;

// Creates the process log unless one exists (then returns false). `folder` gets a trailing
// '/' when missing. The server passes: <log folder>, the application title, the version
// text, copyToDebugger true, maxSize 0, keepCount 31, mode Daily.
bool CreateLog(const std::string& folder, const std::string& baseName, const std::string& secondName,
               bool copyToDebugger, std::int64_t maxSize, std::int64_t keepCount, TLogNaming mode);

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
