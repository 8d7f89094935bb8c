#include "askpassdialogs.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrelo::askpass {

std::unique_ptr<QMessageBox> makeQuestionBox(PromptKind kind, const QString &prompt)
{
    auto box = std::make_unique<QMessageBox>();
    box->setWindowTitle(QStringLiteral("Подключение по SSH"));
    if (kind == PromptKind::HostKey) {
        box->setIcon(QMessageBox::Warning);
        box->setText(QStringLiteral("Ключ этого сервера ещё неизвестен. Подключайтесь, только если отпечаток "
                                    "ниже совпадает с отпечатком, который сообщил администратор сервера."));
    } else if (kind == PromptKind::Notice) {
        box->setIcon(QMessageBox::Information);
        box->setText(QStringLiteral("Сообщение ssh:"));
    } else {
        box->setIcon(QMessageBox::Question);
        box->setText(QStringLiteral("ssh спрашивает:"));
    }
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(prompt);
    // ssh's words are shown as they are, never read as markup (a host may send a banner).
    if (auto *said = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        said->setTextFormat(Qt::PlainText);
    if (kind == PromptKind::Notice) {
        box->addButton(QMessageBox::Ok);
        return box;
    }
    QPushButton *yes = box->addButton(QMessageBox::Yes);
    QPushButton *no = box->addButton(QMessageBox::No);
    yes->setText(kind == PromptKind::HostKey ? QStringLiteral("Доверять ключу и подключиться") : QStringLiteral("Да"));
    no->setText(kind == PromptKind::HostKey ? QStringLiteral("Не подключаться") : QStringLiteral("Нет"));
    box->setDefaultButton(no);
    box->setEscapeButton(no);
    return box;
}

SecretDialog::SecretDialog(const QString &prompt)
{
    setWindowTitle(QStringLiteral("Подключение по SSH"));
    auto *layout = new QVBoxLayout(this);
    auto *intro = new QLabel(QStringLiteral("ssh просит ввести пароль или фразу-пароль ключа:"), this);
    auto *said = new QLabel(prompt, this);
    said->setTextFormat(Qt::PlainText);
    said->setWordWrap(true);
    m_edit = new QLineEdit(this);
    m_edit->setObjectName(QStringLiteral("Secret"));
    m_edit->setEchoMode(QLineEdit::Password);
    said->setBuddy(m_edit);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("ОК"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Отмена"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(intro);
    layout->addWidget(said);
    layout->addWidget(m_edit);
    layout->addWidget(buttons);
}

QString SecretDialog::typed() const
{
    return m_edit->text();
}

}  // namespace ostrelo::askpass
