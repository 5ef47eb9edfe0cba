import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Ferrowline

// The status pill: one line, a spinner or a green shield, clicks go through to what is below.
PanelWindow {
    id: hud
    objectName: "statusHud"
    title: "Ferrowline Status"
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint | Qt.WindowDoesNotAcceptFocus
           | Qt.WindowTransparentForInput
    width: 250
    height: 60
    x: ShellController.hudX
    y: ShellController.hudY
    visible: ShellController.hudVisible
    color: DesktopLook.compositing ? "transparent" : "#1c1f26"

    Rectangle {
        anchors.fill: parent
        radius: DesktopLook.compositing ? height / 2 : 0
        color: "#e61c1f26"
        border.color: "#1affffff"
        border.width: 0.5
        Row {
            anchors.centerIn: parent
            spacing: 12
            BusyIndicator {
                visible: ShellController.hudLoading
                running: visible
                width: 18; height: 18
                anchors.verticalCenter: parent.verticalCenter
            }
            Logo {
                visible: !ShellController.hudLoading
                size: 18
                color: "#34c759"
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                objectName: "hudMessage"
                text: ShellController.hudMessage
                color: "white"
                font.pixelSize: 13
                font.bold: true
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
