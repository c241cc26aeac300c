#pragma once
// The toolkit speaks the app's language: its default locale (dates, numbers, the order of the
// week) and its own texts, from the Qt translations the system has for it.

#include <QString>

namespace panel {

// The locale of a catalogue language code ("de", "pt-BR", "zh-Hant").
QString localeNameOf(const QString& code);
// Makes `code` the toolkit's language: the default locale, and Qt's own translation where one is
// installed (the one before is taken out). Needs the application object.
void useToolkitLanguage(const QString& code);

}  // namespace panel
