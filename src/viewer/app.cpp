/*
 * Starts the viewer, shows its main window and runs the event loop, whose exit code becomes the
 * program's.
 */
#include "application.h"
#include "automation/classregistry.h"
#include "contypes.h"
#include "tfmain.h"

#include <QApplication>

using namespace ostrelo;

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    automation::coInitialize();
    viewer::setupApplication(app);
    viewer::registerClasses();

    // The block destroys both windows before coUninitialize() runs and while app still exists.
    int rc = 0;
    {
        viewer::TFMain fmain;
        viewer::FMain = &fmain;
        viewer::TFConTypes contypes;
        viewer::FConTypes = &contypes;
        fmain.setConnectAfterFirstPaint(true);
        fmain.show();
        rc = app.exec();
        viewer::FConTypes = nullptr;
        viewer::FMain = nullptr;
    }
    automation::coUninitialize();
    return rc;
}
