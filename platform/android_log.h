// Stand-in for the Android log: every line goes to one process-wide sink.
#ifndef BEXO_PLATFORM_ANDROID_LOG_H
#define BEXO_PLATFORM_ANDROID_LOG_H

enum {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT,
    ANDROID_LOG_VERBOSE,
    ANDROID_LOG_DEBUG,
    ANDROID_LOG_INFO,
    ANDROID_LOG_WARN,
    ANDROID_LOG_ERROR,
    ANDROID_LOG_FATAL,
    ANDROID_LOG_SILENT
};

extern "C" {
int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
}

namespace bexo {

// A sink receives each formatted line. The default one prints to stderr the
// lines that ANDROID_LOG_TAGS lets through (log_filter.h; without it, error
// priority and above); an installed sink receives every line. Passing null
// restores the default.
typedef void (*LogSink)(int prio, const char* tag, const char* text, void* user);
void logSetSink(LogSink sink, void* user);

}  // namespace bexo

#endif
