// ssh's askpass helper: ssh runs it with its question as the argument and reads the answer from
// its standard output; a non-zero exit is no answer.

#include "askpassdialogs.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ostrelo-askpass"));
    const QString prompt = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const char *hint = std::getenv("SSH_ASKPASS_PROMPT");
    using namespace ostrelo::askpass;
    const PromptKind kind = classifyPrompt(prompt.toStdString(), hint ? hint : "");
    bool accepted = false;
    QString typed;
    if (kind == PromptKind::Secret) {
        SecretDialog dialog(prompt);
        accepted = dialog.exec() == QDialog::Accepted;
        typed = dialog.typed();
        if (!accepted)
            return 1;
    } else {
        const auto box = makeQuestionBox(kind, prompt);
        box->exec();
        accepted = box->clickedButton() == box->button(QMessageBox::Yes);
    }
    const std::string reply = replyFor(kind, accepted, typed.toStdString());
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}
