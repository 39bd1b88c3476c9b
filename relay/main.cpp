#include "ApplicationSetup.h"
#include "frmTCPPassThrough.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    ApplicationSetup::apply(app);
    frmTCPPassThrough window;
    window.show();
    return app.exec();
}
