#pragma once
// Qt's own texts (the file dialog, standard buttons, context menus of text boxes) in
// Chinese, like the rest of the program.
class QCoreApplication;

namespace ws {

// Installs Qt's Chinese catalogue on app, looked for beside the program (translations/)
// and then in Qt's own translations folder (without one, Qt's texts stay English), with
// the few file-dialog texts that catalogue lacks.
void loadQtTranslations(QCoreApplication& app);

}  // namespace ws
