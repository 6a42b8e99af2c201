#include "workstation/translations.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace ws {

namespace {

// The few texts of Qt's file dialog that Qt's own Chinese catalogue lacks (the kind of
// an entry in its file list).
class FileKindTranslator : public QTranslator {
public:
    using QTranslator::QTranslator;
    QString translate(const char* context, const char* sourceText, const char*, int) const override {
        if (qstrcmp(context, "QAbstractFileIconProvider") != 0) return {};
        static const struct { const char* source; const char* chinese; } kTexts[] = {
            {"Folder", "文件夹"}, {"File", "文件"}, {"Drive", "驱动器"}, {"%1 File", "%1 文件"},
            {"File Folder", "文件夹"}, {"Alias", "快捷方式"}, {"Shortcut", "快捷方式"},
        };
        for (const auto& t : kTexts)
            if (qstrcmp(sourceText, t.source) == 0) return QString::fromUtf8(t.chinese);
        return {};
    }
    bool isEmpty() const override { return false; }
};

}  // namespace

void loadQtTranslations(QCoreApplication& app) {
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    // Qt's texts that follow the locale (a file's kind, its size) are Chinese too
    QLocale::setDefault(chinese);
    QCoreApplication::installTranslator(new FileKindTranslator(&app));
    const QStringList folders{QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations")),
                              QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    for (const QString& folder : folders) {
        auto* translator = new QTranslator(&app);
        if (translator->load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"), folder) &&
            QCoreApplication::installTranslator(translator))
            return;
        delete translator;
    }
    qWarning().noquote() << "Qt's Chinese texts (qtbase_zh_CN.qm) were not found; Qt's dialogs stay English";
}

}  // namespace ws
