// ssh's questions as the askpass helper reads and shows them: which question it is, what is
// answered, and the dialogs (built, never run).

#include "askpassdialogs.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using namespace ostrelo::askpass;

// Lets a QVariant hold the enum, which the PromptKind column of kinds_data and its QFETCH rely on.
// It has to stand outside any namespace and before the first use.
Q_DECLARE_METATYPE(ostrelo::askpass::PromptKind)

namespace {

// The line breaks and the final space belong to the question: the dialog test compares the whole
// text, not a trimmed one.
const char *const kHostKeyPrompt =
    "The authenticity of host '[127.0.0.1]:2222 ([127.0.0.1]:2222)' can't be established.\n"
    "ED25519 key fingerprint is SHA256:5IctCUuih0iuwcZZRaDJOyo5v672Lae0Wh+EGiU3/rM.\n"
    "This key is not known by any other names.\n"
    "Are you sure you want to continue connecting (yes/no/[fingerprint])? ";

}  // namespace

// Goes from the plain functions to the widgets: classifyPrompt and replyFor are checked on
// strings, then the question box and the secret dialog are built and their properties read, so
// nothing waits for a user.
class AskpassTest : public QObject {
    Q_OBJECT

private slots:
    void kinds_data()
    {
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QString>("hint");
        QTest::addColumn<PromptKind>("kind");
        // The hint alone does not decide. The host key question stays HostKey with or without
        // "confirm", while other text with "confirm" is Confirm and with "none" is Notice; without
        // a hint it is taken for a Secret.
        QTest::newRow("unknown host key") << QString::fromLatin1(kHostKeyPrompt) << QString() << PromptKind::HostKey;
        QTest::newRow("host key, confirm hint") << QString::fromLatin1(kHostKeyPrompt) << QStringLiteral("confirm")
                                                << PromptKind::HostKey;
        QTest::newRow("passphrase") << QStringLiteral("Enter passphrase for key '/home/a/.ssh/id_ed25519': ")
                                    << QString() << PromptKind::Secret;
        QTest::newRow("password") << QStringLiteral("admin@proxy1's password: ") << QString() << PromptKind::Secret;
        QTest::newRow("agent confirm") << QStringLiteral("Allow use of key /home/a/.ssh/id?\nKey fingerprint SHA256:x.")
                                       << QStringLiteral("confirm") << PromptKind::Confirm;
        QTest::newRow("touch the key") << QStringLiteral("Confirm user presence for key ED25519-SK SHA256:x")
                                       << QStringLiteral("none") << PromptKind::Notice;
    }

    void kinds()
    {
        QFETCH(QString, prompt);
        QFETCH(QString, hint);
        QFETCH(PromptKind, kind);
        QCOMPARE(classifyPrompt(prompt.toStdString(), hint.toStdString()), kind);
    }

    void replies()
    {
        // For a yes-or-no question only the accepted flag counts, whatever text comes with it: a
        // refused host key gives "no" even with "yes" as the text. A secret is passed on
        // unchanged, inner space included.
        QCOMPARE(replyFor(PromptKind::HostKey, true, "ignored"), std::string("yes"));
        QCOMPARE(replyFor(PromptKind::HostKey, false, "yes"), std::string("no"));
        QCOMPARE(replyFor(PromptKind::Confirm, false, ""), std::string("no"));
        QCOMPARE(replyFor(PromptKind::Secret, true, "pass phrase"), std::string("pass phrase"));
    }

    // The question shows ssh's words whole (the fingerprint to compare) under a Russian
    // explanation, and Enter or Escape answer no.
    void theHostKeyQuestion()
    {
        const auto box = makeQuestionBox(PromptKind::HostKey, QString::fromLatin1(kHostKeyPrompt));
        QCOMPARE(box->windowTitle(), QStringLiteral("Подключение по SSH"));
        QVERIFY(box->text().contains(QStringLiteral("Ключ этого сервера ещё неизвестен")));
        QCOMPARE(box->informativeText(), QString::fromLatin1(kHostKeyPrompt));
        QCOMPARE(box->textFormat(), Qt::PlainText);
        // button() returns a QAbstractButton and defaultButton() a QPushButton; the cast gives
        // QCOMPARE two pointers of one type.
        QPushButton *yes = qobject_cast<QPushButton *>(box->button(QMessageBox::Yes));
        QPushButton *no = qobject_cast<QPushButton *>(box->button(QMessageBox::No));
        // Checked before the lines below use the pointers, so that a box without one of the
        // buttons fails here and does not crash.
        QVERIFY(yes && no);
        QCOMPARE(yes->text(), QStringLiteral("Доверять ключу и подключиться"));
        QCOMPARE(no->text(), QStringLiteral("Не подключаться"));
        QCOMPARE(box->defaultButton(), no);
        QCOMPARE(box->escapeButton(), no);
    }

    void sshsWordsAreNeverMarkup()
    {
        const auto box = makeQuestionBox(PromptKind::Confirm, QStringLiteral("<b>bold</b> <a href=x>link</a>?"));
        // The box's textFormat belongs to its main text. The informative text sits in a label of
        // Qt's own, reachable only by its object name; should Qt rename it, the next check fails.
        auto *said = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
        QVERIFY(said);
        // The format is the telling check: a label that rendered the tags would still return the
        // same string from text().
        QCOMPARE(said->textFormat(), Qt::PlainText);
        QCOMPARE(said->text(), QStringLiteral("<b>bold</b> <a href=x>link</a>?"));
    }

    void aSecretIsTypedHidden()
    {
        SecretDialog d(QStringLiteral("Enter passphrase for key '/k': "));
        QCOMPARE(d.windowTitle(), QStringLiteral("Подключение по SSH"));
        QCOMPARE(d.edit()->echoMode(), QLineEdit::Password);
        // The label has no name to look for, so one label among all of the dialog's with the exact
        // prompt is enough.
        bool shown = false;
        for (QLabel *l : d.findChildren<QLabel *>())
            shown = shown || l->text() == QStringLiteral("Enter passphrase for key '/k': ");
        QVERIFY(shown);
        // The echo mode hides only what is drawn; typed() has to give back the characters
        // themselves, Cyrillic ones included.
        d.edit()->setText(QStringLiteral("секрет"));
        QCOMPARE(d.typed(), QStringLiteral("секрет"));
    }
};

// Makes the QApplication that the widgets need. The moc file follows because the Q_OBJECT class is
// defined in this source file.
QTEST_MAIN(AskpassTest)
#include "test_askpass.moc"
