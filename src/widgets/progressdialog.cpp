/*
 * Shows a long command's progress in a modal dialog and asks multiple-choice questions, each
 * through a function that first looks for an installed hook. The dialog does no work itself: the
 * command calls setMaximum, then setValue at each step, and polls stopRequested. The button, Esc
 * and the close box merely set one flag, so the command decides when to end, and the dialog goes
 * when its owner destroys it.
 */
#include "progressdialog.h"

#include "errorbox.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrelo::widgets {
namespace {

ProgressHook &progressHook()
{
    // Returned by reference, so setter and maker share this one object, created empty on first
    // use.
    static ProgressHook h;
    return h;
}

QuestionHook &questionHook()
{
    static QuestionHook h;
    return h;
}

class ProgressDialog final : public QDialog, public Progress {
public:
    ProgressDialog(QWidget *owner, const QString &title) : QDialog(owner)
    {
        setObjectName(QStringLiteral("ProgressDialog"));
        setWindowTitle(title);
        setModal(true);
        auto *layout = new QVBoxLayout(this);
        m_label = new QLabel(this);
        m_label->setObjectName(QStringLiteral("ProgressText"));
        m_label->setMinimumWidth(320);
        m_bar = new QProgressBar(this);
        m_bar->setObjectName(QStringLiteral("ProgressBar"));
        m_bar->setAccessibleName(title);
        m_stop = new QPushButton(QStringLiteral("Стоп"), this);
        m_stop->setObjectName(QStringLiteral("ProgressStop"));
        // Otherwise the dialog could make this its default button, and Enter would stop the
        // command.
        m_stop->setAutoDefault(false);
        layout->addWidget(m_label);
        layout->addWidget(m_bar);
        layout->addWidget(m_stop, 0, Qt::AlignRight);
        connect(m_stop, &QPushButton::clicked, this, [this] { m_stopped = true; });
    }

    void show() override
    {
        QDialog::show();
        // Lets the dialog paint before the command starts its work.
        QCoreApplication::processEvents();
    }
    bool isShown() const override { return isVisible(); }
    void setMaximum(std::int64_t maximum) override
    {
        // A bar counts in int: large counts are shown in proportion.
        m_scale = maximum > 1000000 ? maximum / 1000000 + 1 : 1;
        // For 2,500,000 the scale is 3 and the bar ends at 833,333; up to 1,000,000 the scale
        // stays 1.
        m_bar->setMaximum(static_cast<int>(maximum / m_scale));
    }
    void setValue(std::int64_t value, const QString &text) override
    {
        m_bar->setValue(static_cast<int>(std::min<std::int64_t>(value / m_scale, m_bar->maximum())));
        m_label->setText(text);
        // Events run only while the dialog is visible, since its modality is what keeps input from
        // the owner.
        if (isVisible())
            QCoreApplication::processEvents();
    }
    bool stopRequested() const override { return m_stopped; }

protected:
    // The base version would hide the dialog while the command still runs.
    void reject() override { m_stopped = true; }
    void closeEvent(QCloseEvent *e) override
    {
        m_stopped = true;
        e->ignore();
    }

private:
    QLabel *m_label;
    QProgressBar *m_bar;
    QPushButton *m_stop;
    std::int64_t m_scale = 1;
    bool m_stopped = false;
};

}  // namespace

std::unique_ptr<Progress> makeProgress(QWidget *owner, const QString &title)
{
    // The hook receives the title but not the owner.
    if (progressHook())
        return progressHook()(title);
    return std::make_unique<ProgressDialog>(owner, title);
}

void setProgressHook(ProgressHook hook)
{
    progressHook() = std::move(hook);
}

int askQuestion(QWidget *owner, const QString &text, const QStringList &buttons, int defaultButton, int escapeButton)
{
    if (questionHook())
        return questionHook()(applicationTitle(), text, buttons, defaultButton);
    QMessageBox box(QMessageBox::Question, applicationTitle(), text, QMessageBox::NoButton, owner);
    box.setObjectName(QStringLiteral("QuestionBox"));
    std::vector<QPushButton *> made;
    // Roles influence where the platform places each button, so the answer is found below by
    // pointer, not by position.
    for (int i = 0; i < buttons.size(); ++i)
        made.push_back(box.addButton(buttons[i], i == escapeButton ? QMessageBox::RejectRole : QMessageBox::AcceptRole));
    // An index outside the list, such as -1, leaves the choice to Qt.
    if (defaultButton >= 0 && defaultButton < int(made.size()))
        box.setDefaultButton(made[static_cast<std::size_t>(defaultButton)]);
    if (escapeButton >= 0 && escapeButton < int(made.size()))
        box.setEscapeButton(made[static_cast<std::size_t>(escapeButton)]);
    box.exec();
    for (std::size_t i = 0; i < made.size(); ++i)
        if (box.clickedButton() == made[i])
            return static_cast<int>(i);
    return escapeButton;
}

void setQuestionHook(QuestionHook hook)
{
    questionHook() = std::move(hook);
}

}  // namespace ostrelo::widgets
