#include "desktop.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace ostrelo::widgets {
namespace {

SaveDialog::Hook &saveHook()
{
    static SaveDialog::Hook h;
    return h;
}

FolderHook &folderHook()
{
    static FolderHook h;
    return h;
}

OpenHook &openHook()
{
    static OpenHook h;
    return h;
}

// "desc|pattern|desc|pattern" as Qt's name filters "desc (pattern)". A description that already
// shows its pattern in parentheses is taken as it stands.
QStringList nameFilters(const QString &filter)
{
    QStringList out;
    const QStringList parts = filter.split(QLatin1Char('|'));
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        const QString &desc = parts[i];
        const QString &pattern = parts[i + 1];
        if (desc.endsWith(QLatin1Char(')')) && desc.contains(QLatin1Char('(')))
            out << desc;
        else
            out << desc + QStringLiteral(" (") + pattern + QLatin1Char(')');
    }
    return out;
}

}  // namespace

void SaveDialog::setExecuteHook(Hook hook)
{
    saveHook() = std::move(hook);
}

bool SaveDialog::Execute(QWidget *owner)
{
    if (saveHook())
        return saveHook()(*this);
    QFileDialog dialog(owner);
    dialog.setObjectName(QStringLiteral("SaveDialog1"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    // Qt wants the suffix without its period.
    QString suffix = DefaultExt;
    if (suffix.startsWith(QLatin1Char('.')))
        suffix.remove(0, 1);
    dialog.setDefaultSuffix(suffix);
    if (!InitialDir.isEmpty())
        dialog.setDirectory(InitialDir);
    const QStringList filters = nameFilters(Filter);
    if (!filters.isEmpty())
        dialog.setNameFilters(filters);
    dialog.selectFile(FileName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    FileName = dialog.selectedFiles().constFirst();
    return true;
}

void setFolderBrowserHook(FolderHook hook)
{
    folderHook() = std::move(hook);
}

QString browseForFolder(QWidget *owner)
{
    if (folderHook())
        return folderHook()();
    return QFileDialog::getExistingDirectory(owner, QString(), QString(),
                                             QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
}

void setOpenWithDesktopHook(OpenHook hook)
{
    openHook() = std::move(hook);
}

void openWithDesktop(const QString &path, std::function<void(const OpenFailure &)> failed)
{
    if (openHook()) {
        if (!openHook()(path) && failed)
            failed({true, 3});
        return;
    }
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        if (failed)
            failed({true, -1});
        return;
    }
    // xdg-open tells by its exit code whether the desktop could open the file (3: no program for
    // it, 4: the program or the desktop's own opener failed), and on a bare desktop it runs the
    // program itself until it ends. The process has no parent and is deleted only when it has
    // ended, so that closing this window never ends the program the user is looking at.
    auto *process = new QProcess;
    process->setProgram(opener);
    process->setArguments({QFileInfo(path).absoluteFilePath()});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(process, &QProcess::finished, process, [process, failed](int code, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit) {
            if (failed)
                failed({false, -1});
        } else if (code != 0 && failed) {
            failed({code == 3, code});
        }
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, failed](QProcess::ProcessError e) {
        if (e != QProcess::FailedToStart)
            return;
        if (failed)
            failed({true, -1});
        process->deleteLater();
    });
    process->start();
}

}  // namespace ostrelo::widgets
