/*
 * Scales time limits by one process-wide factor.
 */
#include "util/timing.h"

#include <algorithm>
#include <cmath>

namespace {
double g_scale = 1.0;
}

namespace Timing {

int ms(int realMs) {
    if (g_scale == 1.0) return realMs;
    // At scale 0.01, 30 ms rounds to 0 and is raised to 1.
    return std::max(1, static_cast<int>(std::lround(realMs * g_scale)));
}

void setScale(double factor) {
    g_scale = factor;
}
double scale() {
    return g_scale;
}

}  // namespace Timing
