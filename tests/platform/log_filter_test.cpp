// The default sink's filter, written as the platform's ANDROID_LOG_TAGS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/android_log.h"
#include "platform/log_filter.h"

namespace {

// Android's priorities rise from verbose to fatal, so a filter level lets through its own priority
// and those above it.
constexpr int V = ANDROID_LOG_VERBOSE, D = ANDROID_LOG_DEBUG, I = ANDROID_LOG_INFO, W = ANDROID_LOG_WARN,
              E = ANDROID_LOG_ERROR, F = ANDROID_LOG_FATAL;

// A null tag stands for a message logged without one; shown is the answer expected from passes().
struct Probe {
    int prio;
    const char* tag;
    bool shown;
};

// The flag unset is separate because a std::string cannot express a null pointer, and an absent
// variable must be tried as well as an empty one.
struct FilterCase {
    const char* name;
    std::string tags;
    bool unset;  // no variable at all
    std::vector<Probe> probes;
};

// Puts the star entry after 100000 others, over a million characters in, so a filter that stopped
// reading early would miss both it and tag99999.
std::string manyEntries() {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "tag" + std::to_string(i) + ":v ";
    return s + "*:d";
}

TEST(LogFilter, TagsValuesAgainstPriorityAndTag) {
    // What holds when no entry is usable: warnings are dropped and errors pass, for named tags and
    // for a null one.
    const std::vector<Probe> defaults = {{D, "Panorama", false}, {I, "BEXO", false}, {W, "BEXO", false},
                                         {E, "BEXO", true},      {F, "Panorama", true}, {E, nullptr, true},
                                         {V, nullptr, false}};
    // The cases fix how entries combine. A tag's own entry beats the star even when the star comes
    // later: BEXO:s *:v hides a fatal BEXO message. Between entries for the same name the last
    // wins, so *:v *:e hides debug. A malformed entry is dropped alone: in junk:z Panorama:d *:vv
    // the middle one still counts, and other tags stay at the default.
    const FilterCase cases[] = {
        {"unset", "", true, defaults},
        {"empty", "", false, defaults},
        {"blanks", "  \t ", false, defaults},
        {"everything", "*:v", false, {{V, "Panorama", true}, {D, "BEXO", true}, {V, nullptr, true}}},
        {"oneTagDebugRestError",
         "Panorama:d *:e",
         false,
         {{D, "Panorama", true}, {V, "Panorama", false}, {D, "BEXO", false}, {I, "BEXO", false},
          {E, "BEXO", true}}},
        {"silent", "*:s", false, {{F, "BEXO", false}, {E, "Panorama", false}}},
        {"silentTag", "BEXO:s *:v", false, {{F, "BEXO", false}, {V, "Panorama", true}}},
        {"tagWithoutStarKeepsDefault",
         "BEXO:i",
         false,
         {{I, "BEXO", true}, {D, "BEXO", false}, {D, "Panorama", false}, {E, "Panorama", true}}},
        {"fatalOnly", "*:f", false, {{E, "BEXO", false}, {F, "BEXO", true}}},
        {"warn", "*:w", false, {{W, "BEXO", true}, {I, "BEXO", false}}},
        {"bareTagIsVerbose", "Panorama", false, {{V, "Panorama", true}, {D, "BEXO", false}}},
        {"bareStarIsVerbose", "*", false, {{V, "BEXO", true}}},
        {"upperCaseLetter", "*:D", false, {{D, "BEXO", true}, {V, "BEXO", false}}},
        {"tagsAreCaseSensitive", "panorama:d", false, {{D, "Panorama", false}, {D, "panorama", true}}},
        {"laterEntryWins", "*:v *:e Panorama:v Panorama:s", false, {{D, "BEXO", false}, {F, "Panorama", false}}},
        {"tabsAndRuns",
         "  Panorama:d\t\t*:w \n",
         false,
         {{D, "Panorama", true}, {W, "BEXO", true}, {I, "BEXO", false}}},
        {"unknownLetters", "Panorama:x *:q *:1", false, defaults},
        {"malformed", "Panorama:dd Panorama: :d : a:b:c *:v:x *:", false, defaults},
        {"badEntriesSkippedGoodKept",
         "junk:z Panorama:d *:vv",
         false,
         {{D, "Panorama", true}, {D, "BEXO", false}, {E, "BEXO", true}}},
        {"bytesOutsideAscii", "\xff\xfe:d \x01:v *:\xe9", false, defaults},
        {"veryLongGarbage", std::string(1 << 20, ':'), false, defaults},
        {"veryLongTag", std::string(1 << 20, 'x') + ":v Panorama:d", false, {{D, "Panorama", true}, {D, "BEXO", false}}},
        {"manyEntries", manyEntries(), false, {{D, "Panorama", true}, {V, "tag99999", true}, {V, "BEXO", false}}},
    };
    for (const FilterCase& c : cases) {
        const bexo::LogFilter filter(c.unset ? nullptr : c.tags.c_str());
        // The failure text replaces a null tag because streaming a null character pointer is
        // undefined; passes() itself does get the null.
        for (const Probe& p : c.probes)
            EXPECT_EQ(filter.passes(p.prio, p.tag), p.shown)
                << c.name << ": priority " << p.prio << ", tag " << (p.tag ? p.tag : "(null)");
    }
}

}  // namespace
