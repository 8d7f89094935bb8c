// The viewer against the real administration object, loaded by ProgID from its module, over a
// store that the server's own tool filled: what the user does, from Connect to Delete.

#include "application.h"
#include "automation/automation.h"
#include "desktop.h"
#include "fakeadmin.h"
#include "listtools.h"
#include "listtotals.h"
#include "stringgrid.h"
#include "testwindow.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace ostrelo;
using testing::TestWindow;

namespace {

// URLs that take every path of the escaping: Cyrillic, "+", "%", blanks, quotes, ampersands.
const std::vector<std::string> kUrls = {
    "http://example.ru/Привет мир.html",
    "http://example.ru/a+b%20c?x=1&y=\"2\"",
    "http://example.ru/100% sure/'quoted' <tag>",
    "http://example.ru/%D0%9F already-encoded + plus",
    "https://пример.рф/путь/файл.txt?q=да&r=нет#frag",
};

QByteArray base64(const std::string &s)
{
    return QByteArray::fromStdString(s).toBase64();
}

QString jsonString(const std::string &s)
{
    QString out = QStringLiteral("\"");
    for (QChar c : QString::fromStdString(s)) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        out += c;
    }
    return out + QLatin1Char('"');
}

}  // namespace

class EndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("QORVAN_GATE_HOME", QDir(m_server.path()).filePath(QStringLiteral("server")).toUtf8());
        // The build's own registration (the module in-process), not one in the user's folder.
        qputenv("XDG_CONFIG_HOME", QDir(m_server.path()).filePath(QStringLiteral("config")).toUtf8());
        automation::coInitialize();
        viewer::registerClasses();
        const QString tool = QCoreApplication::applicationDirPath() + QStringLiteral("/qorvan-admin");

        QProcess init;
        init.start(tool, {QStringLiteral("init"), QStringLiteral("--password-stdin")});
        init.write("e2e password\n");
        init.closeWriteChannel();
        QVERIFY(init.waitForFinished(30000));
        QVERIFY2(init.exitCode() == 0, init.readAllStandardError().constData());

        QString lines = QStringLiteral("{\"user\": \"ivan\", \"display_name\": \"Иван Петров\"}\n");
        for (size_t i = 0; i < kUrls.size(); ++i)
            lines += QStringLiteral("{\"url\": %1, \"content_type\": \"text/plain; charset=utf-8\", \"body_base64\": \"%2\", "
                                    "\"user\": \"ivan\", \"private\": false, \"cache_time\": \"2026-12-01 10:00:00\"}\n")
                         .arg(jsonString(kUrls[i]), QString::fromLatin1(base64("body " + std::to_string(i))));
        QFile f(QDir(m_server.path()).filePath(QStringLiteral("objects.jsonl")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(lines.toUtf8());
        f.close();
        QProcess import;
        import.start(tool, {QStringLiteral("import"), f.fileName()});
        QVERIFY(import.waitForFinished(30000));
        QVERIFY2(import.exitCode() == 0, import.readAllStandardError().constData());
    }

    void listOpenSaveDelete()
    {
        TestWindow t;
        QStringList opened;
        widgets::setOpenWithDesktopHook([&](const QString &p) {
            opened << p;
            return true;
        });
        QTemporaryDir temp;
        t->TempDir->setText(temp.path() + "/");
        t->APIPass->setText(QStringLiteral("e2e password"));
        t->bbConnect->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        t->Detailed->setChecked(true);
        t->bbRefresh->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(t->StringGrid1->rowCount(), int(kUrls.size()) + 1);

        // Every URL comes back byte for byte through the server's encoding and DecodeURL, but
        // that escapes of UTF-8 characters show as those characters.
        std::vector<std::string> listed;
        for (int r = 1; r < t->StringGrid1->rowCount(); ++r)
            listed.emplace_back(t->StringGrid1->cellBytes(1, r));
        std::vector<std::string> expected = kUrls;
        expected[3] = "http://example.ru/П already-encoded + plus";
        std::sort(listed.begin(), listed.end());
        std::sort(expected.begin(), expected.end());
        QCOMPARE(listed, expected);

        // The first row is selected, with the client's name from the server.
        QCOMPARE(t->DispName->text(), QStringLiteral("Иван Петров"));
        QCOMPARE(t->TEUser->text(), QStringLiteral("ivan"));
        const std::string firstUrl(t->StringGrid1->cellBytes(1, 1));
        const auto index = std::find(kUrls.begin(), kUrls.end(), firstUrl) - kUrls.begin();
        const QByteArray body = QByteArray::fromStdString("body " + std::to_string(index));

        t->bbopen->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(opened.size(), 1);
        QFile openedFile(opened[0]);
        QVERIFY(openedFile.open(QIODevice::ReadOnly));
        QCOMPARE(openedFile.readAll(), body);
        QVERIFY(opened[0].endsWith(QStringLiteral(".txt")));

        const QString saved = temp.filePath(QStringLiteral("saved.bin"));
        widgets::SaveDialog::setExecuteHook([&](widgets::SaveDialog &d) {
            d.FileName = saved;
            return true;
        });
        t->bbSave->click();
        widgets::SaveDialog::setExecuteHook({});
        QFile savedFile(saved);
        QVERIFY(savedFile.open(QIODevice::ReadOnly));
        QCOMPARE(savedFile.readAll(), body);

        const qint64 deleted = t->session().SelHandle;
        const int rowsBefore = t->StringGrid1->rowCount();
        const int cursorRow = t->StringGrid1->currentRow();
        const QString next = t->StringGrid1->cell(0, cursorRow + 1);
        t->bbDelete->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        // The row leaves the grid; the cursor keeps its row number, now the next object's, and
        // the commands act on that one.
        QCOMPARE(t->StringGrid1->rowCount(), rowsBefore - 1);
        QCOMPARE(t->StringGrid1->currentRow(), cursorRow);
        QCOMPARE(QString::number(t->session().SelHandle), next);
        QCOMPARE(t->TEPach->text(), t->StringGrid1->cell(1, cursorRow));
        t->bbopen->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(opened.size(), 2);
        // The deleted object is gone from the server: the next listing lacks it.
        t->bbRefresh->click();
        QCOMPARE(t->StringGrid1->rowCount(), int(kUrls.size()));
        for (int r = 1; r < t->StringGrid1->rowCount(); ++r)
            QVERIFY(t->StringGrid1->cell(0, r) != QString::number(deleted));
        widgets::setOpenWithDesktopHook({});
    }

    void wrongPassword()
    {
        TestWindow t;
        t->APIPass->setText(QStringLiteral("not it"));
        t->bbConnect->click();
        QCOMPARE(t.errors.size(), 1);
        t->bbRefresh->click();
        QCOMPARE(t.errors.size(), 2);
        QVERIFY2(t.errors[1].contains(QStringLiteral("logged on"), Qt::CaseInsensitive), qPrintable(t.errors[1]));
    }

    // What the find shows goes, one by one, until "Стоп": the server holds what was not deleted.
    void deleteWhatWasFoundWithAStop()
    {
        TestWindow t;
        t->APIPass->setText(QStringLiteral("e2e password"));
        t->bbConnect->click();
        t->bbRefresh->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        const int before = t->StringGrid1->rowCount() - 1;
        viewer::ListTools &tools = *t->Tools;
        tools.setFindText(QStringLiteral("EXAMPLE.ru"));
        const std::vector<int> shown = tools.shownRows();
        QVERIFY(shown.size() >= 3);
        QStringList handles;
        for (const int r : shown)
            handles << t->StringGrid1->cell(0, r);

        // The first one shown is deleted behind the list's back: its delete fails.
        std::int64_t gone = handles[0].toLongLong();
        automation::callMethod(t->session().admin().object(), "APIHTTPCacheDelete", {automation::Arg::i8Ref(gone)});
        t.questionAnswer = 0;
        t.stopAt = 3;
        tools.deleteShown();
        QCOMPARE(t.questions.size(), 1);
        QVERIFY2(t.questions[0].contains(viewer::objectCount(qint64(shown.size()))), qPrintable(t.questions[0]));
        QCOMPARE(t.infos.size(), 1);
        QVERIFY2(t.infos[0].startsWith(QStringLiteral("Удалено объектов: 2. Не удалось удалить: 1.")), qPrintable(t.infos[0]));
        QVERIFY2(t.infos[0].contains(handles[0]), qPrintable(t.infos[0]));
        QCOMPARE(t->StringGrid1->rowCount() - 1, before - 2);

        // The server's own listing: the three are gone, the rest is there.
        t->bbRefresh->click();
        QCOMPARE(t->StringGrid1->rowCount() - 1, before - 3);
        QStringList listed;
        for (int r = 1; r < t->StringGrid1->rowCount(); ++r)
            listed << t->StringGrid1->cell(0, r);
        for (int i = 0; i < handles.size(); ++i)
            QCOMPARE(listed.contains(handles[i]), i >= 3);
    }

private:
    QTemporaryDir m_server;
};

QTEST_MAIN(EndToEndTest)
#include "test_endtoend.moc"
