// Which texts the uploader shows: its own Chinese ones, or those of the English module that
// lies beside the executable.
#pragma once

#include <QString>
#include <QStringList>

class QTranslator;

namespace uploaderui {
// True when the first UI language names Simplified Chinese of China (zh_CN), the only
// locale in which the uploader keeps its own texts.
bool IsSimplifiedChinese(const QStringList& uiLanguages);

// The English module's file names for an executable: the extension replaced by (or, when the
// name has none, followed by) ".ENU", then ".EN".
QStringList EnglishModuleCandidates(const QString& exePath);
// Loads the first candidate that is a translation file into translator; returns its path,
// or an empty text when there is none (the program then stays Chinese).
QString LoadEnglishModule(const QString& exePath, QTranslator& translator);

// The language rule of the program entry: nothing is looked for under Simplified Chinese;
// otherwise the English module is loaded when there is one. Returns the file loaded.
QString LoadUploaderLanguage(const QStringList& uiLanguages, const QString& exePath,
                             QTranslator& translator);

// Qt's own texts (Yes, No, Cancel, the file dialogs) in Chinese under Simplified Chinese:
// loads qtbase_zh_CN from Qt's translations folder (Debian: qt6-translations-l10n) into
// translator. Returns the file loaded, or an empty text (elsewhere, or not installed).
QString LoadQtChinese(const QStringList& uiLanguages, QTranslator& translator,
                      const QString& folder);

// Routes the Qt-free layers' texts (th::Tr) through the application's translators.
void RouteCoreTexts();
} // namespace uploaderui
