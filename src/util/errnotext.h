#pragma once

#include <QString>

// The system's description of an errno value, e.g. "No space left on device".
QString errnoText(int error);
