#pragma once
// Rules that keep names chosen by another device harmless and unique in the save folder.

#include <QSet>
#include <QString>
#include <optional>

namespace Names {

// The component unchanged when it is safe as one path component, nullopt otherwise.
std::optional<QString> _safeComponent(const QString& component);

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

// The device name as 1 to 60 printable ASCII characters, for the service instance name.
QString asciiName(const QString& name);

}  // namespace Names
