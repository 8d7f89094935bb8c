#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace ostrelo::widgets {

// The save-file dialog with the properties the window sets before each use. Filter holds pairs
// of description and pattern separated by "|"; DefaultExt may carry its leading period.
class SaveDialog final {
public:
    QString DefaultExt;
    QString InitialDir;
    QString Filter;
    QString FileName;

    // Shows the dialog; true when the user confirmed a name, which is then in FileName. An
    // existing file is chosen without a question.
    bool Execute(QWidget *owner);

    // Tests answer the dialog: the hook sees the properties and returns whether to confirm,
    // having set FileName when it confirms. An empty function restores the real dialog.
    using Hook = std::function<bool(SaveDialog &)>;
    static void setExecuteHook(Hook hook);
};

// The desktop's folder dialog, local folders only. Returns the chosen folder, or empty text when
// the user cancelled.
QString browseForFolder(QWidget *owner);
using FolderHook = std::function<QString()>;
void setFolderBrowserHook(FolderHook hook);

// What went wrong when the desktop was handed a file: no program for it (xdg-open is missing,
// or said so with its exit code 3), or the program, or the desktop's opener, failed (any other
// exit code; -1 for a crash).
struct OpenFailure {
    bool noProgram = false;
    int exitCode = 0;
};
// Hands a file to the desktop's program for its type (through xdg-open), without waiting for it.
// When the desktop reports a failure, failed runs later, on this thread; the program the desktop
// starts is never ended by this one.
void openWithDesktop(const QString &path, std::function<void(const OpenFailure &)> failed = {});
// Tests answer instead of the desktop: false means no program opens the file, and failed then
// runs at once. An empty function restores the desktop.
using OpenHook = std::function<bool(const QString &path)>;
void setOpenWithDesktopHook(OpenHook hook);

}  // namespace ostrelo::widgets
