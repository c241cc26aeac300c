#pragma once
// Rules that keep names chosen by another device harmless and unique in the save folder.

#include <QSet>
#include <QString>
#include <optional>

namespace Names {

// The component unchanged when it is safe as one path component, nullopt otherwise.
std::optional<QString> _safeComponent(const QString& component);

// `text` with every unpaired surrogate (a JSON escape such as "\ud800" can carry one) replaced by
// U+FFFD. A file system stores such a name as U+FFFD, so two names that differ only there are one
// name on disk, and the name read back from the folder is this one.
QString wellFormed(const QString& text);

// Turns a received header "name" into a non-empty safe name that never begins with a dot.
QString cleanHeaderName(const QString& name);

// `path` when nothing exists there, else the first free "stem n.ext" beside it (n = 2, 3, ...).
// Anything at a candidate counts as taken, a symbolic link too (dangling or not); a missing
// entry or a non-folder on the way (ENOENT, ENOTDIR) is free. When the file system cannot tell
// (any other error), returns nullopt and sets *error to
// "Exists failed, path = '<candidate>' (<system message>)".
std::optional<QString> _uniquePath(const QString& path, QString* error = nullptr);

// The numbered form "stem n.ext" of `name` for n >= 2.
QString numberedName(const QString& name, int n);

// `name`, or its first numbered form not in `used` (a batch's item names on the sending side).
QString batchItemName(const QString& name, const QSet<QString>& used);

// The longest device name kept, in UTF-16 code units: what another device calls itself is cut
// there where it arrives (and a name the user gives this device too).
inline constexpr qsizetype kMaxDeviceName = 256;
// `name` cut to kMaxDeviceName, never inside a character.
QString limitName(const QString& name);

// The device name as 1 to 60 printable ASCII characters, for the service instance name.
QString asciiName(const QString& name);

// How the file system of a save folder takes names: what it refuses, whether it takes "a.txt"
// and "A.txt" for one name, and how it counts a name's length.
struct NameRules {
    // One name whatever its letter case (FAT, exFAT, most shares): names are compared case-folded
    // and in one Unicode normalization (NFC).
    bool foldsCase = false;
    // The rules of Windows' file systems (FAT, exFAT, NTFS): " * : < > ? \ | and control
    // characters are refused, a name does not end in a dot or a space, and the device names
    // CON, PRN, AUX, NUL, COM1-COM9 and LPT1-LPT9 (with or without an extension) are not names.
    bool windows = false;
    // A name's length in characters (UTF-16 code units, as FAT, exFAT and NTFS count them);
    // in bytes of UTF-8 otherwise.
    bool characters = false;
    qint64 longest = 255;
    // Characters that the file system was found to refuse besides those above.
    QSet<char32_t> refused;
    bool operator==(const NameRules&) const = default;
};

// `name` as the file system takes it: each refused character becomes "_", a trailing space
// "_", a trailing dot or a device name gets "_" after it ("CON.txt" -> "CON_.txt", "notes." ->
// "notes._"). A name it takes comes back unchanged.
QString fitName(const QString& name, const NameRules& rules);
// The form in which two names are one for the file system: case-folded and in NFC where it
// folds case, the name itself otherwise.
QString comparable(const QString& name, bool foldsCase);
// Whether `name` is one of Windows' device names, with or without an extension.
bool isDeviceName(const QString& name);
// The length of `name` as the file system counts it.
qint64 lengthOf(const QString& name, const NameRules& rules);

}  // namespace Names
