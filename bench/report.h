// What the benchmark programs' tables share: the machine's load, medians and spreads.
#ifndef VESKAR_BENCH_REPORT_H_
#define VESKAR_BENCH_REPORT_H_

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench_report {

// LoadAverage is the 1-, 5- and 15-minute load average, as text.
inline std::string LoadAverage() {
  double load[3] = {};
  if (getloadavg(load, 3) != 3) {
    return "unknown";
  }
  char text[64];
  (void)std::snprintf(text, sizeof text, "%.1f %.1f %.1f", load[0], load[1], load[2]);
  return text;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Spread is "median [lowest-highest]" of `v`, with two decimals.
inline std::string Spread(std::vector<double> v) {
  if (v.empty()) {
    return "-";
  }
  std::sort(v.begin(), v.end());
  char text[96];
  (void)std::snprintf(text, sizeof text, "%.2f [%.2f-%.2f]", v[v.size() / 2], v.front(), v.back());
  return text;
}

}  // namespace bench_report

#endif  // VESKAR_BENCH_REPORT_H_
