/*
 * Converts a device's description to and from JSON, and makes and compares certificate
 * fingerprints. ownInfo builds our description and toJson or toBytes writes it; fromJson reads
 * another device's. That reader refuses the whole object over a bad alias, fingerprint or port
 * number, but cuts or replaces other odd fields, so its result holds a known type and protocol.
 */
#include <QCryptographicHash>
#include <QJsonDocument>

#include "localsend/localsend.h"
#include "protocol/identity.h"
#include "protocol/names.h"

namespace LocalSend {

// An empty model goes out as null, which fromJson reads back as an empty string.
QJsonObject DeviceInfo::toJson(std::optional<bool> announce) const {
    QJsonObject object{{QStringLiteral("alias"), alias},
                       {QStringLiteral("version"), version},
                       {QStringLiteral("deviceModel"),
                        deviceModel.isEmpty() ? QJsonValue(QJsonValue::Null) : deviceModel},
                       {QStringLiteral("deviceType"), deviceType},
                       {QStringLiteral("fingerprint"), fingerprint},
                       {QStringLiteral("port"), int(port)},
                       {QStringLiteral("protocol"), protocol},
                       {QStringLiteral("download"), download}};
    // Unset leaves the key out altogether; false is still written.
    if (announce) object.insert(QStringLiteral("announce"), *announce);
    return object;
}

QByteArray DeviceInfo::toBytes(std::optional<bool> announce) const {
    return QJsonDocument(toJson(announce)).toJson(QJsonDocument::Compact);
}

std::optional<DeviceInfo> DeviceInfo::fromJson(const QJsonObject& object) {
    const QJsonValue alias = object.value(QStringLiteral("alias"));
    const QJsonValue fingerprint = object.value(QStringLiteral("fingerprint"));
    if (!alias.isString() || !fingerprint.isString()) return std::nullopt;
    DeviceInfo info;
    info.alias = Names::limitName(alias.toString());
    // A fingerprint is a digest or a random string; anything longer is not one.
    info.fingerprint = fingerprint.toString().left(128);
    const QJsonValue version = object.value(QStringLiteral("version"));
    info.version = version.isString() ? version.toString().left(16) : QStringLiteral("2.0");
    const QJsonValue model = object.value(QStringLiteral("deviceModel"));
    info.deviceModel = model.isString() ? Names::limitName(model.toString()) : QString();
    static const QStringList kTypes = {QStringLiteral("mobile"), QStringLiteral("desktop"),
                                       QStringLiteral("web"), QStringLiteral("headless"),
                                       QStringLiteral("server")};
    // A missing or non-string value reads as an empty string, which is not in the list and so
    // falls back too.
    const QString type = object.value(QStringLiteral("deviceType")).toString();
    info.deviceType = kTypes.contains(type) ? type : QStringLiteral("desktop");
    const QJsonValue port = object.value(QStringLiteral("port"));
    // A port that is missing or sent as text keeps the default.
    if (port.isDouble()) {
        const double p = port.toDouble();
        // The range is tested first, so the cast to int is defined. 53317.5 is cast to 53317,
        // differs and is refused.
        if (p < 1 || p > 65535 || p != double(int(p))) return std::nullopt;
        info.port = quint16(p);
    }
    // The comparison is exact, so "HTTP" in capitals gives "https" as well.
    info.protocol = object.value(QStringLiteral("protocol")).toString() == u"http"
                        ? QStringLiteral("http")
                        : QStringLiteral("https");
    info.download = object.value(QStringLiteral("download")).toBool(false);
    return info;
}

QString fingerprintOf(const QByteArray& certDer) {
    return QString::fromLatin1(
        QCryptographicHash::hash(certDer, QCryptographicHash::Sha256).toHex().toUpper());
}

bool sameFingerprint(const QString& a, const QString& b) {
    // Two empty fingerprints do not match, so two unknown devices are not taken for the same one.
    return !a.isEmpty() && a.compare(b, Qt::CaseInsensitive) == 0;
}

DeviceInfo ownInfo(const Identity& identity, const QString& alias, quint16 port) {
    DeviceInfo info;
    info.alias = alias;
    info.version = kVersion;
    info.deviceModel = QStringLiteral("Linux");
    info.deviceType = QStringLiteral("desktop");
    // Derived from the certificate itself, so a peer hashing the certificate we present gets the
    // same digest.
    info.fingerprint = fingerprintOf(identity.certDer());
    info.port = port;
    info.protocol = QStringLiteral("https");
    info.download = false;
    return info;
}

}  // namespace LocalSend
