#include "shell_application.h"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(FerrowlinePlugin)

int main(int argc, char** argv) { return fl::shell::runApplication(argc, argv); }
