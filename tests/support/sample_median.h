// The middle value of a sample (the upper one of an even count), 0 for none.
#ifndef BEXO_TESTS_SAMPLE_MEDIAN_H
#define BEXO_TESTS_SAMPLE_MEDIAN_H

#include <algorithm>
#include <vector>

inline double sampleMedian(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

#endif
