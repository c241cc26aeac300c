/*
 * Converts the C library's error message from the local encoding.
 */
#include "util/errnotext.h"

#include <cstring>

QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}
