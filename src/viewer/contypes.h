#pragma once

#include "adminprotocol.h"

#include <QDialog>

#include <array>
#include <functional>

class QListWidget;
class QPushButton;

namespace ostrelo::viewer {

// The 13 content categories: a tag letter and the caption the dialog shows for it.
inline constexpr int CategoryCount = static_cast<int>(protocol::kCategoryCount);
extern const std::array<const char *, CategoryCount> CategoryTags;
extern const std::array<const char *, CategoryCount> CategoryNames;

// The modal results that the window looks at.
inline constexpr int mrOk = 1;
inline constexpr int mrCancel = 2;

// The content types dialog: one check box per category; OK and Cancel.
class TFConTypes final : public QDialog {
    Q_OBJECT

public:
    explicit TFConTypes(QWidget *parent = nullptr);

    // Empties the list, then adds the 13 category captions, all unchecked.
    void FillCategories();
    // The checked state of an item; an index the list does not hold fails with
    // "List index out of bounds (%d)".
    bool Checked(int index) const;
    void SetChecked(int index, bool checked);
    int ItemCount() const;

    // Shows the dialog modally and gives its modal result: mrOk, or mrCancel (also for the
    // close box). Centred on the desktop the first time, afterwards where it was last.
    int ShowModal();

    // Tests answer the dialog without a nested event loop: the hook receives the dialog (to tick
    // items) and returns the modal result. An empty function restores the real dialog.
    using ShowModalHook = std::function<int(TFConTypes &)>;
    static void setShowModalHook(ShowModalHook hook);

    void BitBtn1Click(QObject *Sender);

    QListWidget *CheckListBox1;
    QPushButton *BitBtn1;
    QPushButton *BitBtn2;

    // Esc and the close box end the dialog as Cancel does.
    void reject() override;

private:
    bool m_placed = false;
};

}  // namespace ostrelo::viewer
