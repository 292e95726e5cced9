/*
 * Registers a static callback as the log sink for as long as a LogCapture lives and keeps a copy
 * of each line it receives. The user pointer leads the callback back to its object. One mutex
 * guards the list, so lines can arrive from other threads while a test queries them.
 */
#include "support/log_capture.h"

#include "platform/android_log.h"
#include "platform/test_hooks.h"

LogCapture::LogCapture() { bexo::logSetSink(&LogCapture::sink, this); }
LogCapture::~LogCapture() { bexo::logSetSink(nullptr, nullptr); }

void LogCapture::sink(int prio, const char* tag, const char* text, void* user) {
    LogCapture* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // std::string must not be built from a null pointer, so a null tag or text is stored as an
    // empty string.
    self->lines_.push_back(
        {prio, tag ? tag : "", text ? text : "", bexo::hookCalls(bexo::hookAlloc)});
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made while the lock is held, so the caller can walk it while logging goes on.
    return lines_;
}

bool LogCapture::has(int prio, const std::string& tag, const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const LogLine& l : lines_)
        if (l.prio == prio && l.tag == tag && l.text == text) return true;
    return false;
}

int LogCapture::count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const LogLine& l : lines_) n += l.text == text;
    return n;
}

int LogCapture::find(const std::string& text, int from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A negative start counts as 0, and a start past the last line skips the loop and gives -1.
    for (int i = from < 0 ? 0 : from; i < static_cast<int>(lines_.size()); ++i)
        if (lines_[i].text == text) return i;
    return -1;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

std::string LogCapture::dump() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string s;
    for (const LogLine& l : lines_)
        s += std::to_string(l.prio) + " " + l.tag + " [" + l.text + "]\n";
    return s;
}
