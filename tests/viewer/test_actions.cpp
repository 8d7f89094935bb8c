/*
 * Clicks the viewer window's own buttons and menu actions and checks what reaches the disk, the
 * server double and the desktop when a cached object is opened, saved or deleted or the temporary
 * folder is cleared. A typical test makes a FakeAdminRegistration, connects, fills the FakeAdmin's
 * contents by handle, sets SelHandle, calls EnabledBtn(true) and clicks. init() and cleanup() set
 * and remove the process-wide hooks around every test, and m_opened collects the paths handed to
 * the desktop. Some tests also change the umask, PATH or TMPDIR and put them back. Cases about
 * another user's files need root and are skipped otherwise.
 */
#include "automation/automation.h"
#include "desktop.h"
#include "fakeadmin.h"
#include "stream/stream.h"
#include "stringgrid.h"
#include "tempfolder.h"
#include "testwindow.h"
#include "listtools.h"
#include "listtotals.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrelo;
using testing::FakeAdminRegistration;
using testing::TestWindow;

namespace {

// A missing file and an empty one both give an empty array, so a test that cares about the
// difference has to check for the file itself.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// QVERIFY returns from this helper alone: the failure is recorded, but the calling test goes on to
// its next line.
void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// Counts the streams made and lets a test see whether they are gone.
struct StreamWatch {
    // Weak references, so that watching a stream does not keep it alive and spoil the check for
    // its release.
    std::vector<std::weak_ptr<automation::Dispatch>> made;
    // Declared after made, so the list exists before the factory that appends to it and is
    // destroyed after it.
    automation::ScopedClassRegistration reg{"ADODB.Stream", [this]() -> automation::DispatchPtr {
                                                auto s = std::make_shared<stream::Stream>();
                                                made.push_back(s);
                                                return s;
                                            }};
    // Also true when no stream was made at all, so a test has to check the size of made as well to
    // prove anything.
    bool allReleased() const
    {
        return std::all_of(made.begin(), made.end(), [](const auto &w) { return w.expired(); });
    }
};

// A second account on this machine, made for the test and removed after it; only the superuser
// can make one. Runs code as that user in a child process.
class SecondUser final {
public:
    SecondUser()
    {
        if (::geteuid() != 0)
            return;
        // The process number keeps test runs that are going on at the same time from asking for
        // the same account name.
        m_name = "ostrelo-t" + std::to_string(::getpid());
        // useradd takes the account files' lock; another program may hold it for a moment, or
        // for longer on a loaded machine.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!m_made) {
            // A failure of any kind is tried again, about every 200 ms, because run() does not
            // tell a busy lock from another error. When the deadline passes m_made stays false and
            // the tests skip their second-user cases.
            m_made = run({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", m_name});
            if (m_made || std::chrono::steady_clock::now() > deadline)
                break;
            ::usleep(200 * 1000);
        }
        // If the new account cannot be looked up, both ids stay 0 and isMade() reports false,
        // although m_made still makes the destructor remove the account.
        if (const passwd *pw = m_made ? ::getpwnam(m_name.c_str()) : nullptr) {
            m_uid = pw->pw_uid;
            m_gid = pw->pw_gid;
        }
    }
    ~SecondUser()
    {
        // The same lock: an account left behind would pile up on the machine.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The loop ends when userdel succeeds, when the account can no longer be found, or at the
        // deadline. The lookup matters because userdel can report an error after the account
        // itself has gone.
        while (m_made && !run({"userdel", "-f", m_name}) && ::getpwnam(m_name.c_str()) &&
               std::chrono::steady_clock::now() < deadline)
            ::usleep(200 * 1000);
    }
    // A copy would delete the same account a second time.
    SecondUser(const SecondUser &) = delete;
    SecondUser &operator=(const SecondUser &) = delete;

    // Uid 0 counts as not made: as() would otherwise run its code as the superuser and the tests
    // of another user's files would prove nothing.
    bool isMade() const { return m_made && m_uid != 0; }
    uid_t uid() const { return m_uid; }

    // Runs f as this user in a child; true when it returned true. Otherwise lastError() says
    // which step failed and why.
    bool as(const std::function<bool()> &f) const
    {
        // An empty text is what stands for success at the end, so the message of an earlier call
        // must go first.
        m_lastError.clear();
        int report[2];
        // The pipe carries the child's failure text back. O_CLOEXEC keeps its ends out of any
        // program started later, which could otherwise hold the write end open.
        if (::pipe2(report, O_CLOEXEC) != 0) {
            m_lastError = QStringLiteral("pipe: ") + QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        const pid_t pid = ::fork();
        // The child works on a copy of memory, so of what f does only its return value and its
        // effects outside the process, such as files, reach the parent. It leaves through _exit,
        // which skips destructors and exit handlers; otherwise it could remove the parent's
        // temporary folders.
        if (pid == 0) {
            ::close(report[0]);
            // The order is fixed: once setuid has given up root, the groups can no longer be
            // changed. The chain stops at the first step that fails, so errno still belongs to
            // that step, and step is null when all went well.
            const char *step = ::setgroups(0, nullptr) != 0 ? "setgroups"
                               : ::setgid(m_gid) != 0       ? "setgid"
                               : ::setuid(m_uid) != 0       ? "setuid"
                               : !f()                       ? "the code run as the second user"
                                                            : nullptr;
            if (step) {
                char message[256];
                // snprintf returns the length the full text would have had, so the write below is
                // capped: a text of 300 characters is sent as the 255 that fit.
                const int n = std::snprintf(message, sizeof message, "%s failed: %s", step, std::strerror(errno));
                if (n > 0 && ::write(report[1], message, std::min<size_t>(size_t(n), sizeof message - 1)) < 0)
                    ::_exit(2);
            }
            ::_exit(step ? 1 : 0);
        }
        // Saved at once because the close that follows may overwrite errno.
        const int forkErrno = errno;
        ::close(report[1]);
        if (pid < 0) {
            ::close(report[0]);
            m_lastError = QStringLiteral("fork: ") + QString::fromLocal8Bit(std::strerror(forkErrno));
            return false;
        }
        QByteArray message;
        char buffer[256];
        // Reads to the end of the pipe, which comes only when no write end is open: the parent has
        // just closed its own, and the child's goes when it exits. A read broken off by a signal
        // is repeated; any other error ends the loop.
        for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
            if (n > 0)
                message.append(buffer, n);
            else if (errno != EINTR)
                break;
        }
        ::close(report[0]);
        // Waiting also collects the child, so that no zombie process is left. The call is repeated
        // when a signal interrupts it.
        int status = 0;
        pid_t waited;
        do
            waited = ::waitpid(pid, &status, 0);
        while (waited < 0 && errno == EINTR);
        // From here exactly one outcome is described. The child's own text is used only after a
        // normal exit with a non-zero code, since a child killed by a signal may have sent
        // nothing.
        if (waited != pid)
            m_lastError = QStringLiteral("waitpid: ") + QString::fromLocal8Bit(std::strerror(errno));
        else if (WIFSIGNALED(status))
            m_lastError = QStringLiteral("the child ended by signal %1").arg(WTERMSIG(status));
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            m_lastError = QString::fromLocal8Bit(message.isEmpty() ? QByteArray("the child failed") : message) +
                          QStringLiteral(" (user %1, uid %2)").arg(QString::fromStdString(m_name)).arg(m_uid);
        return m_lastError.isEmpty();
    }
    const char *lastError() const
    {
        // The bytes are kept in a member so that the returned pointer outlives this call. It is
        // good until the next lastError() or the end of this object.
        m_lastErrorBytes = m_lastError.toLocal8Bit();
        return m_lastErrorBytes.constData();
    }

private:
    static bool run(const QStringList &command)
    {
        // The account tools live in the superuser's folders, which a test's PATH may lack.
        QString program = QStandardPaths::findExecutable(command.first());
        if (program.isEmpty())
            program = QStandardPaths::findExecutable(command.first(), {"/usr/sbin", "/sbin"});
        if (program.isEmpty())
            return false;
        QProcess p;
        p.start(program, command.mid(1));
        // A program that does not start, runs longer than 30 seconds, crashes or exits with a
        // non-zero code counts as failed.
        return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
    // The callers mix literals with m_name, a std::string, from which a QStringList cannot be
    // built directly.
    static bool run(std::initializer_list<std::string> command)
    {
        QStringList list;
        for (const std::string &c : command)
            list << QString::fromStdString(c);
        return run(list);
    }

    std::string m_name;
    bool m_made = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    // Mutable because as() and lastError() are const and yet have to store the message.
    mutable QString m_lastError;
    mutable QByteArray m_lastErrorBytes;
};

// Points the system's temporary folder somewhere else for as long as it lives.
class ScopedTmpDir final {
public:
    // Whether the variable was set is kept apart from its value, since an unset variable and an
    // empty one both read as an empty array and need different treatment at the end.
    explicit ScopedTmpDir(const QString &path) : m_old(qgetenv("TMPDIR")), m_had(qEnvironmentVariableIsSet("TMPDIR"))
    {
        qputenv("TMPDIR", path.toLocal8Bit());
    }
    ~ScopedTmpDir()
    {
        if (m_had)
            qputenv("TMPDIR", m_old);
        else
            qunsetenv("TMPDIR");
    }

private:
    QByteArray m_old;
    bool m_had;
};

// Hidden and System are included so that dot files and broken links show up too. Names sort by
// case, so "Tmp_1.htm" comes before "tmp_2". A folder that does not exist gives an empty list, the
// same as an empty folder.
QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Connected, with object 9 a PDF in the temporary folder dir and selected, the commands on.
void readyToOpenAPdf(TestWindow &t, FakeAdminRegistration &reg, const QTemporaryDir &dir)
{
    // The registration must already be there when Connect is clicked: that click creates the
    // FakeAdmin which last() returns, so its contents can be filled only afterwards.
    t->APIPass->setText(QStringLiteral("secret"));
    t->bbConnect->click();
    reg.last()->contents[9] = std::string("%PDF-1.4");
    t->TempDir->setText(dir.path() + "/");
    t->TEContext->setText(QStringLiteral("application/pdf"));
    // The selection is set by hand, without a listing, so the grid plays no part. The commands
    // then have to be switched on, because click() does nothing on a disabled button.
    t->session().SelHandle = 9;
    t->EnabledBtn(true);
}

}  // namespace

// Each test builds its own window, so tests share only m_opened and the process-wide hooks. A
// function whose name ends in _data supplies rows for the test of the same name, which runs once
// per row with init() and cleanup() around it.
class ActionsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { automation::coInitialize(); }

    void init()
    {
        // A test may have put a watched stream class in its place.
        stream::registerStreamClass();
        m_opened.clear();
        // Stands in for the desktop, so that no real program starts. Returning true means that a
        // program took the file; a test of the failing case puts in its own hook.
        widgets::setOpenWithDesktopHook([this](const QString &p) {
            m_opened << p;
            return true;
        });
    }

    // Runs after a failed test too. The hooks capture a test's local variables by reference or
    // this object, so none of them may stay behind.
    void cleanup()
    {
        widgets::setOpenWithDesktopHook({});
        widgets::SaveDialog::setExecuteHook({});
        widgets::setFolderBrowserHook({});
    }

    // The expected suffix depends on the exact text before the semicolon: "text/html;
    // charset=utf-8" gives .html, while a space before the semicolon gives .tmp. Case does not
    // matter, and a type that is unknown or has no suffix gives .tmp.
    void getExt_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("ext");
        QTest::newRow("plain") << "image/png" << ".png";
        QTest::newRow("parameters") << "text/html; charset=utf-8" << ".html";
        QTest::newRow("space before ;") << "text/html ;charset=utf-8" << ".tmp";
        QTest::newRow("upper case") << "TEXT/HTML" << ".html";
        QTest::newRow("alias") << "application/x-javascript" << ".js";
        QTest::newRow("unknown") << "application/x-no-such-type" << ".tmp";
        QTest::newRow("no suffix") << "inode/directory" << ".tmp";
        QTest::newRow("empty") << "" << ".tmp";
    }

    void getExt()
    {
        QFETCH(QString, type);
        QFETCH(QString, ext);
        TestWindow t;
        QCOMPARE(QString::fromStdString(t->GetExt(type.toStdString())), ext);
    }

    void tempFileNames_data()
    {
        QTest::addColumn<QString>("dir");
        QTest::addColumn<qint64>("handle");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("name");
        // An empty folder text stands for a folder of this user's own below the temporary folder.
        // With /tmp and uid 1000, handle 5 as a GIF becomes /tmp/ostrelo-1000/Tmp_5.gif.
        const QString priv = QDir::tempPath() + QStringLiteral("/ostrelo-") + QString::number(::getuid()) + "/";
        QTest::newRow("folder") << "/srv/t/" << qint64(1234) << "image/gif" << "/srv/t/Tmp_1234.gif";
        // Handles may be negative, and the sign goes into the name.
        QTest::newRow("negative") << "/srv/t/" << qint64(-7) << "image/gif" << "/srv/t/Tmp_-7.gif";
        QTest::newRow("no separator") << "/srv/t" << qint64(5) << "image/gif" << "/srv/t/Tmp_5.gif";
        QTest::newRow("empty folder text") << "" << qint64(5) << "image/gif" << priv + "Tmp_5.gif";
        QTest::newRow("unknown type") << "/r/" << qint64(5) << "x/y" << "/r/Tmp_5.tmp";
        QTest::newRow("parameters") << "/r/" << qint64(5) << "text/html; charset=utf-8" << "/r/Tmp_5.html";
    }

    void tempFileNames()
    {
        QFETCH(QString, dir);
        QFETCH(qint64, handle);
        QFETCH(QString, type);
        QFETCH(QString, name);
        TestWindow t;
        t->TempDir->setText(dir);
        t->session().SelHandle = handle;
        // The name is put together from the folder, the handle and the suffix alone, so this test
        // needs neither a connection nor folders that exist.
        QCOMPARE(QString::fromStdString(t->TempFileName(t->GetExt(type.toStdString()))), name);
    }

    // The steps build on one another: a save before any connect, then a good save, a failed read
    // and a failed write. The streams are checked for release along the way, so a stream that
    // leaks when an exception is thrown is noticed.
    void saveFile()
    {
        FakeAdminRegistration reg;
        StreamWatch streams;
        QTemporaryDir dir;
        TestWindow t;
        const QString target = dir.filePath(QStringLiteral("out.bin"));

        // Before any connect: the stream is made and released, no file is written.
        try {
            t->SaveFile(1, target.toStdString());
            QFAIL("no failure");
        } catch (const std::exception &e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Invalid variant operation"));
        }
        // The count comes first because allReleased() would also be true if no stream had been
        // made.
        QCOMPARE(streams.made.size(), size_t(1));
        QVERIFY(streams.allReleased());
        QVERIFY(!QFile::exists(target));

        t->APIPass->setText(QStringLiteral("secret"));
        t->bbConnect->click();
        // Holding the pointer keeps the fake alive to the end of the test, whatever the window
        // does with its own reference.
        auto admin = reg.last();
        admin->contents[7] = std::string("new content");

        // An existing longer file is replaced whole.
        writeFile(target, QByteArray(1000, 'x'));
        t->SaveFile(7, target.toStdString());
        // The new content has 11 bytes and the old file had 1000, so a write without truncation
        // would leave a tail of x here.
        QCOMPARE(readAll(target), QByteArray("new content"));
        QVERIFY(streams.allReleased());

        // A failing read leaves the existing file as it was.
        t->SaveFile(7, target.toStdString());
        writeFile(target, QByteArray("keep me"));
        // Handle 99 is not in contents, so the fake throws before it writes to the stream. The
        // file must therefore not be opened for writing until the read has succeeded.
        QVERIFY_THROWS_EXCEPTION(std::exception, t->SaveFile(99, target.toStdString()));
        QCOMPARE(readAll(target), QByteArray("keep me"));

        // A folder that does not exist: the stream says what failed.
        const QString missing = dir.filePath(QStringLiteral("nope/out.bin"));
        try {
            t->SaveFile(7, missing.toStdString());
            QFAIL("no failure");
        } catch (const std::exception &e) {
            // The message has to name the folder that is missing, so that the user can see which
            // part of the path is wrong.
            QVERIFY2(QString::fromUtf8(e.what()).contains(dir.filePath(QStringLiteral("nope"))), e.what());
        }
        QVERIFY(!QFile::exists(missing));
        QVERIFY(streams.allReleased());
    }

    // Both the type and the content can stop a file from being opened. ELF bytes are held back
    // even under image/png, and a shell script type is held back even when the content has no #!
    // line. JavaScript is still handed over.
    void openCommand_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("ext");
        QTest::addColumn<bool>("handedOver");
        // The literal is split after \x7f because a hex escape takes in every hex digit that
        // follows, and the E of ELF is one.
        static const char elfBytes[] = "\x7f" "ELF\x02\x01\x01\x00 payload";
        // The length comes from sizeof because the bytes contain a NUL, at which a length found by
        // searching would stop. One is taken off for the terminator, which leaves 16 bytes.
        const QByteArray elf(elfBytes, sizeof elfBytes - 1);
        QTest::newRow("picture") << "image/png" << QByteArray("\x89PNG\r\n\x1a\n") << ".png" << true;
        QTest::newRow("JSON") << "application/json" << QByteArray("{\"a\": 1}") << ".json" << true;
        QTest::newRow("JavaScript") << "application/javascript" << QByteArray("var a = 1;") << ".js" << true;
        QTest::newRow("executable") << "application/x-executable" << elf << ".tmp" << false;
        QTest::newRow("ELF as bytes") << "application/octet-stream" << elf << ".tmp" << false;
        QTest::newRow("ELF as a picture") << "image/png" << elf << ".png" << false;
        QTest::newRow("desktop launcher") << "application/x-desktop" << QByteArray("[Desktop Entry]\n") << ".desktop"
                                          << false;
        QTest::newRow("shell script") << "application/x-shellscript" << QByteArray("echo") << ".sh" << false;
        QTest::newRow("x-sh script") << "application/x-sh" << QByteArray("#!/bin/sh\necho") << ".tmp" << false;
        QTest::newRow("windows program") << "application/x-ms-dos-executable" << QByteArray("MZ\x90") << ".exe"
                                         << false;
        QTest::newRow("x-msdownload") << "application/x-msdownload" << QByteArray("MZ\x90") << ".tmp" << false;
    }

    void openCommand()
    {
        QFETCH(QString, type);
        QFETCH(QByteArray, content);
        QFETCH(QString, ext);
        QFETCH(bool, handedOver);
        FakeAdminRegistration reg;
        QTemporaryDir dir;
        TestWindow t;
        t->APIPass->setText(QStringLiteral("secret"));
        t->bbConnect->click();
        reg.last()->contents[42] = content.toStdString();
        t->TempDir->setText(dir.path() + "/");
        t->TEContext->setText(type);
        t->session().SelHandle = 42;
        t->EnabledBtn(true);
        const QString file = dir.path() + QStringLiteral("/Tmp_42") + ext;

        // Open's files are for this user alone, whatever the umask would give.
        const mode_t umaskBefore = ::umask(0);
        // Opening twice shows that the file left by the first click does not get in the way: the
        // same name is used again and no second file appears. With the umask at 0, the 0600
        // checked below must come from the code that creates the file.
        t->bbopen->click();
        t->bbopen->click();
        ::umask(umaskBefore);
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(readAll(file), content);
        // The exact listing also shows that no helper file is left beside the result.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QFileInfo(file).fileName()});
        struct stat st {};
        QCOMPARE(::stat(file.toLocal8Bit().constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
        if (handedOver) {
            QCOMPARE(m_opened, (QStringList{file, file}));
            QVERIFY(t.infos.isEmpty());
        } else {
            QVERIFY(m_opened.isEmpty());
            // One box per click. The file has been written in this case too, as checked above, so
            // the box can tell the user where it is instead of starting it.
            QCOMPARE(t.infos.size(), 2);
            QVERIFY(t.infos[0].contains(file));
        }
    }

    // When the desktop has no program for the file, an information box says where it is.
    void openTellsWhenNoProgramOpensTheFile()
    {
        FakeAdminRegistration reg;
        QTemporaryDir dir;
        TestWindow t;
        readyToOpenAPdf(t, reg, dir);
        // Replaces the hook that init() set. Returning false reports that no program took the
        // file.
        widgets::setOpenWithDesktopHook([this](const QString &p) {
            m_opened << p;
            return false;
        });
        t->bbopen->click();
        const QString file = dir.path() + QStringLiteral("/Tmp_9.pdf");
        QCOMPARE(m_opened, QStringList{file});
        QVERIFY(t.errors.isEmpty());
        QCOMPARE(t.infos.size(), 1);
        // The box has to give the path, the type and the reason, so that the user can find the
        // file and knows which type has no program.
        QVERIFY2(t.infos[0].contains(file) && t.infos[0].contains(QStringLiteral("application/pdf")) &&
                     t.infos[0].contains(QStringLiteral("не назначена программа")),
                 qPrintable(t.infos[0]));
        // The file stays in the folder although nothing opened it, because the box has just
        // pointed the user to it.
        QCOMPARE(readAll(file), QByteArray("%PDF-1.4"));
    }

    // A file that cannot be written is named by its path in the folder, not by the descriptor
    // path it was written through.
    void openNamesTheFileItCouldNotWrite()
    {
        FakeAdminRegistration reg;
        QTemporaryDir dir;
        TestWindow t;
        t->APIPass->setText(QStringLiteral("secret"));
        t->bbConnect->click();
        reg.last()->contents[9] = std::string("%PDF-1.4");
        // A folder that already has the file's name makes the write fail for root as well, whom
        // permission bits would not stop.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("Tmp_9.pdf")));
        t->TempDir->setText(dir.path() + "/");
        t->TEContext->setText(QStringLiteral("application/pdf"));
        t->session().SelHandle = 9;
        t->EnabledBtn(true);
        t->bbopen->click();
        QCOMPARE(t.errors.size(), 1);
        const QString file = dir.path() + QStringLiteral("/Tmp_9.pdf");
        // The quotes show that the whole path is given as one name. A path under /proc/ would mean
        // nothing to the user.
        QVERIFY2(t.errors[0].contains(QStringLiteral("'") + file + QStringLiteral("'")) &&
                     !t.errors[0].contains(QStringLiteral("/proc/")),
                 qPrintable(t.errors[0]));
        QVERIFY(m_opened.isEmpty());
    }

    // The desktop's opener itself: xdg-open's exit code tells whether a program took the file,
    // and Open's box says which failure it was.
    void theDesktopOpenerReportsNoProgram_data()
    {
        QTest::addColumn<int>("exitCode");  // -1: there is no xdg-open at all
        QTest::addColumn<int>("failures");
        QTest::addColumn<bool>("noProgram");
        QTest::addColumn<QString>("box");
        // Success makes no callback at all. Exit code 3 and a missing xdg-open both count as
        // having no program, while code 4 is reported as an error of the program, with the code in
        // the text.
        QTest::newRow("opened") << 0 << 0 << false << QString();
        QTest::newRow("no program for the type") << 3 << 1 << true << QStringLiteral("не назначена программа");
        QTest::newRow("the program failed") << 4 << 1 << false << QStringLiteral("сообщила об ошибке (код выхода 4)");
        QTest::newRow("no xdg-open") << -1 << 1 << true << QStringLiteral("не назначена программа");
    }

    void theDesktopOpenerReportsNoProgram()
    {
        QFETCH(int, exitCode);
        QFETCH(int, failures);
        QFETCH(bool, noProgram);
        QFETCH(QString, box);
        // Takes away the hook from init(), so that the real opener runs and looks for xdg-open.
        widgets::setOpenWithDesktopHook({});
        QTemporaryDir bin;
        const QString args = bin.filePath(QStringLiteral("args"));
        if (exitCode >= 0) {
            writeFile(bin.filePath(QStringLiteral("xdg-open")),
                      QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\nexit %2\n").arg(args).arg(exitCode).toUtf8());
            QFile::setPermissions(bin.filePath(QStringLiteral("xdg-open")), QFile::ReadOwner | QFile::ExeOwner);
        }
        const QByteArray path = qgetenv("PATH");
        // With this folder as the whole PATH, the machine's own xdg-open cannot be found. PATH is
        // put back straight after the call, so the program has to be looked up before
        // openWithDesktop returns.
        qputenv("PATH", bin.path().toLocal8Bit());
        int calls = 0;
        widgets::OpenFailure failure;
        widgets::openWithDesktop(QStringLiteral("/some folder/Tmp_1.pdf"), [&](const widgets::OpenFailure &f) {
            ++calls;
            failure = f;
        });
        qputenv("PATH", path);
        if (exitCode >= 0) {
            // The file appears before its text is written, so waiting for it to exist is not
            // enough; the final newline shows that the script has finished writing.
            QTRY_VERIFY(QFile::exists(args) && readAll(args).endsWith('\n'));
            // A single line proves that the path with a space arrived as one argument.
            QCOMPARE(readAll(args), QByteArray("/some folder/Tmp_1.pdf\n"));
        }
        QTRY_COMPARE(calls, failures);
        // When no failure is expected, the comparison above passes at once. The extra wait gives a
        // late or repeated callback the time to show up.
        QTest::qWait(200);
        QCOMPARE(calls, failures);
        if (failures > 0)
            QCOMPARE(failure.noProgram, noProgram);

        // Through Open: the box names the failure.
        FakeAdminRegistration reg;
        QTemporaryDir dir;
        TestWindow t;
        readyToOpenAPdf(t, reg, dir);
        qputenv("PATH", bin.path().toLocal8Bit());
        t->bbopen->click();
        qputenv("PATH", path);
        QTRY_COMPARE(t.infos.size(), failures);
        // As above, the pause catches a box that should not appear or that appears twice.
        QTest::qWait(100);
        QCOMPARE(t.infos.size(), failures);
        if (failures > 0)
            QVERIFY2(t.infos[0].contains(box), qPrintable(t.infos[0]));
    }

    // A double click on the grid and the menu's Open lead to the same command as the button, so
    // neither may get past a button that is disabled. Nothing opens, and no error is shown either.
    void openNeedsTheButton()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        t->EnabledBtn(false);
        t->StringGrid1DblClick(nullptr);
        t->mOpen->trigger();
        QVERIFY(m_opened.isEmpty());
        QVERIFY(t.errors.isEmpty());
    }

    void saveAs_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("defaultExt");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("fileName");
        // The filter repeats the full type, parameters included, while the suffix comes from the
        // part before the semicolon. The proposed name is the handle and the suffix, without the
        // Tmp_ that Open uses.
        QTest::newRow("parameters") << "text/html; charset=utf-8" << ".html"
                                    << "text/html; charset=utf-8 (*.html)|*.html" << "-7.html";
        QTest::newRow("unknown") << "x/unknown" << ".tmp" << "x/unknown (*.tmp)|*.tmp" << "-7.tmp";
    }

    void saveAs()
    {
        QFETCH(QString, type);
        QFETCH(QString, defaultExt);
        QFETCH(QString, filter);
        QFETCH(QString, fileName);
        FakeAdminRegistration reg;
        QTemporaryDir dir;
        TestWindow t;
        t->APIPass->setText(QStringLiteral("secret"));
        t->bbConnect->click();
        reg.last()->contents[-7] = std::string("saved bytes");
        t->TempDir->setText(dir.path() + "/");
        t->TEContext->setText(type);
        t->session().SelHandle = -7;
        t->EnabledBtn(true);
        const QString chosen = dir.filePath(QStringLiteral("chosen.out"));

        widgets::SaveDialog seen;
        bool confirm = false;
        widgets::SaveDialog::setExecuteHook([&](widgets::SaveDialog &d) {
            // The dialog is copied before its name is changed, so seen holds what the program
            // proposed, not what the test chose.
            seen = d;
            if (confirm)
                d.FileName = chosen;
            return confirm;
        });
        // The first round cancels the dialog: the proposals can be checked, and no file may be
        // written.
        t->bbSave->click();
        QCOMPARE(seen.DefaultExt, defaultExt);
        QCOMPARE(seen.InitialDir, dir.path() + "/");
        QCOMPARE(seen.Filter, filter);
        QCOMPARE(seen.FileName, fileName);
        QVERIFY(!QFile::exists(chosen));

        confirm = true;
        // The second round confirms, and goes through the menu so that both ways into the command
        // are covered.
        t->mSave->trigger();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(readAll(chosen), QByteArray("saved bytes"));
    }

    // A saved file is the user's to share: the usual mode for a new file, the old mode for a
    // replaced one, and a link at the chosen name writes the link's target.
    void saveAsFileModesAndLinks()
    {
        FakeAdminRegistration reg;
        QTemporaryDir dir;
        TestWindow t;
        t->APIPass->setText(QStringLiteral("secret"));
        t->bbConnect->click();
        reg.last()->contents[5] = std::string("object five");
        t->session().SelHandle = 5;
        t->EnabledBtn(true);
        QString chosen;
        widgets::SaveDialog::setExecuteHook([&](widgets::SaveDialog &d) {
            d.FileName = chosen;
            return true;
        });
        // lstat looks at the name itself and does not follow a link. The value for a failure,
        // 07777, matches none of the modes expected below.
        auto modeOf = [](const QString &path) {
            struct stat st {};
            return ::lstat(path.toLocal8Bit().constData(), &st) == 0 ? st.st_mode & 07777 : 07777u;
        };

        chosen = dir.filePath(QStringLiteral("new.bin"));
        // A fixed umask makes the result certain: 0666 without 002 is 0664. A file left at the
        // 0600 that Open uses would be caught here.
        const mode_t umaskBefore = ::umask(002);
        t->bbSave->click();
        ::umask(umaskBefore);
        QCOMPARE(modeOf(chosen), 0664u);

        chosen = dir.filePath(QStringLiteral("kept.bin"));
        // The old mode, 0640, must survive the save; the mode of a new file would take its place
        // if the file were simply swapped for a fresh one.
        writeFile(chosen, "old");
        ::chmod(chosen.toLocal8Bit().constData(), 0640);
        t->bbSave->click();
        QCOMPARE(readAll(chosen), QByteArray("object five"));
        QCOMPARE(modeOf(chosen), 0640u);

        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("real")));
        writeFile(dir.filePath(QStringLiteral("real/target.bin")), "old");
        chosen = dir.filePath(QStringLiteral("link.bin"));
        // The link's target is relative, so it has to be resolved from the folder of the link and
        // not from the program's working folder.
        QVERIFY(QFile::link(QStringLiteral("real/target.bin"), chosen));
        t->bbSave->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        // A save that replaced the name itself would turn the link into a plain file and leave the
        // target with its old text.
        QVERIFY(QFileInfo(chosen).isSymLink());
        QCOMPARE(readAll(dir.filePath(QStringLiteral("real/target.bin"))), QByteArray("object five"));
        // Hidden entries are listed too, so a helper file left behind by any of the three saves
        // would show up here.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                 (QStringList{"kept.bin", "link.bin", "new.bin", "real"}));
    }

    void deleteCommand()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        t->APIPass->setText(QStringLiteral("secret"));
        t->bbConnect->click();
        t->EnabledBtn(true);
        // The lowest 32-bit value, used to show that a negative handle arrives unchanged.
        // FakeAdmin refuses a handle that does not come as a 64-bit number by reference.
        t->session().SelHandle = -2147483648LL;
        t->TEPach->setText(QStringLiteral("/kept"));
        t->bbDelete->click();
        t->mDelete->trigger();
        QCOMPARE(reg.last()->deleted, std::vector<std::int64_t>({-2147483648LL, -2147483648LL}));
        // There was no listing, so no row belongs to the deleted object. The selection and the
        // panel then stay as they are, and the second delete sends the same handle again.
        QCOMPARE(t->session().SelHandle, -2147483648LL);
        QCOMPARE(t->TEPach->text(), QStringLiteral("/kept"));
    }

    // A right click selects the row under it before the menu opens: the menu's Delete removes
    // that object, its row leaves the grid and the panel shows the row that moved up.
    void rightClickThenDelete()
    {
        FakeAdminRegistration reg;
        TestWindow t;
        // Must be set before Connect, because it fills the object at the moment it is made.
        reg.prepare = [](testing::FakeAdmin &a) { a.objects = testing::makeObjects(5, "T", false); };
        t->APIPass->setText(QStringLiteral("secret"));
        t->bbConnect->click();
        t->resize(747, 471);
        t->show();
        // The click below needs real positions, and a row has a place on the screen only once the
        // window has been laid out and shown.
        QVERIFY(QTest::qWaitForWindowExposed(&t.w()));
        t->bbRefresh->click();
        QCOMPARE(t->StringGrid1->currentRow(), 1);
        // Column 0 holds the handle. The values are read from the grid before the delete, because
        // the rows below move up and the test should not depend on the listing's order.
        const QString third = t->StringGrid1->cell(0, 3);
        const QString fourth = t->StringGrid1->cell(0, 4);
        widgets::StringGrid *grid = t->StringGrid1;
        // Grid rows count the header, model rows do not: grid row 3 with one fixed row is model
        // row 2.
        const QPoint at = grid->visualRect(grid->model()->index(3 - grid->fixedRows(), 1)).center();
        QTest::mouseClick(grid->viewport(), Qt::RightButton, {}, at);
        // Row 1 was current after the refresh, so the new handle proves that the right button
        // alone moved the selection.
        QCOMPARE(QString::number(t->session().SelHandle), third);
        t->mDelete->trigger();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(reg.last()->deleted, std::vector<std::int64_t>({third.toLongLong()}));
        // Five objects and the header made 6 rows, so one delete leaves 5. The current row keeps
        // its number, 3, and now holds what was row 4.
        QCOMPARE(grid->rowCount(), 5);
        QCOMPARE(grid->currentRow(), 3);
        QCOMPARE(grid->cell(0, 3), fourth);
        QCOMPARE(QString::number(t->session().SelHandle), fourth);
        QCOMPARE(t->TEPach->text(), grid->cell(1, 3));

        // Deleting every object leaves nothing to act on: the header stays a header, over no
        // row, as after a listing that found nothing or the delete of all shown rows.
        const QStringList header = [&] {
            QStringList h;
            for (int c = 0; c < grid->colCount(); ++c)
                h << grid->cell(c, 0);
            return h;
        }();
        // Four objects are left, and there is no new selection between the clicks: each delete
        // must itself select the next object.
        for (int i = 0; i < 4; ++i)
            t->bbDelete->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        // The grid still counts its header as a row while the model behind it has none.
        QCOMPARE(grid->rowCount(), 1);
        QCOMPARE(grid->fixedRows(), 1);
        QCOMPARE(grid->gridModel()->rowCount(), 0);
        for (int c = 0; c < grid->colCount(); ++c)
            QCOMPARE(grid->cell(c, 0), header[c]);
        QVERIFY(!t->bbopen->isEnabled() && !t->bbSave->isEnabled() && !t->mDelete->isEnabled());
        QCOMPARE(t->session().SelHandle, 0);
        QVERIFY(t->TEPach->text().isEmpty());
        // Pending events are let through first, so that an update of the status line that was put
        // off has taken place.
        QApplication::processEvents();
        QCOMPARE(t->Tools->StatusLine->text(), viewer::totalsText(0, 0));
        QCOMPARE(reg.last()->deleted.size(), size_t(5));
    }

    void clearTempFolder()
    {
        QTemporaryDir dir;
        const QString d = dir.path();
        // The prefix counts in any case and with any ending, so TMP_7 and tmp_x.y.z go as well as
        // Tmp_12.htm, while report.txt is left alone.
        for (const char *name : {"Tmp_12.htm", "TMP_7", "report.txt", "tmp_x.y.z"})
            writeFile(d + "/" + name, "x");
        QDir(d).mkdir(QStringLiteral("Tmp_old"));
        writeFile(d + "/Tmp_3.gif", "x");
        // A file without write permission stays, as does the folder Tmp_old, although the names of
        // both match.
        QFile::setPermissions(d + "/Tmp_3.gif", QFile::ReadOwner | QFile::ReadUser);
        TestWindow t;
        // Without the trailing separator: the same folder is addressed.
        t->TempDir->setText(d);
        t->ddClearTemDir->click();
        QCOMPARE(QDir(d).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
                 (QStringList{"Tmp_3.gif", "Tmp_old", "report.txt"}));

        t->TempDir->setText(d + "/missing/");
        t->ddClearTemDir->click();
        // A folder that does not exist has nothing to clear, so it is not reported as an error.
        QVERIFY(t.errors.isEmpty());
    }

    // Open refuses a folder where another user could swap the file before the desktop opens it.
    void openRefusesFoldersOthersMayWriteInto_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("refusal");
        // Write permission for the group counts the same as for everyone. Under the sticky bit
        // only the owner of a file, the owner of the folder or root may rename or remove it, which
        // is why 1777 passes and 0777 does not.
        QTest::newRow("0700") << 0700 << "";
        QTest::newRow("0755") << 0755 << "";
        QTest::newRow("sticky 1777") << 01777 << "";
        QTest::newRow("sticky 1770") << 01770 << "";
        QTest::newRow("0777") << 0777 << "has no sticky bit";
        QTest::newRow("0757") << 0757 << "has no sticky bit";
        QTest::newRow("group 0770") << 0770 << "has no sticky bit";
    }

    void openRefusesFoldersOthersMayWriteInto()
    {
        QFETCH(int, mode);
        QFETCH(QString, refusal);
        FakeAdminRegistration reg;
        QTemporaryDir dir;
        const QString shared = dir.filePath(QStringLiteral("shared"));
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("shared")));
        // Set in a separate step because the umask takes bits away from the mode given to mkdir.
        QCOMPARE(::chmod(shared.toLocal8Bit().constData(), static_cast<mode_t>(mode)), 0);
        TestWindow t;
        t->APIPass->setText(QStringLiteral("secret"));
        t->bbConnect->click();
        reg.last()->contents[8] = std::string("picture");
        t->TempDir->setText(shared + "/");
        t->TEContext->setText(QStringLiteral("image/png"));
        t->session().SelHandle = 8;
        t->EnabledBtn(true);
        t->bbopen->click();
        if (refusal.isEmpty()) {
            QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
            QCOMPARE(entries(shared), QStringList{"Tmp_8.png"});
            QCOMPARE(m_opened.size(), 1);
        } else {
            QCOMPARE(t.errors.size(), 1);
            QVERIFY2(t.errors[0].contains(shared) && t.errors[0].contains(refusal), qPrintable(t.errors[0]));
            // The refusal has to come before the file is made: an empty folder shows that nothing
            // was written first and checked later.
            QVERIFY(entries(shared).isEmpty());
            QVERIFY(m_opened.isEmpty());
        }
    }

    // Whose folders and links Open and Clear accept: another user's folder or link is refused
    // even when the superuser could write through it.
    void foldersAndLinksOfAnotherUser()
    {
        SecondUser other;
        if (!other.isMade())
            QSKIP("needs a second user, which only the superuser can create (CI runs as root)");
        FakeAdminRegistration reg;
        QTemporaryDir dir;
        const QString d = dir.path();
        const QByteArray theirs = (d + "/theirs").toLocal8Bit();
        const QByteArray victim = (d + "/victim").toLocal8Bit();
        // The folder behind the links belongs to the user running the test and holds names that
        // Clear would delete, so following a link by mistake shows up as a missing file.
        QVERIFY(QDir(d).mkdir(QStringLiteral("victim")));
        writeFile(d + "/victim/Tmp_1.htm", "keep");
        writeFile(d + "/victim/tmp_2", "keep");
        ::chmod(d.toLocal8Bit().constData(), 01777);
        // The folder above was opened to everyone first, because QTemporaryDir keeps its folder to
        // its owner and the second user has to create entries in it.
        QVERIFY2(other.as([&] { return ::mkdir(theirs.constData(), 0755) == 0; }), other.lastError());
        QVERIFY2(other.as([&] { return ::symlink(victim.constData(), (theirs + "-link").constData()) == 0; }), other.lastError());
        QVERIFY(::symlink(victim.constData(), (d + "/mine-link").toLocal8Bit().constData()) == 0);

        TestWindow t;
        t->APIPass->setText(QStringLiteral("secret"));
        t->bbConnect->click();
        reg.last()->contents[8] = std::string("picture");
        t->TEContext->setText(QStringLiteral("image/png"));
        t->session().SelHandle = 8;
        t->EnabledBtn(true);

        struct Case {
            QString folder;
            QString refusal;
        };
        // The last case has the foreign link in the middle of the path. Its sub folder does not
        // exist, so the refusal must come from the link and not from what lies behind it.
        const Case cases[] = {
            {d + "/theirs/", "belongs to another user"},
            {d + "/theirs-link/", "through a link of another user"},
            {d + "/theirs-link/sub/", "through a link of another user"},
        };
        for (const Case &c : cases) {
            t.errors.clear();
            t->TempDir->setText(c.folder);
            t->bbopen->click();
            t->ddClearTemDir->click();
            // One error from Open and one from Clear, which both have to check the folder.
            QCOMPARE(t.errors.size(), 2);
            for (const QString &e : t.errors)
                QVERIFY2(e.contains(c.refusal), qPrintable(c.folder + ": " + e));
        }
        QCOMPARE(entries(d + "/victim"), (QStringList{"Tmp_1.htm", "tmp_2"}));
        QVERIFY(m_opened.isEmpty());

        // A link of this user's own leads where it points; Clear deletes only this user's files.
        t.errors.clear();
        // Gives tmp_2 to the second user. Its name matches what Clear removes, so its owner is the
        // only thing that can save it.
        QCOMPARE(::chown((d + "/victim/tmp_2").toLocal8Bit().constData(), other.uid(), 0), 0);
        t->TempDir->setText(d + "/mine-link/");
        t->bbopen->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        // Open went through this user's own link and wrote Tmp_8.png into the folder it points to.
        QCOMPARE(entries(d + "/victim"), (QStringList{"Tmp_1.htm", "Tmp_8.png", "tmp_2"}));
        t->ddClearTemDir->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(entries(d + "/victim"), (QStringList{"tmp_2"}));
    }

    // With an empty folder text, Open and Clear use this user's private folder, which must be a
    // real folder of this user: not a link put in its place, not another user's folder.
    void thePrivateFolderIsCheckedBeforeUse()
    {
        FakeAdminRegistration reg;
        QTemporaryDir dir;
        const QString d = dir.path();
        // Must come before the window works out its folder, so that the private folder lies inside
        // this test's own directory and not in the machine's shared one.
        ScopedTmpDir tmp(d);
        const QString priv = d + "/ostrelo-" + QString::number(::getuid());
        QVERIFY(QDir(d).mkdir(QStringLiteral("victim")));
        writeFile(d + "/victim/Tmp_1.htm", "keep");
        writeFile(d + "/victim/tmp_2", "keep");

        TestWindow t;
        t->APIPass->setText(QStringLiteral("secret"));
        t->bbConnect->click();
        reg.last()->contents[8] = std::string("picture");
        t->TEContext->setText(QStringLiteral("image/png"));
        t->session().SelHandle = 8;
        t->EnabledBtn(true);
        t->TempDir->clear();

        // Nothing there yet: Clear does nothing and makes nothing; Open makes the folder, 0700.
        t->ddClearTemDir->click();
        QVERIFY(t.errors.isEmpty());
        QVERIFY(!QFileInfo::exists(priv));
        t->bbopen->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        QCOMPARE(entries(priv), QStringList{"Tmp_8.png"});
        // Qt keeps these flags in hex digits for owner, user, group and others. The mask takes in
        // all four, so any right for the group or for others makes the comparison fail.
        QCOMPARE(QFileInfo(priv).permissions() & 0x7777, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                           QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
        t->ddClearTemDir->click();
        QVERIFY(entries(priv).isEmpty());

        // A link in its place, to someone's folder: refused by both, nothing deleted or written.
        QVERIFY(QDir(priv).removeRecursively());
        QVERIFY(QFile::link(d + "/victim", priv));
        t->ddClearTemDir->click();
        t->bbopen->click();
        QCOMPARE(t.errors.size(), 2);
        for (const QString &e : t.errors)
            QVERIFY2(e.contains(QStringLiteral("is not a private folder of this user")), qPrintable(e));
        QCOMPARE(entries(d + "/victim"), (QStringList{"Tmp_1.htm", "tmp_2"}));
        // Still the one file opened before the link was put in place.
        QVERIFY(m_opened.size() == 1);

        // The same link, or a folder, made by another user.
        SecondUser other;
        // The cases above need no second user and have already been checked when the test stops
        // here.
        if (!other.isMade())
            QSKIP("the cases of another user's link and folder need a second user, which only the superuser can "
                  "create (CI runs as root)");
        ::chmod(d.toLocal8Bit().constData(), 01777);
        QVERIFY(QFile::remove(priv));
        const QByteArray privBytes = priv.toLocal8Bit();
        const QByteArray victim = (d + "/victim").toLocal8Bit();
        // The target is the same as before but the link now belongs to the second user, who can
        // create it since the folder was opened to everyone with the sticky bit.
        QVERIFY2(other.as([&] { return ::symlink(victim.constData(), privBytes.constData()) == 0; }), other.lastError());
        t.errors.clear();
        t->ddClearTemDir->click();
        t->bbopen->click();
        QCOMPARE(t.errors.size(), 2);
        QCOMPARE(entries(d + "/victim"), (QStringList{"Tmp_1.htm", "tmp_2"}));

        QVERIFY(::unlink(privBytes.constData()) == 0);
        QVERIFY2(other.as([&] {
            // chmod follows mkdir because the umask would narrow the mode. If open fails it
            // returns -1, and closing that fails too, so the one comparison covers both calls.
            return ::mkdir(privBytes.constData(), 0777) == 0 && ::chmod(privBytes.constData(), 0777) == 0 &&
                   ::close(::open((privBytes + "/tmp_theirs").constData(), O_CREAT | O_WRONLY, 0666)) == 0;
        }), other.lastError());
        t.errors.clear();
        t->ddClearTemDir->click();
        t->bbopen->click();
        QCOMPARE(t.errors.size(), 2);
        for (const QString &e : t.errors)
            QVERIFY2(e.contains(QStringLiteral("is not a private folder of this user")), qPrintable(e));
        // The file's name matches what Clear deletes, so finding it here shows that the folder was
        // refused before anything was removed.
        QCOMPARE(entries(priv), QStringList{"tmp_theirs"});
        QCOMPARE(m_opened.size(), 1);
    }

    // The private folder's parent must be closed to others too: in a folder that anyone may write
    // without the sticky bit, another user could swap our folder for theirs after it was checked.
    void thePrivateFoldersParentIsCheckedBeforeUse()
    {
        FakeAdminRegistration reg;
        QTemporaryDir dir;
        const QString open = dir.path() + "/open";
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("open")));
        QCOMPARE(::chmod(open.toLocal8Bit().constData(), 0777), 0);
        ScopedTmpDir tmp(open);
        const QString priv = open + "/ostrelo-" + QString::number(::getuid());

        TestWindow t;
        t->APIPass->setText(QStringLiteral("secret"));
        t->bbConnect->click();
        reg.last()->contents[8] = std::string("picture");
        t->TEContext->setText(QStringLiteral("image/png"));
        t->session().SelHandle = 8;
        t->EnabledBtn(true);
        t->TempDir->clear();
        const qsizetype openedBefore = m_opened.size();

        t->bbopen->click();
        // Open would normally create the folder; that it is missing shows that the parent was
        // checked first.
        QVERIFY(!QFileInfo::exists(priv));
        // Now the private folder itself is made correctly, owned by this user and 0700, so that
        // only the parent can be the reason for Clear's refusal.
        QVERIFY(QDir().mkpath(priv));
        QCOMPARE(::chmod(priv.toLocal8Bit().constData(), 0700), 0);
        writeFile(priv + "/Tmp_1.htm", "mine");
        t->ddClearTemDir->click();
        QCOMPARE(t.errors.size(), 2);
        // Both messages have to name the parent, since that is the folder whose mode the user must
        // change.
        for (const QString &e : t.errors)
            QVERIFY2(e.contains(QStringLiteral("can be written by other users and has no sticky bit")) &&
                         e.contains(open),
                     qPrintable(e));
        QCOMPARE(entries(priv), QStringList{"Tmp_1.htm"});
        QCOMPARE(m_opened.size(), openedBefore);

        // With the sticky bit, as the system's temporary folder has it, both work.
        QCOMPARE(::chmod(open.toLocal8Bit().constData(), 01777), 0);
        t.errors.clear();
        t->ddClearTemDir->click();
        t->bbopen->click();
        QVERIFY2(t.errors.isEmpty(), qPrintable(t.errors.join(';')));
        // Clear ran first and removed Tmp_1.htm, then Open wrote its own file, so exactly one
        // entry is left.
        QCOMPARE(entries(priv), QStringList{"Tmp_8.png"});
        QCOMPARE(m_opened.size(), openedBefore + 1);
        QCOMPARE(m_opened.last(), priv + "/Tmp_8.png");
    }

    // A file written through the open folder lands in the folder that was checked, even when its
    // path has been made to lead to another folder since.
    void aWriteGoesIntoTheCheckedFolder()
    {
        QTemporaryDir dir;
        const QString checked = dir.path() + "/checked";
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("checked")));
        // The folder is opened before it is renamed. The handle stays with that folder, while the
        // path will soon lead to another one.
        const viewer::FolderHandle folder = viewer::openTempFolderForWrite((checked + "/").toStdString());
        QVERIFY(folder.isValid());
        QVERIFY(QDir(dir.path()).rename(QStringLiteral("checked"), QStringLiteral("moved")));
        // A new folder takes the old name, so a write that went by the path would succeed and end
        // up in the wrong place.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("checked")));
        const std::string path = viewer::pathThroughFolder(folder, "Tmp_5.htm", (checked + "/Tmp_5.htm").toStdString());
        QFile out(QString::fromStdString(path));
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write("body"), qint64(4));
        out.close();
        // The file is found under the new name of the folder that was checked, and the folder now
        // at the old path stays empty.
        QCOMPARE(entries(dir.path() + "/moved"), QStringList{"Tmp_5.htm"});
        QVERIFY(entries(checked).isEmpty());
    }

    void selectDir_data()
    {
        QTest::addColumn<QString>("picked");
        QTest::addColumn<QString>("tempDir");
        // A separator is added only where it is lacking, so the root stays "/" and does not become
        // "//". An empty answer means the user cancelled, and the old text is kept.
        QTest::newRow("folder") << "/srv/temp" << "/srv/temp/";
        QTest::newRow("root") << "/" << "/";
        QTest::newRow("cancel") << "" << "/before/";
    }

    void selectDir()
    {
        QFETCH(QString, picked);
        QFETCH(QString, tempDir);
        TestWindow t;
        t->TempDir->setText(QStringLiteral("/before/"));
        widgets::setFolderBrowserHook([&] { return picked; });
        t->BitBtn4->click();
        QCOMPARE(t->TempDir->text(), tempDir);
    }

private:
    // The paths given to the desktop hook in the order of the calls; init() empties it, so counts
    // start from zero in every test.
    QStringList m_opened;
};

// Makes the main function, with a QApplication because the tests use widgets. The moc output is
// included below since the class with Q_OBJECT is declared in this source file and not in a
// header.
QTEST_MAIN(ActionsTest)
#include "test_actions.moc"
