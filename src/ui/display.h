#pragma once
// Small display functions of the window: texts, colours and icon kinds computed from the model's
// values. Pure functions, so they are tested without a window.

#include <QColor>
#include <QDateTime>
#include <QString>

#include "core/discovery.h"
#include "core/model.h"
#include "core/texts.h"

namespace panel {

// Layout constants of the main page.
constexpr double kWideThreshold = 600;  // shorter window side that makes a window wide
constexpr double kMaxContentWidth = 760;

// Colours that carry meaning.
inline const QColor kSeed = QColor(0xFF2F6FED);
inline const QColor kOnlineDot = QColor(0xFF34C759);
inline const QColor kOfflineDot = QColor(0xFFA0A0A8);
inline const QColor kDoneGreen = QColor(0xFF2E9E4F);
inline const QColor kFolderBlue = QColor(0xFF5AC8FA);

// A wide window: the shorter side of a window of this size is at least 600.
bool isWideWindow(double width, double height);
// The hint under the received-files header about where the files are: "Saved in ~/…".
QString filesHint(const QString& saveDir);
// The whole hint of the received-files header for an inbox of `count` items.
QString inboxHint(int count, const QString& saveDir);
// The second line of the top bar: "Starting…" until this device is announced on the network,
// or until start-up has `settled` without announcing it (a problem says why).
QString deviceLine(const QString& deviceName, const QString& serviceName, bool settled = false);

// Subtitle of an online device row.
QString peerHint(const Peer& peer);
// Subtitle of a nearby row; empty for a peer without a key.
QString nearbySubtitle(const Peer& peer);
// What the lock beside a device with a key means; empty without a key.
QString lockTip(const Peer& peer);
// `name` cut to at most `maxChars` characters in its middle ("a_very_lo…name.pdf"), keeping its
// extension and its start; as it is when it fits.
QString middleElided(const QString& name, int maxChars);
// The name a device is shown under: its name, followed where another of `all` shows the same
// name by its short key (or its address, without a key), so that the two can be told apart:
// "ubuntu (3fa9c21b)".
QString peerTitle(const Peer& peer, const QList<Peer>& all);

// Status line of a job that is not running.
QString _jobStatus(const TransferJob& job);
// A send that the other device's user declined or did not answer: shown as their answer, in the
// quiet colour, not as a failure.
bool jobDeclined(const TransferJob& job);
// A missed request's row: "Missed: Anna wanted to send report.pdf", and under it why and when:
// "No answer in time · 5 min ago" or "Anna withdrew the request · just now".
QString missedTitle(const MissedRequest& missed);
QString missedDetail(const MissedRequest& missed, const QDateTime& now);
// Colour of a job's icon and status; `error` is the theme's error colour.
QColor _jobColor(JobState state, const QColor& error);
// progress x 100 rounded to a whole number (halves away from zero) and "%".
QString percentText(double progress);

// Icon kinds of received files; the names are those of the window's icon set.
// "image", "videocam", "pdf", "archive", "file".
QString _materialIcon(const QString& name);
// The last component of a path.
QString itemName(const QString& path);
// The age part of a received item's subtitle, for `now`.
QString ageText(const QDateTime& modified, const QDateTime& now);
// Second line of a received-item row: size or "Folder", sender, age; joined by " · ".
QString _inboxSubtitle(const InboxItem& item, const QDateTime& now);

// The hint under the port: how to open `port` in a firewall (the usual port's service, or the
// commands for another one).
QString portHint(quint16 port);
// Footer of the settings page.
QString settingsFooter(quint16 port);
// Subtitle of the language line: the current language's own name, or the bare code.
QString languageName(const QString& code);

}  // namespace panel
