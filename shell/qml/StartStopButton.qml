import QtQuick
import QtQuick.Controls
import Ferrowline

Button {
    id: button
    objectName: "startStopButton"
    text: ShellController.buttonLabel
    enabled: ShellController.buttonEnabled
    opacity: enabled ? 1.0 : 0.5
    onClicked: ShellController.startStop()
    contentItem: Label {
        text: button.text
        color: ShellController.buttonStyle === "stop" ? "#db3840" : "white"
        font.pixelSize: 13
        font.bold: true
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        implicitHeight: 32
        radius: height / 2
        color: ShellController.buttonStyle === "stop" ? "transparent"
             : ShellController.buttonStyle === "warm" ? "#e69a2e" : "#2fbf71"
        border.color: ShellController.buttonStyle === "stop" ? "#db3840" : "transparent"
        border.width: 1.5
    }
}
