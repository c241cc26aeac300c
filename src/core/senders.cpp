/*
 * Keeps a JSON list of item names and their senders in step with what lies in the save folder.
 * Loading checks the list entry by entry and rewrites the file when something was left out;
 * recording reads the file again, applies the new receipts in memory and writes the whole list
 * back. load() comes first, since it sets both paths, and with either one empty nothing is read or
 * written.
 */
#include "core/senders.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include "protocol/names.h"
#include "util/privatefile.h"

namespace {

const QString kVersion = QStringLiteral("v");
const QString kItems = QStringLiteral("items");
const QString kName = QStringLiteral("name");
const QString kFrom = QStringLiteral("from");

// A name that can be an item of the save folder as the inbox lists it: one safe component that
// does not start with a dot.
bool goodName(const QString& name) {
    // The limit counts encoded bytes, not characters: in UTF-8, 100 characters of three bytes each
    // make 300 and are refused.
    return Names::_safeComponent(name) && !name.startsWith(u'.') &&
           QFile::encodeName(name).size() <= 255;
}

}  // namespace

void SenderLog::load(const QString& file, const QString& saveDir) {
    m_file = file;
    m_saveDir = saveDir;
    if (read()) write();
}

bool SenderLog::exists(const QString& name) const {
    struct stat st;
    return ::lstat(QFile::encodeName(m_saveDir + u'/' + name).constData(), &st) == 0;
}

bool SenderLog::read() {
    m_entries.clear();
    m_senders.clear();
    if (m_file.isEmpty() || m_saveDir.isEmpty()) return false;
    QFile file(m_file);
    if (!file.open(QIODevice::ReadOnly)) return false;
    // One byte more than allowed is enough to recognise a file that is too long without reading
    // all of it.
    const QByteArray text = file.read(kMaxFileBytes + 1);
    if (text.size() > kMaxFileBytes) return true;
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    if (!doc.isObject() || doc.object().value(kVersion).toInt() != 1) return true;
    const QJsonValue items = doc.object().value(kItems);
    if (!items.isArray()) return true;
    // The last entry of a name counts; the newest kMaxEntries names of items still there stay.
    const QJsonArray entries = items.toArray();
    QSet<QString> seen;
    for (qsizetype i = entries.size() - 1; i >= 0 && m_entries.size() < kMaxEntries; --i) {
        if (!entries[i].isObject()) continue;
        const QJsonObject entry = entries[i].toObject();
        const QJsonValue name = entry.value(kName), from = entry.value(kFrom);
        if (!name.isString() || !from.isString()) continue;
        const QString itemName = name.toString(), sender = from.toString();
        if (!goodName(itemName) || sender.isEmpty() || sender.size() > kMaxSenderLength) continue;
        if (seen.contains(itemName)) continue;
        seen.insert(itemName);
        // Prepending undoes the backward walk, so the list ends up oldest first again.
        if (exists(itemName)) m_entries.prepend({itemName, sender});
    }
    for (const auto& [itemName, sender] : std::as_const(m_entries))
        m_senders.insert(itemName, sender);
    // Each entry left out makes the list shorter than the array: 10 read and 8 kept gives true,
    // and load() then rewrites the file.
    return m_entries.size() != entries.size();
}

bool SenderLog::record(const QStringList& paths, const QString& from) {
    if (m_file.isEmpty() || m_saveDir.isEmpty()) return false;
    read();  // what another process wrote since
    const QString folder = QDir::cleanPath(QFileInfo(m_saveDir).absoluteFilePath());
    const QString sender = from.left(kMaxSenderLength);
    for (const QString& path : paths) {
        const QFileInfo info(path);
        const QString name = info.fileName();
        if (QDir::cleanPath(info.absolutePath()) != folder || !goodName(name) || !exists(name))
            continue;
        // Removing first keeps one entry per name and moves a name received again to the newest
        // end. With an empty sender the old entry still goes, so the item is not credited to an
        // earlier sender.
        m_entries.removeIf([&](const auto& e) { return e.first == name; });
        if (!sender.isEmpty()) m_entries.append({name, sender});
    }
    while (m_entries.size() > kMaxEntries) m_entries.removeFirst();
    return write();
}

bool SenderLog::write() {
    // The lookup is rebuilt before the file is touched, so senders() shows the change even when
    // the write fails.
    m_senders.clear();
    QJsonArray items;
    for (const auto& [name, who] : std::as_const(m_entries)) {
        m_senders.insert(name, who);
        items.append(QJsonObject{{kName, name}, {kFrom, who}});
    }
    const QByteArray text =
        QJsonDocument(QJsonObject{{kVersion, 1}, {kItems, items}}).toJson(QJsonDocument::Compact);
    QString error;
    return makePrivateFolder(QFileInfo(m_file).absolutePath(), &error) &&
           writePrivateFile(m_file, text, &error);
}
