/*
 * Runs a modal dialog in which the user ticks content categories, and holds the tag and caption
 * tables behind it. The constructor leaves the list empty, so FillCategories has to run before
 * Checked or SetChecked will accept an index. ShowModal runs the dialog, or hands it to a hook
 * shared by all instances. The ticks stay in the list after it closes, and the caller reads them
 * by index.
 */
#include "contypes.h"

#include "accessibility.h"
#include "buttonpictures.h"

#include <QGuiApplication>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>

#include <stdexcept>

namespace ostrelo::viewer {

namespace {

// Each letter of the protocol's as a text of its own.
constexpr auto kTagTexts = [] {
    // Two chars for each category: the letter and a terminating zero, so that each entry can be
    // used as a C string.
    std::array<std::array<char, 2>, CategoryCount> texts{};
    for (std::size_t i = 0; i < texts.size(); ++i)
        texts[i] = {protocol::kCategoryLetters[i], '\0'};
    return texts;
}();

}  // namespace

// The pointers lead into kTagTexts, whose static storage keeps them valid for the whole run.
const std::array<const char *, CategoryCount> CategoryTags = [] {
    std::array<const char *, CategoryCount> tags{};
    for (std::size_t i = 0; i < tags.size(); ++i)
        tags[i] = kTagTexts[i].data();
    return tags;
}();

// The order sets the row order in the list. An entry left out would still compile, leaving a null
// pointer at the end and a blank row.
const std::array<const char *, CategoryCount> CategoryNames = {
    "Текст (Text=T)",
    "Документы (Document=D)",
    "Скрипты (Java, VBS)(Script=S)",
    "Картинки (Image=I)",
    "Анимации (Flash...) (Animation=N)",
    "Файлы приложений (Application=A)",
    "Документы с макросами (Macros=M)",
    "Архивы (Compressed=Z)",
    "Бинарные файлы (Binary=B)",
    "Исполняемые файлы (Execute=E)",
    "Аудио (Audio=U)",
    "Видео (Video=V)",
    "Моделирование (VRML...) (Model=L)",
};

namespace {

// A local static is constructed on the first call, so a hook can be set even during static
// initialisation.
TFConTypes::ShowModalHook &modalHook()
{
    static TFConTypes::ShowModalHook h;
    return h;
}

}  // namespace

TFConTypes::TFConTypes(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("FConTypes"));
    setWindowTitle(QStringLiteral("Типы контента"));
    resize(426, 223);
    setSizeGripEnabled(false);

    CheckListBox1 = new QListWidget(this);
    CheckListBox1->setObjectName(QStringLiteral("CheckListBox1"));
    CheckListBox1->setGeometry(8, 8, 410, 177);
    CheckListBox1->setUniformItemSizes(true);
    CheckListBox1->setSortingEnabled(false);
    CheckListBox1->setAccessibleName(QStringLiteral("Типы контента"));
    widgets::setAccessibleCheckList(CheckListBox1);

    BitBtn1 = new QPushButton(QStringLiteral("OK"), this);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    BitBtn1->setGeometry(262, 191, 75, 25);
    BitBtn1->setIcon(widgets::buttonPicture(widgets::Picture::Ok, QSize(16, 16)));
    BitBtn1->setDefault(true);
    BitBtn1->setAutoDefault(true);

    BitBtn2 = new QPushButton(QStringLiteral("Cancel"), this);
    BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    BitBtn2->setGeometry(343, 191, 75, 25);
    BitBtn2->setIcon(widgets::buttonPicture(widgets::Picture::Cancel, QSize(16, 16)));
    // A focused Cancel takes Enter itself, as the Cancel kind of button does.
    BitBtn2->setAutoDefault(true);

    setTabOrder(CheckListBox1, BitBtn1);
    setTabOrder(BitBtn1, BitBtn2);

    connect(BitBtn1, &QPushButton::clicked, this, [this] {
        BitBtn1Click(BitBtn1);
        done(mrOk);
    });
    connect(BitBtn2, &QPushButton::clicked, this, [this] { done(mrCancel); });
}

void TFConTypes::BitBtn1Click(QObject *) {}

// QDialog's own reject would end with 0, which is neither mrOk nor mrCancel.
void TFConTypes::reject()
{
    done(mrCancel);
}

void TFConTypes::FillCategories()
{
    // Deletes the old items with their ticks, so a refill loses the user's choice.
    CheckListBox1->clear();
    for (const char *name : CategoryNames) {
        // Passing the list as parent appends the item and gives the list its ownership.
        auto *item = new QListWidgetItem(QString::fromUtf8(name), CheckListBox1);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
        // 13 rows of 13 pixels take 169, which fits the list's height of 177 without scrolling.
        item->setSizeHint(QSize(0, 13));
    }
}

int TFConTypes::ItemCount() const
{
    return CheckListBox1->count();
}

bool TFConTypes::Checked(int index) const
{
    // item() gives null for an index outside the list, so the check must come before the
    // dereference.
    if (index < 0 || index >= CheckListBox1->count())
        throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
    return CheckListBox1->item(index)->checkState() == Qt::Checked;
}

void TFConTypes::SetChecked(int index, bool checked)
{
    if (index < 0 || index >= CheckListBox1->count())
        throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
    CheckListBox1->item(index)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

void TFConTypes::setShowModalHook(ShowModalHook hook)
{
    modalHook() = std::move(hook);
}

int TFConTypes::ShowModal()
{
    // The hook's result goes back as it is, without the mapping done below.
    if (modalHook())
        return modalHook()(*this);
    if (!m_placed) {
        if (QScreen *screen = QGuiApplication::primaryScreen()) {
            QRect frame = frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
        m_placed = true;
    }
    setResult(mrCancel);
    const int r = exec();
    // Anything but mrOk counts as a cancel, including the 0 that exec gives when the dialog is
    // merely hidden.
    return r == mrOk ? mrOk : mrCancel;
}

}  // namespace ostrelo::viewer
