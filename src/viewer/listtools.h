#pragma once

#include "cachesession.h"
#include "listfind.h"
#include "listsort.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ostrelo::widgets {
class Progress;
class StringGrid;
}  // namespace ostrelo::widgets

namespace ostrelo::viewer {

class TFMain;

// Removes the given grid rows (ascending, data rows), moving the rows below up; the grid
// shows every row afterwards. Returns the number of rows removed.
int removeGridRows(widgets::StringGrid &grid, const std::vector<int> &rows);

// How a list of rows is written: CSV (RFC 4180: a header line, fields quoted where they need
// it, CRLF line ends) or JSON lines (one object a row, the attribute names as keys).
enum class ExportFormat { Csv, JsonLines };
ExportFormat exportFormatFor(const QString &fileName);
// Writes the header and the rows, in the order given, into the file, whole or not at all.
// progress (may be null) hears of every few thousand rows and may stop the writing, which then
// leaves the file as it was; throws on a failure to write. Returns false when stopped.
bool exportRows(const widgets::StringGrid &grid, const std::vector<int> &rows, const QString &fileName,
                ExportFormat format, widgets::Progress *progress);

// What the window offers for large listings beyond its designed controls: sorting by a click
// on a column's header, the find bar (Ctrl+F), the status line with the totals, copying the
// selected object's URL (Ctrl+C), exporting and deleting the rows shown, and the progress of a
// long listing with a stop. The designed controls keep their behaviour: these hang on new menu
// items, shortcuts, a bar and dialogs, and the window calls the few hooks below.
class ListTools final : public QObject {
    Q_OBJECT

public:
    explicit ListTools(TFMain &w);
    ~ListTools() override;

    // The refresh: before it resets the grid; once the first reply announced the objects; after
    // each page (false: the user stopped the listing, which ends after this page); at its end,
    // also after a failure.
    void listingStarts();
    void listingAnnounced(std::int64_t totalItems);
    bool pageListed(int pagesDone, int rowsListed);
    void listingEnds();
    // The machine the listing comes from, named before the totals; empty for this machine.
    void setListingSource(const QString &server) { m_source = server; }

    // How long a listing runs before it shows its progress (tests make it 0).
    static void setListingProgressDelay(int ms);
    // How long a shown progress waits at least between two updates (tests make it 0 or long).
    static void setListingProgressInterval(int ms);

    // The user's commands, as the new controls run them.
    void sortBy(int col);
    void openFind();
    void closeFind();
    void setFindText(const QString &text);
    void copyUrl();
    void exportList();
    void deleteShown();
    // The same for these rows (the selected ones): the question, the progress and the summary.
    void deleteRows(const std::vector<int> &rows);
    // The status line counts the rows selected when there are several.
    void selectionChanged();

    // The data rows shown, in the order shown.
    std::vector<int> shownRows() const;
    int sortColumn() const { return m_sortCol; }
    bool sortDescending() const { return m_descending; }
    bool listingStopped() const { return m_stopped; }

    QFrame *FindBar;
    QLabel *FindLabel;
    QLineEdit *FindText;
    QPushButton *FindExport;
    QPushButton *FindDelete;
    QPushButton *FindClose;
    QLabel *StatusLine;
    QAction *mFind;
    QAction *mCopyUrl;
    QAction *N7;
    QAction *mExport;
    QAction *mDeleteShown;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Shows the rows that the find text and the sort leave, keeping the cursor's object.
    void applyView();
    void gridChangedElsewhere();
    void updateStatus();
    std::vector<int> allRows() const;
    std::int64_t sizeOf(const std::vector<int> &rows) const;
    // After the connection was lost in the delete of the row's object: whether the object is
    // gone, by the window's query listed again through a new connection.
    using Presence = CacheSession::Presence;
    Presence presenceAfterReconnect(std::int64_t handle, int row);

    TFMain &m_w;
    widgets::StringGrid &m_grid;
    SortKeys m_keys;
    FindIndex m_index;
    int m_sortCol = -1;
    bool m_descending = false;
    QString m_findText;
    // What the last find matched, for narrowing as the user types on.
    std::vector<int> m_found;
    QString m_foundFor;
    bool m_findOpen = false;
    // The find hides every row: the commands are off until rows are shown again.
    bool m_noneShown = false;
    // The listing's totals, counted once after each change of the grid rather than per keystroke.
    bool m_totalsKnown = false;
    QString m_source;
    std::int64_t m_totalObjects = 0;
    std::int64_t m_totalBytes = 0;
    // While the tools change the grid themselves; a change from elsewhere (another command
    // removing a row) makes the ranks and the find index stale, and the view is made again.
    bool m_reshaping = false;
    bool m_redoPending = false;
    bool m_stopped = false;
    bool m_listing = false;
    std::int64_t m_announced = 0;
    int m_pagesAnnounced = 0;
    QElapsedTimer m_listingTime;
    QElapsedTimer m_progressUpdate;
    std::unique_ptr<widgets::Progress> m_progress;
};

}  // namespace ostrelo::viewer
