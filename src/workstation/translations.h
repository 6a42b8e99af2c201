#pragma once
// Qt's own texts (the file dialog, standard buttons, context menus of text boxes) in
// Chinese, like the rest of the program.
class QCoreApplication;

namespace ws {

// Installs Qt's Chinese catalogue on app, looked for beside the program (translations/)
// and then in Qt's own translations folder. Without one, Qt's texts stay English.
void loadQtTranslations(QCoreApplication& app);

}  // namespace ws
