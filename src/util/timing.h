#pragma once

// Every time limit and delay of the app is written in real milliseconds and passed through
// Timing::ms(). Tests shrink all of them at once with Timing::setScale() instead of waiting.
namespace Timing {

// The delay to use for a limit of `realMs` milliseconds.
int ms(int realMs);

// Multiplies every limit by `factor` (1.0 in the app). Tests set e.g. 0.01.
void setScale(double factor);
double scale();

}  // namespace Timing
