// Random cron field texts, for the differential test and the differential fuzz target.
#pragma once

#include <cstdint>
#include <string>

namespace vexmora {

// One to `max_items` comma-separated items between `low` and `high`: values, ranges, steps
// from `*`, ranges with steps and values with steps. `pick(a, b)` returns an integer in
// [a, b]; steps may overshoot the field's span.
template <class Pick>
std::string random_cron_items(Pick&& pick, int64_t low, int64_t high, int64_t max_items) {
  std::string text;
  for (int64_t n = pick(1, max_items); n > 0; --n) {
    if (!text.empty()) text += ',';
    const int64_t a = pick(low, high);
    const int64_t b = pick(a, high);
    const int64_t step = pick(1, high - low + 2);
    switch (pick(0, 4)) {
      case 0:
        text += std::to_string(a);
        break;
      case 1:
        text += std::to_string(a) + '-' + std::to_string(b);
        break;
      case 2:
        text += "*/" + std::to_string(step);
        break;
      case 3:
        text += std::to_string(a) + '-' + std::to_string(b) + '/' + std::to_string(step);
        break;
      default:
        text += std::to_string(a) + '/' + std::to_string(step);
        break;
    }
  }
  return text;
}

}  // namespace vexmora
