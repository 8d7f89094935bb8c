#pragma once

#include <filesystem>
#include <vector>

class QApplication;
class QIcon;

namespace ostrelo::viewer {

// Sets up the application object: names, the window font, the password character, and the
// classes the viewer creates by ProgID. Returns the font family the window ends up with.
void setupApplication(QApplication &app);
// The program's icon: the installed one, else the build tree's copy.
QIcon applicationIcon();

// Registers the stream, then the classes of the registration files: the installation's folder
// (../share/ostrelo/classes beside the executable, or OSTRELO_CLASSES_DIR), then the user's
// ($XDG_CONFIG_HOME/ostrelo/classes), whose registrations win.
void registerClasses();
// Those two folders, in that order.
std::vector<std::filesystem::path> classFolders();

}  // namespace ostrelo::viewer
