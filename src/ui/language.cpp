/*
 * Turns a language code into a Qt locale and swaps Qt's own translation to match. The code already
 * in use changes nothing, and a failed load leaves no translator installed.
 */
#include "ui/language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

namespace panel {

QString localeNameOf(const QString& code) {
    if (code == QLatin1String("zh-Hans")) return QStringLiteral("zh_CN");
    if (code == QLatin1String("zh-Hant")) return QStringLiteral("zh_TW");
    // "pt-BR" becomes "pt_BR"; a plain "de" stays as it is.
    return QString(code).replace(QLatin1Char('-'), QLatin1Char('_'));
}

void useToolkitLanguage(const QString& code) {
    // The application object is the translator's parent and deletes it too; the QPointer then
    // turns null, so no dangling pointer is left here.
    static QPointer<QTranslator> installed;
    static QString current;
    if (code == current) return;
    current = code;
    const QLocale locale(localeNameOf(code));
    QLocale::setDefault(locale);
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
    }
    if (!QCoreApplication::instance()) return;
    // English is the toolkit's own.
    if (locale.language() == QLocale::English) return;
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (translator->load(locale, QStringLiteral("qt"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(translator);
        installed = translator;
    } else {
        delete translator;
    }
}

}  // namespace panel
