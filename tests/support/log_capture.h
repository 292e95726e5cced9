// Captures every log line while in scope.
#ifndef BEXO_TESTS_LOG_CAPTURE_H
#define BEXO_TESTS_LOG_CAPTURE_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct LogLine {
    int prio;
    std::string tag;
    std::string text;
    // Allocations counted by the fault hook when the line was logged: the
    // next allocation after a line is that many plus one.
    int64_t allocCalls;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // True when a line with exactly this priority, tag and text was logged.
    bool has(int prio, const std::string& tag, const std::string& text) const;
    // Number of lines whose text is exactly this.
    int count(const std::string& text) const;
    // Index of the first such line at or after `from`, -1 when none.
    int find(const std::string& text, int from = 0) const;
    void clear();
    std::string dump() const;

private:
    static void sink(int prio, const char* tag, const char* text, void* user);
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

#endif
