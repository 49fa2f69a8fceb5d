/*
 * Chooses between the built-in Chinese texts and a translation file, with IsSimplifiedChinese as
 * the switch. For the same languages at most one of LoadUploaderLanguage and LoadQtChinese loads
 * anything, since they test it in opposite ways. Both only fill the caller's translator;
 * installing it is left to the caller.
 */
#include "uploader/ui/Language.h"

#include "common/Tr.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>
#include <QTranslator>

namespace uploaderui {

bool IsSimplifiedChinese(const QStringList& uiLanguages) {
    if (uiLanguages.isEmpty())
        return false;
    // Only the first entry counts: en-US followed by zh-CN gives false. The script test also turns
    // away zh-Hant-CN.
    QLocale first(uiLanguages.first());
    return first.language() == QLocale::Chinese && first.territory() == QLocale::China &&
           first.script() != QLocale::TraditionalChineseScript;
}

QStringList EnglishModuleCandidates(const QString& exePath) {
    QFileInfo fi(exePath);
    QString name = fi.fileName();
    qsizetype dot = name.lastIndexOf('.');
    // A dot at position 0, as in ".app", starts the name rather than an extension, so that name is
    // kept whole.
    QString stem = fi.path() + '/' + (dot > 0 ? name.left(dot) : name);
    return {stem + QStringLiteral(".ENU"), stem + QStringLiteral(".EN")};
}

QString LoadEnglishModule(const QString& exePath, QTranslator& translator) {
    for (const QString& candidate : EnglishModuleCandidates(exePath)) {
        if (!QFileInfo(candidate).isFile())
            continue;
        // Exactly this file: no ".qm" added and no shortened names tried in its place.
        if (translator.load(candidate, QString(), QStringLiteral(""), QStringLiteral("")))
            return candidate;
    }
    return QString();
}

QString LoadUploaderLanguage(const QStringList& uiLanguages, const QString& exePath,
                             QTranslator& translator) {
    if (IsSimplifiedChinese(uiLanguages))
        return QString();
    return LoadEnglishModule(exePath, translator);
}

QString LoadQtChinese(const QStringList& uiLanguages, QTranslator& translator,
                      const QString& folder) {
    if (!IsSimplifiedChinese(uiLanguages))
        return QString();
    const QString file = folder + QStringLiteral("/qtbase_zh_CN.qm");
    if (!QFileInfo(file).isFile() || !translator.load(file))
        return QString();
    return file;
}

void RouteCoreTexts() {
    // The lookup runs anew at every call of the lambda; a text without a translation comes back
    // unchanged.
    th::SetTranslator([](const char* context, const char* source) {
        return QCoreApplication::translate(context, source).toStdString();
    });
}

} // namespace uploaderui
