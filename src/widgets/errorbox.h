#pragma once

#include <QString>

#include <exception>
#include <functional>

class QWidget;

namespace ostrelo::widgets {

// The caption of every error box, and the application's name for the desktop.
inline const QString &applicationTitle()
{
    static const QString title = QStringLiteral("Qorvan Gate cache viewer");
    return title;
}

// The message as the default error box shows it: a full stop appended when the last character
// sorts after "." in character code order.
QString errorBoxText(const QString &message);

// Shows the default error box (error icon, OK, caption the application title).
void showErrorBox(const QString &message);

// What the user can do about a message, shown in the box under it (the message itself stays
// as it is); an empty text when there is nothing to add. The application sets it.
using ErrorHint = std::function<QString(const QString &message)>;
void setErrorHint(ErrorHint hint);
QString errorHintFor(const QString &message);

// Tests replace the box: the handler receives the caption and the final text; no dialog opens.
// Pass an empty function to restore the real box.
using ErrorBoxHandler = std::function<void(const QString &caption, const QString &text)>;
void setErrorBoxHandler(ErrorBoxHandler handler);

// An information box (information icon, OK, caption the application title), answered the same
// way in tests: the handler receives the caption and the text.
void showInformation(const QString &text);
void setInformationBoxHandler(ErrorBoxHandler handler);

// The message of an exception as the user sees it.
QString exceptionMessage(const std::exception &e);

// Runs one handler so that no exception unwinds into Qt's event loop: a failure goes to the
// default error box, and the program goes on.
template <typename F>
void guarded(F &&f)
{
    try {
        f();
    } catch (const std::exception &e) {
        showErrorBox(exceptionMessage(e));
    } catch (...) {
        showErrorBox(QStringLiteral("Unknown error"));
    }
}

}  // namespace ostrelo::widgets
