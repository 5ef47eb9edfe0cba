import QtQuick
import QtQuick.Window

// A floating panel that never takes the focus from the application the user works in: no frame,
// above other windows, not in the task bar. The flags are set before it is first shown.
Window {
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint | Qt.WindowDoesNotAcceptFocus
    color: "transparent"
    visible: false
}
