#pragma once

#include "objectview.h"

#include <QByteArray>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>

class QAction;
class QButtonGroup;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QSplitter;
class QStackedWidget;
class QTabWidget;

namespace ostrelo::widgets {
class HexView;
}

namespace ostrelo::viewer {

struct WindowPrefs;
class TFMain;
class AdminClient;

// Where the pane gets an object's description and the first part of its body; the window's
// is the administration object (APIHTTPCacheInfo, and the stream read of the content).
class ObjectSource {
public:
    virtual ~ObjectSource() = default;
    virtual std::u16string info(std::int32_t handle) = 0;
    // At most limit bytes of the body from its start, decoded, or as the cache stores it;
    // cut: the body goes on beyond them.
    virtual QByteArray read(std::int32_t handle, bool stored, qint64 limit, bool &cut) = 0;
};
std::unique_ptr<ObjectSource> adminObjectSource(AdminClient &admin);

// The pane beside the grid that shows the cursor's object: its headers, its freshness and its
// content. Hidden until F3 or its button shows it. It reads only once the cursor has rested,
// never more than it shows, and any failure stays inside it as a line of text.
class ObjectPane final : public QWidget {
    Q_OBJECT

public:
    // Puts the grid of the window's cache tab and the pane into one splitter, and the pane's
    // button beside the object commands.
    explicit ObjectPane(TFMain &window);
    ~ObjectPane() override;

    static constexpr int kRestMs = 150;
    static constexpr qint64 kFirstPart = qint64{1} << 20;
    static constexpr qint64 kWholeLimit = qint64{64} << 20;

    void setSource(std::unique_ptr<ObjectSource> source) { m_source = std::move(source); }

    // The cursor's object; 0: none. Its read starts once the cursor has rested kRestMs.
    void showObject(std::int64_t handle);
    void setPaneVisible(bool on);
    bool paneVisible() const { return m_visible; }
    // The pane's choice and the splitter's place, among what the window remembers.
    void loadPlace(const WindowPrefs &prefs);
    void storePlace(WindowPrefs &prefs) const;
    int keptSplit() const { return m_split; }

    // Reads the current object now (what the rest timer runs).
    void loadNow();
    // Reads the body again, whole up to kWholeLimit.
    void showWhole();
    // The content as stored (coded) or decoded.
    void showStored(bool stored);
    void chooseView(ContentView view);

    // The parts, for tests and for the accessibility tree.
    QTabWidget *Tabs = nullptr;
    QPlainTextEdit *HeadersText = nullptr;
    QPlainTextEdit *FreshnessText = nullptr;
    QComboBox *ViewChoice = nullptr;
    QRadioButton *AsDecoded = nullptr;
    QRadioButton *AsStored = nullptr;
    QLabel *ContentNote = nullptr;
    QPushButton *ShowWhole = nullptr;
    QStackedWidget *Views = nullptr;
    QPlainTextEdit *TextView = nullptr;
    QLabel *ImageView = nullptr;
    QScrollArea *ImageScroll = nullptr;
    widgets::HexView *HexView = nullptr;
    QPushButton *Toggle = nullptr;
    QAction *ToggleAction = nullptr;
    QSplitter *Splitter = nullptr;

    ContentView currentView() const { return m_view; }
    std::int64_t shownHandle() const { return m_shownHandle; }
    const QByteArray &shownBytes() const { return m_bytes; }
    bool restPending() const { return m_rest.isActive(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applyKeptSplit();
    void clear(const QString &why = {});
    void readBody(qint64 limit);
    void fillContent();
    std::string contentType() const;

    TFMain &m_window;
    // Watched while both live; held apart from the window, whose parts go first when it closes.
    QWidget *m_openButton = nullptr;
    std::unique_ptr<ObjectSource> m_source;
    QTimer m_rest;
    bool m_visible = false;
    int m_split = 0;  // the pane's height as loaded
    bool m_splitPending = false;
    std::int64_t m_handle = 0;       // the cursor's
    std::int64_t m_shownHandle = 0;  // the one read last
    std::unique_ptr<ObjectInfo> m_info;
    bool m_stored = false;
    bool m_cut = false;
    QByteArray m_bytes;
    ContentView m_view = ContentView::Text;
    QString m_readError;
};

}  // namespace ostrelo::viewer
