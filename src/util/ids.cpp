/*
 * Derives ids from the clock and the last one given.
 */
#include "util/ids.h"

#include <algorithm>
#include <chrono>

QString newTimeId() {
    static qint64 last = 0;
    const qint64 now = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // With last at 1000 and a clock set back to 990, the result is 1001.
    last = std::max(now, last + 1);
    return QString::number(last);
}
