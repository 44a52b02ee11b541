// Captures the lines written to the process log while it lives (the log writes to a
// temporary folder that is removed afterwards).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log_file.h"
#include "test_wait.h"

namespace lm::test {

class TLogCapture {
public:
    TLogCapture() {
        char pattern[] = "/tmp/lm_msg_log_XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            m_dir = pattern;
        }
        CreateLog(m_dir, "Test", "v0", false, 0, 1, TLogNaming::kSingle);
        if (TLogFile* log = ProcessLog()) {
            log->SetLineHandler([this](const std::string& text, const TDateTime&) {
                std::lock_guard guard(m_lock);
                m_lines.push_back(text);
            });
        }
    }
    ~TLogCapture() {
        CloseLog();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    TLogCapture(const TLogCapture&) = delete;
    TLogCapture& operator=(const TLogCapture&) = delete;

    // Waits until a line containing `part` was written.
    bool WaitFor(const std::string& part) {
        return WaitUntil([&] {
            std::lock_guard guard(m_lock);
            for (const auto& line : m_lines) {
                if (line.find(part) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }

    // The lines written so far that contain `part`.
    std::size_t Count(const std::string& part) {
        std::lock_guard guard(m_lock);
        std::size_t count = 0;
        for (const auto& line : m_lines) count += line.find(part) != std::string::npos ? 1 : 0;
        return count;
    }

private:
    std::string m_dir;
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

}  // namespace lm::test
