/*
 * Shows the headers, freshness and content of one object in a pane that shares a splitter with the
 * grid. showObject only notes the handle and restarts a timer; when it fires, loadNow fetches the
 * details, reads a limited first part of the body through the ObjectSource, picks a view and has
 * fillContent draw it. showWhole and showStored read the body again, while chooseView only redraws
 * the bytes held. m_handle is the object wanted and m_shownHandle the one loaded; a read is due
 * when they differ.
 */
#include "objectpane.h"

#include "adminclient.h"
#include "hexview.h"
#include "windowprefs.h"
#include "stringgrid.h"
#include "tfmain.h"

#include "automation/automation.h"

#include <QAction>
#include <QBoxLayout>
#include <QBuffer>
#include <QButtonGroup>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>

namespace ostrelo::viewer {
namespace {

using automation::Variant;

// The stream the content is read into: it keeps what the pane shows and refuses the rest, which
// ends the server's read there (a large object is never read whole for a glance at its start).
class LimitedSink final : public automation::DispatchObject {
public:
    explicit LimitedSink(qint64 limit) : m_limit(limit)
    {
        // With a limit of 100, chunks of 60 and 60 keep 60 bytes, then 40 of the second, and the
        // write throws. A body of exactly the limit fits without a throw, so m_cut means that more
        // bytes did arrive.
        addMethod("Write", [this](Args &args) -> Variant {
            expectArgs(args, 1);
            const automation::Bytes &chunk = args[0].deref().bytes();
            const qint64 room = m_limit - m_data.size();
            const qint64 take = std::min<qint64>(room, static_cast<qint64>(chunk.size()));
            m_data.append(reinterpret_cast<const char *>(chunk.data()), take);
            if (take < static_cast<qint64>(chunk.size())) {
                m_cut = true;
                throw automation::AutomationException("enough for the pane");
            }
            return {};
        });
    }
    QByteArray m_data;
    bool m_cut = false;

private:
    qint64 m_limit;
};

class AdminObjectSource final : public ObjectSource {
public:
    explicit AdminObjectSource(AdminClient &admin) : m_admin(admin) {}

    std::u16string info(std::int32_t handle) override { return m_admin.info(handle); }
    QByteArray read(std::int32_t handle, bool stored, qint64 limit, bool &cut) override
    {
        // Held here as well as by the variant, so the bytes and m_cut can still be read after the
        // admin call has thrown.
        auto sink = std::make_shared<LimitedSink>(limit);
        Variant stream{automation::DispatchPtr(sink)};
        try {
            m_admin.read(handle, stream, stored);
        } catch (const std::exception &) {
            // The refusal of what the pane does not show ends the read; any other failure counts.
            if (!sink->m_cut)
                throw;
        }
        // Not reached on a real failure, where the caller's flag keeps its old value; readBody
        // therefore clears it first.
        cut = sink->m_cut;
        return std::move(sink->m_data);
    }

private:
    AdminClient &m_admin;
};

QPlainTextEdit *readOnlyText(QWidget *parent, const char *name, const QString &accessible)
{
    auto *edit = new QPlainTextEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setReadOnly(true);
    edit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    edit->setAccessibleName(accessible);
    return edit;
}

}  // namespace

std::unique_ptr<ObjectSource> adminObjectSource(AdminClient &admin)
{
    return std::make_unique<AdminObjectSource>(admin);
}

ObjectPane::ObjectPane(TFMain &window) : QWidget(window.TabSheet1), m_window(window), m_source(adminObjectSource(window.session().admin()))
{
    setObjectName(QStringLiteral("ObjectPane"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    Tabs = new QTabWidget(this);
    Tabs->setObjectName(QStringLiteral("ObjectPaneTabs"));
    layout->addWidget(Tabs);

    HeadersText = readOnlyText(Tabs, "ObjectHeaders", QStringLiteral("Заголовки объекта"));
    Tabs->addTab(HeadersText, QStringLiteral("Заголовки"));
    FreshnessText = readOnlyText(Tabs, "ObjectFreshness", QStringLiteral("Свежесть объекта"));
    FreshnessText->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Tabs->addTab(FreshnessText, QStringLiteral("Свежесть"));

    auto *content = new QWidget(Tabs);
    auto *contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(2, 2, 2, 2);
    auto *bar = new QHBoxLayout;
    ViewChoice = new QComboBox(content);
    ViewChoice->setObjectName(QStringLiteral("ObjectView"));
    ViewChoice->setAccessibleName(QStringLiteral("Вид содержимого"));
    // The order of these items, of the pages added to Views and of the ContentView values must
    // agree, as indexes and enum values are cast into each other.
    ViewChoice->addItems({QStringLiteral("Текст"), QStringLiteral("Изображение"), QStringLiteral("Hex")});
    AsDecoded = new QRadioButton(QStringLiteral("раскодированное"), content);
    AsDecoded->setObjectName(QStringLiteral("ObjectDecoded"));
    AsStored = new QRadioButton(QStringLiteral("как хранится"), content);
    AsStored->setObjectName(QStringLiteral("ObjectStored"));
    auto *coding = new QButtonGroup(content);
    coding->addButton(AsDecoded);
    coding->addButton(AsStored);
    AsDecoded->setChecked(true);
    ShowWhole = new QPushButton(QStringLiteral("Показать целиком"), content);
    ShowWhole->setObjectName(QStringLiteral("ObjectShowWhole"));
    bar->addWidget(ViewChoice);
    bar->addWidget(AsDecoded);
    bar->addWidget(AsStored);
    bar->addStretch(1);
    bar->addWidget(ShowWhole);
    contentLayout->addLayout(bar);
    ContentNote = new QLabel(content);
    ContentNote->setObjectName(QStringLiteral("ObjectContentNote"));
    ContentNote->setWordWrap(true);
    ContentNote->setTextInteractionFlags(Qt::TextSelectableByMouse);
    contentLayout->addWidget(ContentNote);
    Views = new QStackedWidget(content);
    TextView = readOnlyText(Views, "ObjectText", QStringLiteral("Содержимое как текст"));
    // Shown as text only: no markup is rendered, nothing is fetched, no script runs.
    ImageScroll = new QScrollArea(Views);
    ImageView = new QLabel(ImageScroll);
    ImageView->setObjectName(QStringLiteral("ObjectImage"));
    ImageView->setAlignment(Qt::AlignCenter);
    ImageScroll->setWidget(ImageView);
    ImageScroll->setWidgetResizable(true);
    HexView = new widgets::HexView(Views);
    HexView->setObjectName(QStringLiteral("ObjectHex"));
    HexView->setAccessibleName(QStringLiteral("Содержимое в шестнадцатеричном виде"));
    Views->addWidget(TextView);
    Views->addWidget(ImageScroll);
    Views->addWidget(HexView);
    contentLayout->addWidget(Views, 1);
    Tabs->addTab(content, QStringLiteral("Содержимое"));

    // activated comes only from the user's choice, so setCurrentIndex in fillContent does not lead
    // back here.
    connect(ViewChoice, &QComboBox::activated, this, [this](int i) { chooseView(static_cast<ContentView>(i)); });
    // The two buttons exclude each other, so watching one covers both. toggled also fires for
    // setChecked from code; the callers set m_stored first, and the comparison then prevents a
    // second read.
    connect(AsStored, &QRadioButton::toggled, this, [this](bool on) {
        if (on != m_stored)
            showStored(on);
    });
    connect(ShowWhole, &QPushButton::clicked, this, [this] { showWhole(); });

    // Each new selection restarts the wait, so running quickly down ten rows reads only the last
    // one.
    m_rest.setSingleShot(true);
    m_rest.setInterval(kRestMs);
    connect(&m_rest, &QTimer::timeout, this, [this] { loadNow(); });

    // The grid and the pane share the place the grid had.
    Splitter = new QSplitter(Qt::Vertical, window.TabSheet1);
    Splitter->setObjectName(QStringLiteral("ObjectPaneSplitter"));
    Splitter->setChildrenCollapsible(false);
    if (auto *tab = qobject_cast<QBoxLayout *>(window.TabSheet1->layout())) {
        // Taken while the grid is still in the layout: once the splitter has adopted it, indexOf
        // would give -1 and the splitter would go to the end.
        const int at = tab->indexOf(window.StringGrid1);
        tab->insertWidget(at, Splitter, 1);
    }
    Splitter->addWidget(window.StringGrid1);
    Splitter->addWidget(this);
    Splitter->setStretchFactor(0, 3);
    Splitter->setStretchFactor(1, 2);
    Splitter->installEventFilter(this);

    Toggle = new QPushButton(QStringLiteral("Просмотр"), window.Panel2);
    Toggle->setObjectName(QStringLiteral("bbObjectPane"));
    Toggle->setCheckable(true);
    Toggle->setToolTip(QStringLiteral("Заголовки, свежесть и содержимое объекта (F3)"));
    // Under the object commands, beside the content type: the designed panel has room there,
    // and it keeps under "Открыть" wherever the window's width puts the commands.
    Toggle->setGeometry(window.bbopen->x(), 36, 85, 25);
    m_openButton = window.bbopen;
    m_openButton->installEventFilter(this);
    ToggleAction = new QAction(QStringLiteral("Просмотр"), &window);
    ToggleAction->setObjectName(QStringLiteral("mObjectPane"));
    ToggleAction->setShortcut(QKeySequence(Qt::Key_F3));
    ToggleAction->setShortcutContext(Qt::WindowShortcut);
    // Added to the window rather than the pane, so that F3 also works while the pane is hidden.
    window.addAction(ToggleAction);
    connect(ToggleAction, &QAction::triggered, this, [this] { setPaneVisible(!m_visible); });
    // setPaneVisible sets m_visible before it checks the button, so the signal from its own
    // setChecked ends here.
    connect(Toggle, &QPushButton::toggled, this, [this](bool on) {
        if (on != m_visible)
            setPaneVisible(on);
    });
    clear();
    QWidget::setVisible(false);
}

ObjectPane::~ObjectPane() = default;

// Selections made while the pane is hidden only update m_handle; opening it starts a load when
// that differs from m_shownHandle. Hiding cancels a pending load but keeps the content already
// there.
void ObjectPane::setPaneVisible(bool on)
{
    m_visible = on;
    Toggle->setChecked(on);
    QWidget::setVisible(on);
    if (on)
        applyKeptSplit();
    if (on && m_handle != m_shownHandle)
        m_rest.start();
    if (!on)
        m_rest.stop();
}

// The place kept from the last run, once the splitter has the room to give it (the window lays
// itself out after the settings are loaded).
void ObjectPane::applyKeptSplit()
{
    // With a height of 605, a handle of 5 and a kept size of 200, room is 600 and the grid gets
    // 400. A room of 200 or less would leave the grid nothing, so the size stays pending for a
    // later resize.
    const int room = Splitter->height() - Splitter->handleWidth();
    if (!m_splitPending || !m_visible || room <= m_split)
        return;
    // Applied once, so that later resizes do not undo a split the user has dragged.
    m_splitPending = false;
    Splitter->setSizes({room - m_split, m_split});
}

bool ObjectPane::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == Splitter && event->type() == QEvent::Resize)
        applyKeptSplit();
    else if (watched == m_openButton && event->type() == QEvent::Move)
        Toggle->move(m_openButton->x(), Toggle->y());
    return QWidget::eventFilter(watched, event);
}

// Handle 0 means no object and empties the pane at once; otherwise the old content stays until the
// timer fires. Going from A to B and back before that reads nothing, as A is still the one shown.
void ObjectPane::showObject(std::int64_t handle)
{
    m_handle = handle;
    m_rest.stop();
    if (handle == 0) {
        clear();
        return;
    }
    if (m_visible && handle != m_shownHandle)
        m_rest.start();
}

// Zeroing m_shownHandle makes the next object count as new, and without m_info showWhole and
// showStored read nothing.
void ObjectPane::clear(const QString &why)
{
    m_info.reset();
    m_shownHandle = 0;
    m_bytes.clear();
    m_cut = false;
    m_readError.clear();
    HeadersText->setPlainText(why);
    FreshnessText->setPlainText(why);
    TextView->clear();
    ImageView->clear();
    HexView->setData({});
    ContentNote->setText(why);
    ContentNote->setVisible(!why.isEmpty());
    ShowWhole->setVisible(false);
    AsDecoded->setVisible(false);
    AsStored->setVisible(false);
}

// The object's own Content-Type header wins; without it, or before any details are loaded, the
// window's field stands in.
std::string ObjectPane::contentType() const
{
    if (m_info)
        if (const auto type = m_info->header("Content-Type"))
            return *type;
    return m_window.TEContext->text().toStdString();
}

void ObjectPane::loadNow()
{
    m_rest.stop();
    const std::int64_t handle = m_handle;
    if (handle == 0) {
        clear();
        return;
    }
    try {
        m_info = std::make_unique<ObjectInfo>(parseObjectInfo(m_source->info(static_cast<std::int32_t>(handle))));
    } catch (const std::exception &e) {
        clear(QStringLiteral("Не удалось получить сведения об объекте: ") + QString::fromStdString(e.what()));
        // Set after clear, which zeroes it: the failed object counts as shown, so reopening the
        // pane does not repeat the request.
        m_shownHandle = handle;
        return;
    }
    // Must precede readBody, which takes its handle from here.
    m_shownHandle = handle;
    HeadersText->setPlainText(headersText(*m_info));
    FreshnessText->setPlainText(freshnessLines(*m_info).join(u'\n'));
    const bool coded = !m_info->contentEncoding.empty();
    AsDecoded->setVisible(coded);
    AsStored->setVisible(coded);
    // Each object starts decoded. m_stored changes before the button, or the toggled handler would
    // see a difference and read the body an extra time.
    m_stored = false;
    AsDecoded->setChecked(true);
    readBody(kFirstPart);
    // Qualified because the member of the same name hides the free function.
    m_view = viewer::chooseView(contentType(), m_bytes);
    fillContent();
}

// Replaces the bytes held. A failure is not passed on: it leaves them empty and puts a message in
// m_readError for the note, so the headers stay usable.
void ObjectPane::readBody(qint64 limit)
{
    m_readError.clear();
    m_cut = false;
    try {
        m_bytes = m_source->read(static_cast<std::int32_t>(m_shownHandle), m_stored, limit, m_cut);
    } catch (const std::exception &e) {
        m_bytes.clear();
        m_readError = QStringLiteral("Содержимое не прочитано: ") + QString::fromStdString(e.what());
    }
}

void ObjectPane::showWhole()
{
    if (!m_info)
        return;
    readBody(kWholeLimit);
    fillContent();
}

// Goes back to the first part, even after the whole was shown, and chooses the view anew.
void ObjectPane::showStored(bool stored)
{
    m_stored = stored;
    (stored ? AsStored : AsDecoded)->setChecked(true);
    if (!m_info)
        return;
    readBody(kFirstPart);
    // The stored form of a coded body is the coding's bytes.
    if (stored)
        m_view = ContentView::Hex;
    else
        m_view = viewer::chooseView(contentType(), m_bytes);
    fillContent();
}

void ObjectPane::chooseView(ContentView view)
{
    m_view = view;
    fillContent();
}

// All three views are emptied before one is filled, so nothing of a previous object remains behind
// another view.
void ObjectPane::fillContent()
{
    ViewChoice->setCurrentIndex(static_cast<int>(m_view));
    QStringList notes;
    if (!m_readError.isEmpty())
        notes << m_readError;
    const bool decoded = m_info && !m_info->contentEncoding.empty() && !m_stored;
    if (m_cut)
        notes << partText(m_bytes.size(), m_info ? m_info->bodySize : 0, decoded);
    // A cut read holds exactly its limit, so after a cut at kWholeLimit the button goes away:
    // pressing it would bring the same bytes again.
    ShowWhole->setVisible(m_cut && m_bytes.size() < kWholeLimit);
    TextView->clear();
    ImageView->clear();
    HexView->setData({});
    switch (m_view) {
    case ContentView::Text:
        TextView->setPlainText(bodyText(m_bytes, contentType()));
        break;
    case ContentView::Image: {
        // Reads m_bytes in place, so they must not change until the reader is done.
        QBuffer buffer(&m_bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        // A picture that claims to be huge is refused before its pixels are allocated.
        reader.setAllocationLimit(256);
        // The limit is in megabytes: 10000 by 10000 pixels at 4 bytes each need about 381, which
        // gives a null image and a note.
        const QImage image = reader.read();
        if (image.isNull())
            notes << QStringLiteral("Изображение не читается: ") + reader.errorString() +
                         (m_cut ? QStringLiteral(" (показана только часть; «Показать целиком» читает всё)") : QString());
        else
            ImageView->setPixmap(QPixmap::fromImage(image));
        break;
    }
    case ContentView::Hex:
        HexView->setData(m_bytes);
        break;
    }
    Views->setCurrentIndex(static_cast<int>(m_view));
    ContentNote->setText(notes.join(u'\n'));
    ContentNote->setVisible(!notes.isEmpty());
}

void ObjectPane::loadPlace(const WindowPrefs &prefs)
{
    // Set before setPaneVisible, which tries to apply the size. Without a positive size the
    // splitter divides the room itself; without a stored choice the pane stays hidden.
    if (prefs.objectPaneSplit > 0) {
        m_split = prefs.objectPaneSplit;
        m_splitPending = true;
    }
    setPaneVisible(prefs.objectPane.value_or(false));
}

void ObjectPane::storePlace(WindowPrefs &prefs) const
{
    prefs.objectPane = m_visible;
    // The sizes count only while the splitter is on screen, as a hidden widget reports 0.
    // Otherwise the size loaded earlier is written back, and with neither the value in prefs is
    // left alone.
    const QList<int> sizes = Splitter->sizes();
    if (m_visible && Splitter->isVisible() && sizes.size() == 2 && sizes[1] > 0)
        prefs.objectPaneSplit = sizes[1];
    else if (m_split > 0)
        prefs.objectPaneSplit = m_split;
}

}  // namespace ostrelo::viewer
