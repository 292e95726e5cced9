#include "platform/android_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

void defaultSink(int prio, const char* tag, const char* text, void*) {
    if (prio >= ANDROID_LOG_ERROR) std::fprintf(stderr, "%s: %s\n", tag ? tag : "", text);
}

std::mutex gSinkMutex;  // guards gSink and gSinkUser
bexo::LogSink gSink = defaultSink;
void* gSinkUser = nullptr;

std::string formatLine(const char* fmt, va_list ap) {
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt ? fmt : "", copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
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
    return static_cast<int>(text.size());
}

extern "C" void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = formatLine(fmt, ap);
    va_end(ap);
    if (cond) text = std::string(cond) + ": " + text;
    emit(ANDROID_LOG_FATAL, tag, text);
    std::fprintf(stderr, "%s: %s\n", tag ? tag : "", text.c_str());
    std::abort();
}
