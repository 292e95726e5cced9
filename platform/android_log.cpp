/*
 * Formats log lines and hands each to one process-wide sink. Both C entry points build the whole
 * text first and then call the current sink under a mutex, so sink calls from several threads
 * never overlap. The default sink writes to stderr what the filter built from ANDROID_LOG_TAGS
 * admits. A sink must neither log nor call logSetSink, since that mutex is not recursive.
 */
#include "platform/android_log.h"

#include <cctype>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/log_filter.h"

namespace {

// Lowest priority an entry letter lets through; 0 for a letter that is none.
int letterPriority(char c) {
    // The cast matters: tolower is undefined for a negative char other than EOF.
    switch (std::tolower(static_cast<unsigned char>(c))) {
        case 'v': return ANDROID_LOG_VERBOSE;
        case 'd': return ANDROID_LOG_DEBUG;
        case 'i': return ANDROID_LOG_INFO;
        case 'w': return ANDROID_LOG_WARN;
        case 'e': return ANDROID_LOG_ERROR;
        case 'f': return ANDROID_LOG_FATAL;
        case 's': return ANDROID_LOG_SILENT;
        default: return 0;
    }
}

char priorityLetter(int prio) {
    static const char kLetters[] = "??VDIWEF";
    return prio >= 0 && prio < ANDROID_LOG_SILENT ? kLetters[prio] : '?';
}

void defaultSink(int prio, const char* tag, const char* text, void*) {
    // Read once, at the first line the default sink sees; thread-safe as a
    // local static, and the sink runs under gSinkMutex anyway.
    static const bexo::LogFilter filter(std::getenv("ANDROID_LOG_TAGS"));
    if (!filter.passes(prio, tag)) return;
    // Most lines carry their own newline; print each on one line.
    size_t n = std::strlen(text);
    if (n > 0 && text[n - 1] == '\n') --n;
    std::fprintf(stderr, "%c/%s: %.*s\n", priorityLetter(prio), tag ? tag : "", static_cast<int>(n), text);
}

std::mutex gSinkMutex;  // guards gSink and gSinkUser
bexo::LogSink gSink = defaultSink;
void* gSinkUser = nullptr;

std::string formatLine(const char* fmt, va_list ap) {
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    // A null fmt gives an empty text and returns below, so the second pass never sees it.
    int n = std::vsnprintf(small, sizeof small, fmt ? fmt : "", copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first pass consumed only the copy, so ap is still unread. A 600-character text gets 601
    // bytes, for the terminator, then shrinks to 600.
    std::vsnprintf(&big[0], big.size(), fmt, ap);
    big.resize(static_cast<size_t>(n));
    return big;
}

void emit(int prio, const char* tag, const std::string& text) {
    std::lock_guard<std::mutex> lock(gSinkMutex);
    gSink(prio, tag, text.c_str(), gSinkUser);
}

}  // namespace

namespace bexo {

LogFilter::LogFilter(const char* tags) : defaultMin_(ANDROID_LOG_ERROR) {
    if (!tags) return;
    const char* p = tags;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
        if (p == start) break;
        const std::string entry(start, p);
        const size_t colon = entry.find(':');
        // Without a colon, npos makes this the whole entry, and the tag is let through from
        // verbose up.
        std::string tag = entry.substr(0, colon);
        int min = ANDROID_LOG_VERBOSE;
        if (colon != std::string::npos) {
            if (entry.size() != colon + 2) continue;  // one letter after the colon, nothing more
            min = letterPriority(entry[colon + 1]);
        }
        if (tag.empty() || min == 0) continue;
        if (tag == "*") {
            defaultMin_ = min;
        } else {
            // An entry cam:w appends newline, cam, tab and the byte 5. Stored priorities run from
            // 2 to 8, so none can be mistaken for the tab (9) or newline (10) separators.
            entries_ += '\n';
            entries_ += tag;
            entries_ += '\t';
            entries_ += static_cast<char>(min);
        }
    }
}

bool LogFilter::passes(int prio, const char* tag) const {
    int min = defaultMin_;
    if (!entries_.empty() && tag && *tag) {
        // Tags never hold blanks, so "\n" tag "\t" is one whole entry; the
        // last one for the tag wins.
        const std::string key = '\n' + std::string(tag) + '\t';
        const size_t at = entries_.rfind(key);
        if (at != std::string::npos) min = entries_[at + key.size()];
    }
    return prio >= min;
}

// emit holds the same mutex throughout a sink call, so once this returns the previous sink is no
// longer running and its user data can be released.
void logSetSink(LogSink sink, void* user) {
    std::lock_guard<std::mutex> lock(gSinkMutex);
    gSink = sink ? sink : defaultSink;
    gSinkUser = sink ? user : nullptr;
}

}  // namespace bexo

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = formatLine(fmt, ap);
    va_end(ap);
    emit(prio, tag, text);
    // The length counts the formatted text even when the sink dropped the line.
    return static_cast<int>(text.size());
}

extern "C" void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = formatLine(fmt, ap);
    va_end(ap);
    if (cond) text = std::string(cond) + ": " + text;
    emit(ANDROID_LOG_FATAL, tag, text);
    // Written directly as well, so the message reaches stderr even if the sink filters or
    // redirects it.
    std::fprintf(stderr, "%s: %s\n", tag ? tag : "", text.c_str());
    std::abort();
}
