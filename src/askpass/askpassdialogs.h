#pragma once

#include "askpassprompt.h"

#include <QDialog>
#include <QMessageBox>

#include <memory>

class QLineEdit;

namespace ostrelo::askpass {

// ssh's question as the user sees it: a Russian explanation above ssh's own words, which are
// shown unchanged (the fingerprint to compare, the key's file). A yes or no question has "Нет"
// as its default: Enter never accepts a host key.
std::unique_ptr<QMessageBox> makeQuestionBox(PromptKind kind, const QString &prompt);

// A passphrase or a password, typed hidden.
class SecretDialog final : public QDialog {
public:
    explicit SecretDialog(const QString &prompt);
    QString typed() const;
    QLineEdit *edit() const { return m_edit; }

private:
    QLineEdit *m_edit;
};

}  // namespace ostrelo::askpass
