#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

class QWidget;

namespace ostrelo::widgets {

// The progress of a long command, with a "Стоп" button. While shown it is modal: the window
// takes no input, so no second command can start; each step lets the event loop run, so that
// the button can be pressed. It closes when the object goes.
class Progress {
public:
    virtual ~Progress() = default;
    virtual void show() = 0;
    virtual bool isShown() const = 0;
    virtual void setMaximum(std::int64_t maximum) = 0;
    // The work done and the line that says so.
    virtual void setValue(std::int64_t value, const QString &text) = 0;
    // "Стоп" was pressed (or the dialog closed).
    virtual bool stopRequested() const = 0;
};

std::unique_ptr<Progress> makeProgress(QWidget *owner, const QString &title);
// Tests answer the dialog: the hook makes the progress object instead; no window opens.
using ProgressHook = std::function<std::unique_ptr<Progress>(const QString &title)>;
void setProgressHook(ProgressHook hook);

// A question with the application title as caption and the given buttons, the default one
// taking Enter and the escape one Esc and closing; returns the index of the button chosen.
int askQuestion(QWidget *owner, const QString &text, const QStringList &buttons, int defaultButton,
                int escapeButton);
// Tests answer it: the hook sees the caption, the text, the buttons and the default, and
// returns the button's index.
using QuestionHook =
    std::function<int(const QString &caption, const QString &text, const QStringList &buttons, int defaultButton)>;
void setQuestionHook(QuestionHook hook);

}  // namespace ostrelo::widgets
