#pragma once
// Identifiers of jobs, requests and incoming connections: the decimal digits of the current time
// in microseconds since the epoch, strictly increasing within the process, so that no two are
// ever the same, whichever part of the program made them.

#include <QString>

QString newTimeId();
