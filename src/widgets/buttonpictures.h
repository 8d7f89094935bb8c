#pragma once

#include <QIcon>
#include <QSize>

namespace ostrelo::widgets {

// The pictures beside the captions of the window's bitmap buttons.
enum class Picture { Open, Save, Delete, Clear, Refresh, Connect, Ok, Cancel };

// The desktop's icon theme when it has a fitting icon, else a picture of our own drawn at the
// designed size. The disabled state is greyed by the icon itself.
QIcon buttonPicture(Picture which, QSize size);
// Only our own picture, never the theme's (tests, and platforms without a theme).
QIcon ownPicture(Picture which, QSize size);

}  // namespace ostrelo::widgets
