// Which lines the default log sink prints, set the way the platform's own
// log is on a host build: ANDROID_LOG_TAGS, a list of "tag:priority" entries
// separated by spaces, priority one of v d i w e f s (s: nothing), "*" for
// every tag not named. A bare tag stands for "tag:v".
#ifndef BEXO_PLATFORM_LOG_FILTER_H
#define BEXO_PLATFORM_LOG_FILTER_H

#include <string>

namespace bexo {

class LogFilter {
public:
    // Entries that do not parse are skipped; a later entry for a tag
    // replaces an earlier one. Null or empty: error and above for every tag.
    explicit LogFilter(const char* tags);
    bool passes(int prio, const char* tag) const;

private:
    int defaultMin_;
    // "\n" tag "\t" and the lowest priority as one byte, per entry in order:
    // plain string operations, so no container code of the standard library
    // is instantiated here and exported from the shared library.
    std::string entries_;
};

}  // namespace bexo

#endif
