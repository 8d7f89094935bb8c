/*
 * Checks the object pane of the viewer window from the outside: tests select an object by handle,
 * let the pane read it, and compare the text, picture, hex rows and notes its widgets then show.
 * In most pane tests a fake source hands out small bodies and records the calls made to it, while
 * the large-object test puts a fake administration object underneath and leaves the pane's own
 * source in place. Both fakes describe objects with the same XML builder. The remaining tests call
 * the formatting and parsing functions and the hex view directly, with no window.
 */
#include "automation/automation.h"
#include "application.h"
#include "fakeadmin.h"
#include "hexview.h"
#include "objectpane.h"
#include "objectview.h"
#include "settings.h"
#include "stringgrid.h"
#include "testwindow.h"

#include <QBuffer>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QTabWidget>
#include <QtTest>

#include <map>

using namespace ostrelo;
using testing::ScratchHome;
using testing::TestWindow;
using viewer::ContentView;
using viewer::ObjectPane;

namespace {

// An object as the fake source serves it.
struct FakeObject {
    // Goes out percent-encoded as the Content-Type header, charset parameter included.
    std::string type;
    // Empty means no Content-Encoding header at all, and then the pane is expected to hide its
    // choice of stored form.
    std::string coding;
    QByteArray decoded;
    QByteArray stored;  // empty: as decoded
};

// The body size is a separate argument, not taken from the object, so that a document can announce
// 2 GiB while no such bytes exist.
std::u16string infoXml(std::int32_t handle, const FakeObject &o, std::int64_t bodySize)
{
    // Percent-encodes bytes other than letters, digits, '/', '-' and '.', so quotes and ampersands
    // cannot break the XML attribute: "a; b" becomes "a%3b%20b". The loop takes unsigned char
    // because isalnum is undefined for negative values.
    const auto enc = [](const std::string &s) {
        QString out;
        for (const unsigned char c : s)
            out += (std::isalnum(c) || c == '/' || c == '-' || c == '.') ? QString(QChar(c))
                                                                         : QStringLiteral("%%1").arg(c, 2, 16, QChar('0'));
        return out;
    };
    // QString::arg fills the lowest place marker left, so %1, %2 and %3 go in turn and the %20 in
    // the status line, which also looks like a marker, stays as it is. The coding has to be filled
    // last: its own percent escapes would otherwise be open to a later arg call.
    QString xml = QStringLiteral("<HTTPCacheInfo Handle=\"%1\" Kind=\"nginx\" Key=\"http://o/x\" Url=\"http://o/x\" "
                                 "Status=\"200\" StatusLine=\"HTTP/1.1%20200%20OK\" BodySize=\"%2\" "
                                 "ContentEncoding=\"%3\" Vary=\"\" File=\"\" HeadersKept=\"1\">")
                      .arg(handle)
                      .arg(bodySize)
                      .arg(enc(o.coding));
    xml += QStringLiteral("<Header Name=\"Content-Type\" Value=\"%1\"/>").arg(enc(o.type));
    if (!o.coding.empty())
        xml += QStringLiteral("<Header Name=\"Content-Encoding\" Value=\"%1\"/>").arg(enc(o.coding));
    // The figures agree with each other: age 0 and lifetime 11520 leave 11520 seconds, which is 3
    // h 12 min. The proxy's expiry is only 600 seconds after Now, hence Disagrees="1". The tests
    // look for both facts in the freshness text.
    xml += QStringLiteral("<Time Name=\"valid_sec\" Value=\"1700000600\"/>"
                          "<Freshness Now=\"1700000000\" Source=\"max-age\" Lifetime=\"11520\" DateValue=\"1700000000\" "
                          "DateFromHeader=\"1\" RequestTime=\"\" ResponseTime=\"1700000000\" AgeValue=\"0\" "
                          "ApparentAge=\"0\" ResponseDelay=\"0\" CorrectedInitialAge=\"0\" ResidentTime=\"0\" "
                          "CurrentAge=\"0\" Fresh=\"1\" Left=\"11520\" ExpiresAt=\"1700011520\" NoCache=\"0\" "
                          "NoStore=\"0\" MustRevalidate=\"0\" ProxyExpires=\"1700000600\" Disagrees=\"1\"/>"
                          "</HTTPCacheInfo>");
    return xml.toStdU16String();
}

// Serves objects from a map and notes each handle it is asked for, so a test can tell not only
// what the pane shows but also which reads it made and which it did without.
class FakeSource final : public viewer::ObjectSource {
public:
    std::map<std::int32_t, FakeObject> objects;
    std::vector<std::int32_t> infoCalls, readCalls;
    // When not empty, read() throws with this text for any handle, while info() goes on working.
    // That separates a failed body from an unknown object.
    std::string failRead;

    std::u16string info(std::int32_t handle) override
    {
        // Noted before the lookup, so a request for an unknown handle is counted too.
        infoCalls.push_back(handle);
        const auto it = objects.find(handle);
        if (it == objects.end())
            throw std::runtime_error("Unknown cache object handle " + std::to_string(handle));
        // BodySize is the size of the stored form where there is one, not of the decoded text.
        return infoXml(handle, it->second, (it->second.stored.isEmpty() ? it->second.decoded : it->second.stored).size());
    }
    QByteArray read(std::int32_t handle, bool stored, qint64 limit, bool &cut) override
    {
        readCalls.push_back(handle);
        if (!failRead.empty())
            throw std::runtime_error(failRead);
        const FakeObject &o = objects.at(handle);
        // A request for the stored form of an object without one gets the decoded bytes, as the
        // empty field means the two are the same.
        const QByteArray &all = stored && !o.stored.isEmpty() ? o.stored : o.decoded;
        // A body of exactly the limit is not cut; one byte more is.
        cut = all.size() > limit;
        return all.left(limit);
    }
};

// An administration object whose one object is a body of any size made as it is written, so
// that a test sees how much of it the pane made the server read.
class HugeObjectAdmin final : public automation::DispatchObject {
public:
    explicit HugeObjectAdmin(std::int64_t size) : m_size(size)
    {
        // The lambdas keep a plain pointer to this object, so it has to live as long as its
        // methods can be called. The answer is handle 7 whatever was asked.
        addMethod("APIHTTPCacheInfo", [this](Args &) -> automation::Variant {
            return automation::Variant(infoXml(7, {"application/octet-stream", "", {}, {}}, m_size));
        });
        addMethod("APIHTTPCacheRead", [this](Args &args) -> automation::Variant {
            // The second argument is the receiving stream, passed by reference, which is why it is
            // dereferenced before Write is called on it.
            expectArgs(args, 2);
            const std::int64_t chunk = 1 << 20;
            // Pushes zero bytes in pieces of 1 MiB, the last one shorter if need be: 2.5 MiB goes
            // out as 1, 1 and 0.5. The loop has no stop of its own before the full size, so a
            // reader that wants less has to make Write fail, and the exception then ends it.
            for (std::int64_t at = 0; at < m_size; at += chunk) {
                automation::Bytes bytes(static_cast<size_t>(std::min(chunk, m_size - at)), 0);
                // Counted before the call, so a piece the receiver refuses is included. The count
                // is never reset and runs on over several reads.
                written += static_cast<std::int64_t>(bytes.size());
                automation::callMethod(args[1].deref(), "Write", {automation::Arg::value(automation::Variant(std::move(bytes)))});
            }
            return {};
        });
    }
    std::int64_t written = 0;

private:
    std::int64_t m_size;
};

// Encodes a plain one-colour picture in memory. The pixel format has no alpha channel, so JPEG can
// hold it as well. WebP depends on Qt's image format plugin being installed.
QByteArray picture(int w, int h, const char *format = "PNG")
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QByteArray png(int w, int h)
{
    return picture(w, h);
}

}  // namespace

// Qt Test runs the private slots as tests; a slot whose name ends in _data fills the table for its
// namesake, which then runs once per row. initTestCase runs once before them all, and init before
// each test and each row.
class ObjectPaneTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        automation::coInitialize();
        viewer::setupApplication(*qApp);
    }
    // A new home per row keeps settings stored by one test out of the next. It lasts through a
    // whole test, so two windows made one after the other share it. The new home is built before
    // the old one is destroyed.
    void init() { m_home = std::make_unique<ScratchHome>(); }

    void viewsFollowTypeAndContent_data()
    {
        // The meaning of "shown" depends on "view": the whole text, the picture's width and
        // height, or the first hex row. The view travels as an int and is cast back in the test.
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("coding");
        QTest::addColumn<QByteArray>("decoded");
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<int>("view");
        QTest::addColumn<QString>("shown");
        // Not valid UTF-8: CF opens a two-byte letter, but F0 cannot continue it. The row without
        // a charset relies on this to reach the code page fallback.
        const QByteArray cp1251("\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0");  // "Привет, мир"
        QTest::newRow("charset from the type") << "text/plain; charset=windows-1251" << "" << cp1251 << QByteArray()
                                               << int(ContentView::Text) << "Привет, мир";
        QTest::newRow("UTF-8 without a charset") << "text/plain" << "" << QByteArray("Привет, мир") << QByteArray()
                                                 << int(ContentView::Text) << "Привет, мир";
        QTest::newRow("1251 when not UTF-8") << "text/plain" << "" << cp1251 << QByteArray() << int(ContentView::Text)
                                             << "Привет, мир";
        QTest::newRow("HTML as text, scripts and all")
            << "text/html" << "" << QByteArray("<script src=\"http://x/\">alert(1)</script>") << QByteArray()
            << int(ContentView::Text) << "<script src=\"http://x/\">alert(1)</script>";
        // The type says nothing of an image, so only the PNG signature in the body can lead to the
        // image view.
        QTest::newRow("an image by its bytes") << "application/octet-stream" << "" << png(40, 30) << QByteArray()
                                               << int(ContentView::Image) << "40x30";
        QTest::newRow("JPEG") << "image/jpeg" << "" << picture(33, 21, "JPEG") << QByteArray() << int(ContentView::Image)
                              << "33x21";
        QTest::newRow("WebP") << "image/webp" << "" << picture(17, 9, "WEBP") << QByteArray() << int(ContentView::Image)
                              << "17x9";
        // The expected 24x12 comes from the root element's width and height. The nested image
        // refers to an outside resource, and the pane is to show the picture without reporting an
        // error.
        QTest::newRow("SVG, by its type")
            << "image/svg+xml" << ""
            << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"12\">"
                          "<image href=\"http://127.0.0.1:9/never\" width=\"24\" height=\"12\"/></svg>")
            << QByteArray() << int(ContentView::Image) << "24x12";
        // The literal is split after \x02 because A, B and C are hex digits and would be taken
        // into the escape. The length is given since the first byte is zero and would end a C
        // string at once.
        QTest::newRow("binary") << "application/octet-stream" << "" << QByteArray("\x00\x01\x02" "ABC\xFF", 7)
                                << QByteArray() << int(ContentView::Hex)
                                << "00000000  00 01 02 41 42 43 ff                              ...ABC.";
        // The stored bytes are only the start of a gzip header. That is enough, as the fake source
        // never unpacks anything and gets the decoded text separately.
        QTest::newRow("gzip shown decoded")
            << "text/plain" << "gzip" << QByteArray("the text the origin compressed")
            << QByteArray("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8) << int(ContentView::Text)
            << "the text the origin compressed";
    }
    void viewsFollowTypeAndContent()
    {
        QFETCH(QString, type);
        QFETCH(QString, coding);
        QFETCH(QByteArray, decoded);
        QFETCH(QByteArray, stored);
        QFETCH(int, view);
        QFETCH(QString, shown);
        TestWindow t;
        auto *source = install(t, {{5, {type.toStdString(), coding.toStdString(), decoded, stored}}});
        ObjectPane &pane = *t->Pane;
        // Order matters: a hidden pane reads nothing, so it is made visible first. loadNow then
        // does the read at once, and the checks below need not wait out the rest delay.
        pane.setPaneVisible(true);
        pane.showObject(5);
        pane.loadNow();
        QCOMPARE(int(pane.currentView()), view);
        // The entries of the choice box stand in the same order as the ContentView values, so an
        // index and a view can be compared as numbers.
        QCOMPARE(pane.ViewChoice->currentIndex(), view);
        switch (ContentView(view)) {
        case ContentView::Text:
            QCOMPARE(pane.TextView->toPlainText(), shown);
            break;
        case ContentView::Image: {
            const QPixmap pixmap = pane.ImageView->pixmap();
            QCOMPARE(QStringLiteral("%1x%2").arg(pixmap.width()).arg(pixmap.height()), shown);
            break;
        }
        case ContentView::Hex:
            QCOMPARE(pane.HexView->rowText(0), shown);
            break;
        }
        QVERIFY(pane.HeadersText->toPlainText().startsWith(QStringLiteral("HTTP/1.1 200 OK\nContent-Type: ") + type));
        QVERIFY(pane.FreshnessText->toPlainText().startsWith(QStringLiteral("свежий ещё 3 ч 12 мин")));
        QVERIFY(pane.FreshnessText->toPlainText().contains(QStringLiteral("расходятся")));
        QVERIFY(!pane.ContentNote->isVisible() || pane.ContentNote->text().isEmpty());
        // A coded body offers both forms; as stored it is the coding's bytes.
        QCOMPARE(!pane.AsStored->isHidden(), !coding.isEmpty());
        if (!coding.isEmpty()) {
            // The stored form begins with 1f 8b, which is not text, so the pane goes over to hex
            // by itself; going back to the decoded form restores the text view.
            pane.AsStored->click();
            QCOMPARE(int(pane.currentView()), int(ContentView::Hex));
            QVERIFY(pane.HexView->rowText(0).startsWith(QStringLiteral("00000000  1f 8b 08")));
            pane.AsDecoded->click();
            QCOMPARE(pane.TextView->toPlainText(), shown);
        }
        // Every view can be chosen by hand.
        pane.chooseView(ContentView::Hex);
        QCOMPARE(pane.HexView->data().size(), decoded.size());
        // Changing the form or the view must not ask for the object's document again.
        QCOMPARE(source->infoCalls.size(), size_t(1));
        QVERIFY(t.errors.isEmpty());
    }

    void aLargeObjectShowsItsFirstMiBThroughTheStreamRead()
    {
        TestWindow t;
        // The shift is done in 64 bits because 2 << 30 does not fit in a 32-bit int.
        const std::int64_t twoGiB = std::int64_t{2} << 30;
        auto admin = std::make_shared<HugeObjectAdmin>(twoGiB);
        // install() is not called here, so the request passes through the pane's own source down
        // to the fake administration object.
        t->session().admin().object().assign(automation::Variant(automation::DispatchPtr(admin)));
        ObjectPane &pane = *t->Pane;
        pane.setPaneVisible(true);
        pane.showObject(7);
        pane.loadNow();
        QCOMPARE(pane.shownBytes().size(), ObjectPane::kFirstPart);
        QCOMPARE(pane.ContentNote->text(), QStringLiteral("показан первый 1 МиБ из 2 ГиБ"));
        // The server writes in 1 MiB pieces and learns of the limit only when a write is refused,
        // so one piece beyond the first part is allowed. Reading all 2 GiB would fail here.
        QVERIFY(admin->written <= 2 * ObjectPane::kFirstPart);
        QVERIFY(!pane.ShowWhole->isHidden());
        QCOMPARE(int(pane.currentView()), int(ContentView::Hex));
        pane.ShowWhole->click();
        QCOMPARE(pane.shownBytes().size(), ObjectPane::kWholeLimit);
        QCOMPARE(pane.ContentNote->text(), QStringLiteral("показаны первые 64 МиБ из 2 ГиБ"));
        // The count covers both reads, and the second starts again from the first byte: up to 2
        // MiB from the first and up to 65 from the second make 67, which is 64 + 3.
        QVERIFY(admin->written <= ObjectPane::kWholeLimit + 3 * ObjectPane::kFirstPart);
        // The button goes although most of the object is still unread, because 64 MiB is the most
        // the pane will show.
        QVERIFY(pane.ShowWhole->isHidden());
        QVERIFY(t.errors.isEmpty());
    }

    void aDamagedImageAndAFailedReadShowAnErrorLineInThePane()
    {
        TestWindow t;
        QByteArray damaged = png(64, 64);
        // A PNG's signature and header chunk take 33 bytes, so 60 bytes still pass for a PNG while
        // the pixel data is incomplete. The pane must therefore choose the image view and fail
        // only in decoding.
        damaged.truncate(60);
        auto *source = install(t, {{1, {"image/png", "", damaged, {}}}, {2, {"text/plain", "", "x", {}}}});
        ObjectPane &pane = *t->Pane;
        pane.setPaneVisible(true);
        pane.showObject(1);
        pane.loadNow();
        QCOMPARE(int(pane.currentView()), int(ContentView::Image));
        QVERIFY2(pane.ContentNote->text().startsWith(QStringLiteral("Изображение не читается: ")),
                 qPrintable(pane.ContentNote->text()));
        QVERIFY(pane.ImageView->pixmap().isNull());
        // Set after object 1 has been read, so it affects only later reads. The document of object
        // 2 still arrives; just its body fails.
        source->failRead = "The content of cache object 2 cannot be read from '/c/2': Permission denied";
        pane.showObject(2);
        pane.loadNow();
        QCOMPARE(pane.ContentNote->text(), QStringLiteral("Содержимое не прочитано: ") +
                                               QString::fromStdString(source->failRead));
        pane.showObject(3);  // an object the server no longer has
        pane.loadNow();
        // Here info() itself throws, so there are no headers to show, and the message takes their
        // place as well as appearing in the note.
        QVERIFY(pane.HeadersText->toPlainText().contains(QStringLiteral("Unknown cache object handle 3")));
        QVERIFY(!pane.ContentNote->isHidden());
        QVERIFY(pane.ContentNote->text().contains(QStringLiteral("Unknown cache object handle 3")));
        // Failures to read an object belong in the pane and must not reach the window's own error
        // reports.
        QVERIFY(t.errors.isEmpty());
    }

    void theReadWaitsForTheCursorToRestAndALaterMoveCancelsIt()
    {
        TestWindow t;
        auto *source = install(t, {{1, {"text/plain", "", "one", {}}}, {2, {"text/plain", "", "two", {}}}});
        ObjectPane &pane = *t->Pane;
        // Hidden, it reads nothing at all.
        pane.showObject(1);
        // Waits longer than the rest delay, so an empty list means that no read was started, not
        // that one is still due.
        QTest::qWait(ObjectPane::kRestMs + 100);
        QVERIFY(source->infoCalls.empty());
        // Becoming visible starts the delay for the object selected while the pane was hidden.
        pane.setPaneVisible(true);
        QVERIFY(pane.restPending());
        pane.showObject(2);
        QVERIFY(source->infoCalls.empty());  // a move never waits for a read
        // Expects exactly one call, for handle 2: had the move not cancelled the pending read of
        // object 1, its handle would be in the list and the comparison would never come true.
        QTRY_COMPARE_WITH_TIMEOUT(source->infoCalls, std::vector<std::int32_t>{2}, 2000);
        QCOMPARE(source->readCalls, std::vector<std::int32_t>{2});
        QCOMPARE(pane.TextView->toPlainText(), QStringLiteral("two"));
        // The same object again reads nothing new; no object empties the pane.
        pane.showObject(2);
        QVERIFY(!pane.restPending());
        // Handle 0 stands for no object.
        pane.showObject(0);
        QVERIFY(pane.HeadersText->toPlainText().isEmpty());
        QCOMPARE(pane.shownHandle(), 0);
    }

    void f3AndTheButtonShowItAndTheChoiceAndPlaceAreKept()
    {
        {
            TestWindow t;
            t->show();
            QVERIFY(t->Pane->isHidden());
            QVERIFY(!t->Pane->Toggle->isChecked());
            // The action and the button share one state: the action turns the pane on, the first
            // click off and the second on again, so it is visible when the settings are stored.
            t->Pane->ToggleAction->trigger();
            QVERIFY(!t->Pane->isHidden());
            QVERIFY(t->Pane->Toggle->isChecked());
            QCOMPARE(t->Pane->ToggleAction->shortcut(), QKeySequence(Qt::Key_F3));
            t->Pane->Toggle->click();
            QVERIFY(t->Pane->isHidden());
            t->Pane->Toggle->click();
            t->PageControl1->setCurrentIndex(0);
            t->resize(800, 700);
            // Splitter sizes mean little until the window has been laid out, so they are set only
            // once it is exposed.
            QVERIFY(QTest::qWaitForWindowExposed(&t.w()));
            t->Pane->Splitter->setSizes({300, 180});
            // QSplitter adjusts the sizes it is given to the room it has, so this makes sure that
            // 180 really took effect before it is stored.
            QCOMPARE(t->Pane->Splitter->sizes().value(1), 180);
            t->StoreSettings();
        }
        // The next start: the show sequence reads what the window remembers.
        TestWindow again;
        again->show();
        QVERIFY(QTest::qWaitForWindowExposed(&again.w()));
        QVERIFY(again->Pane->paneVisible());
        // The remembered size can be read at once, but the splitter takes it up only when its page
        // is laid out, hence the retried comparison at the end.
        QCOMPARE(again->Pane->keptSplit(), 180);
        again->PageControl1->setCurrentIndex(0);
        QTRY_COMPARE(again->Pane->Splitter->sizes().value(1), 180);
    }

    void theHexViewPaintsOnlyTheRowsInSight()
    {
        widgets::HexView view;
        view.resize(500, 200);
        view.setData(QByteArray(64 << 20, 'x'));
        view.show();
        // grab() paints the widget before it returns, so the painted row count is ready for the
        // next checks.
        view.grab();
        QVERIFY(view.rowsPaintedLast() > 0);
        // The extra one allows for a row that is only partly in sight at the edge.
        QVERIFY(view.rowsPaintedLast() <= view.viewport()->height() / view.fontMetrics().height() + 1);
        // At 16 bytes a row, 64 MiB makes 4 Mi rows, and the last one starts at 0x04000000 - 16 =
        // 0x03fffff0.
        QCOMPARE(view.rowCount(), qint64(4) << 20);
        QCOMPARE(view.rowText(view.rowCount() - 1).left(8), QStringLiteral("03fffff0"));
    }

    void texts_data()
    {
        // One number serves as both bytes and seconds. Sizes keep one decimal below ten and none
        // above: 3600 / 1024 = 3.52 gives "3,5", 11520 / 1024 = 11.25 gives "11".
        QTest::addColumn<qint64>("value");
        QTest::addColumn<QString>("size");
        QTest::addColumn<QString>("duration");
        QTest::newRow("0") << qint64(0) << "0 байт" << "0 с";
        QTest::newRow("59") << qint64(59) << "59 байт" << "59 с";
        QTest::newRow("3600") << qint64(3600) << "3,5 КиБ" << "1 ч";
        QTest::newRow("11520") << qint64(11520) << "11 КиБ" << "3 ч 12 мин";
        QTest::newRow("2 days") << qint64(2 * 86400) << "169 КиБ" << "2 дня";
        // Russian plurals go by the last digits: 21 takes the singular, 2 its own form, and 11 the
        // form used for 12, although it too ends in 1.
        QTest::newRow("21 days") << qint64(21 * 86400) << "1,7 МиБ" << "21 день";
        QTest::newRow("11 days") << qint64(11 * 86400) << "928 КиБ" << "11 дней";
        // 1048576 seconds are 12 days and a little over 3 hours; once there are days, the hours
        // are dropped.
        QTest::newRow("1 MiB") << qint64(1 << 20) << "1 МиБ" << "12 дней";
    }
    void texts()
    {
        QFETCH(qint64, value);
        QFETCH(QString, size);
        QFETCH(QString, duration);
        QCOMPARE(viewer::paneSizeText(value), size);
        QCOMPARE(viewer::durationText(value), duration);
    }

    void freshnessInWords_data()
    {
        QTest::addColumn<QString>("attrs");
        QTest::addColumn<bool>("headersKept");
        QTest::addColumn<QString>("summary");
        QTest::newRow("fresh") << "Source=max-age Fresh=1 Left=11520" << true << "свежий ещё 3 ч 12 мин";
        QTest::newRow("stale") << "Source=Expires Fresh=0 Left=-172800" << true << "устарел 2 дня назад";
        QTest::newRow("no lifetime") << "Source=none Fresh=0 Left=-50" << true << "устарел: ответ не даёт срока свежести";
        // Without kept headers the summary goes by the proxy's expiry: 4600 - 1000 = 3600 seconds,
        // or 1 h. In the next row 940 - 1000 = -60 gives one minute ago.
        QTest::newRow("own store, by the proxy's expiry")
            << "Source=none Fresh=0 Now=1000 ProxyExpires=4600" << false << "свежий ещё 1 ч (по сроку прокси)";
        QTest::newRow("own store, expired") << "Source=none Fresh=0 Now=1000 ProxyExpires=940" << false
                                            << "устарел 1 мин назад (по сроку прокси)";
        QTest::newRow("own store, no expiry") << "Source=none Now=1000" << false << "срок свежести неизвестен";
    }
    void freshnessInWords()
    {
        QFETCH(QString, attrs);
        QFETCH(bool, headersKept);
        QFETCH(QString, summary);
        viewer::ObjectInfo info;
        info.headersKept = headersKept;
        // Pairs are split at spaces and then at '=', so names and values in the table may contain
        // neither.
        for (const QString &pair : attrs.split(u' ')) {
            const auto kv = pair.split(u'=');
            info.freshness[kv[0].toStdString()] = kv[1].toStdString();
        }
        QCOMPARE(viewer::freshnessSummary(info), summary);
        // The detailed lines must open with the same summary. value(0) gives an empty string for
        // an empty list, so that case fails the comparison and does not stop the program.
        QCOMPARE(viewer::freshnessLines(info).value(0), summary);
    }

    void charsetsAndCutText_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("quoted charset, any case") << "text/plain; Charset=\"KOI8-R\"" << QByteArray("\xF0\xD2\xC9")
                                                 << "При";
        QTest::newRow("charset after another parameter") << "text/html; q=1; charset=windows-1251"
                                                        << QByteArray("\xCA\xEE\xF2") << "Кот";
        QTest::newRow("a charset nobody knows: UTF-8 rules") << "text/plain; charset=x-unknown"
                                                            << QByteArray("Кот") << "Кот";
        // The first MiB may end inside a letter: the part is still read as UTF-8.
        QTest::newRow("UTF-8 cut inside a letter") << "text/plain" << QByteArray("Кот\xD0") << "Кот";
        // Unlike the row above, the fault is not only at the end: CA followed by EE is already
        // invalid UTF-8, so the whole text is read as 1251 and the final D0 becomes a letter.
        QTest::newRow("not UTF-8 at all: code page 1251") << "text/plain" << QByteArray("\xCA\xEE\xF2\xD0") << "КотР";
    }
    void charsetsAndCutText()
    {
        QFETCH(QString, type);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(viewer::bodyText(bytes, type.toStdString()), text);
    }

    void theServersDocumentIsReadBackExactly()
    {
        const std::u16string xml =
            u"<HTTPCacheInfo Handle=\"12\" Kind=\"apache\" Key=\"http://h/%D0%BA?\" Url=\"http://h/%D0%BA\" "
            u"Status=\"404\" StatusLine=\"\" BodySize=\"5\" ContentEncoding=\"\" Vary=\"Accept-Encoding:%20gzip\" "
            u"File=\"/c/x.data\" HeadersKept=\"1\"><Header Name=\"X-Odd\" Value=\"%3C%26%EF%2B\"/>"
            u"<Time Name=\"date\" Value=\"1700000000\"/><Freshness Source=\"none\" Fresh=\"0\"/></HTTPCacheInfo>";
        const viewer::ObjectInfo info = viewer::parseObjectInfo(xml);
        QCOMPARE(info.handle, 12);
        // Percent escapes are decoded to raw bytes, not characters: %D0%BA becomes the two bytes
        // D0 BA.
        QCOMPARE(info.key, std::string("http://h/\xD0\xBA?"));
        QCOMPARE(info.headers.at(0).second, std::string("<&\xEF+"));
        QCOMPARE(info.times.at(0).second, std::int64_t(1700000000));
        const QString text = viewer::headersText(info);
        // With an empty status line the heading is built from the status number. A lone EF is not
        // valid UTF-8, so the header value is shown by code page 1251, where EF is "п".
        QVERIFY2(text.startsWith(QStringLiteral("HTTP 404 (строку статуса кеш не хранит)\nX-Odd: <&п+")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("Копия Vary: Accept-Encoding: gzip")));
        // Both a well-formed document with another root element and one that breaks off must be
        // refused with an exception, not read as an empty object.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, viewer::parseObjectInfo(u"<HTTPCache TotalItems=\"0\"/>"));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, viewer::parseObjectInfo(u"<HTTPCacheInfo"));
    }

private:
    // The pane takes ownership of the source. The returned pointer is only for looking at the
    // calls and setting failures, and is good only while the pane keeps this source.
    FakeSource *install(TestWindow &t, std::map<std::int32_t, FakeObject> objects)
    {
        auto source = std::make_unique<FakeSource>();
        source->objects = std::move(objects);
        FakeSource *raw = source.get();
        t->Pane->setSource(std::move(source));
        return raw;
    }

    std::unique_ptr<ScratchHome> m_home;
};

// Supplies main() with the application object that initTestCase uses. The .moc include after it is
// needed because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(ObjectPaneTest)
#include "test_objectpane.moc"
