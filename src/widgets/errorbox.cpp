/*
 * Shows the application's error and information boxes, or hands their caption and text to a
 * replacement handler when one is set. The handlers and the hint function live in function-local
 * statics, each empty until its setter fills it.
 */
#include "errorbox.h"

#include "messagebox.h"

#include <QApplication>

namespace ostrelo::widgets {
namespace {

ErrorBoxHandler &handler()
{
    static ErrorBoxHandler h;
    return h;
}

ErrorBoxHandler &infoHandler()
{
    static ErrorBoxHandler h;
    return h;
}

ErrorHint &hintFunction()
{
    static ErrorHint h;
    return h;
}

}  // namespace

void setErrorHint(ErrorHint hint)
{
    hintFunction() = std::move(hint);
}

QString errorHintFor(const QString &message)
{
    return hintFunction() ? hintFunction()(message) : QString();
}

void setInformationBoxHandler(ErrorBoxHandler h)
{
    infoHandler() = std::move(h);
}

void showInformation(const QString &text)
{
    if (infoHandler()) {
        infoHandler()(applicationTitle(), text);
        return;
    }
    makeMessageBox(QMessageBox::Information, text, QApplication::activeWindow())->exec();
}

QString errorBoxText(const QString &message)
{
    // "Failed" becomes "Failed." while "Done!" stays, since "!" sorts before the full stop; "Why?"
    // becomes "Why?.".
    if (!message.isEmpty() && message.back().unicode() > u'.')
        return message + QLatin1Char('.');
    return message;
}

void setErrorBoxHandler(ErrorBoxHandler h)
{
    handler() = std::move(h);
}

QString exceptionMessage(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

void showErrorBox(const QString &message)
{
    const QString text = errorBoxText(message);
    // A handler gets the finished text but no hint, as it returns before the hint is looked up.
    if (handler()) {
        handler()(applicationTitle(), text);
        return;
    }
    auto box = makeMessageBox(QMessageBox::Critical, text, QApplication::activeWindow());
    // The hint is looked up by the message as passed in, without the added full stop.
    box->setInformativeText(errorHintFor(message));
    box->exec();
}

}  // namespace ostrelo::widgets
