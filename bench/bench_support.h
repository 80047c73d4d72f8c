// What every benchmark program shares, on every system: the statistics it
// prints and how it says that a run failed.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// The middle value, or the mean of the two middle ones.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Says why the run failed on standard error, as "<program>: <what>" followed
// by `details` (what the application printed), and gives the exit status.
inline int fail(const char* program, const std::string& what, const std::string& details = {}) {
    std::fprintf(stderr, "%s: %s\n", program, what.c_str());
    if (!details.empty()) std::fprintf(stderr, "%s\n", details.c_str());
    return 1;
}

}  // namespace bench
