#pragma once

class QApplication;

namespace ostrelo::viewer {

// Sets up the application object: names, the window font, the password character, and the
// classes the viewer creates by ProgID. Returns the font family the window ends up with.
void setupApplication(QApplication &app);

// Registers the stream and the administration object's module (found beside the executable, in
// ../lib/ostrelo, or where OSTRELO_MODULE_DIR says).
void registerClasses();

}  // namespace ostrelo::viewer
