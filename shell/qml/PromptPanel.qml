import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Ferrowline

// The violation prompt and the secure-link panel. A prompt appears without taking the focus;
// once the user clicks into it, Tab walks its buttons, Return presses one and Escape closes it.
Window {
    id: panel
    objectName: "promptPanel"
    title: "Ferrowline Prompt"
    // A prompt becomes focusable only once it is on screen, so that showing it never moves the
    // focus; a click then gives it the focus like any window.
    property bool settled: false
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
           | ((PromptController.takesFocus || settled) ? 0 : Qt.WindowDoesNotAcceptFocus)
    // Without a compositor a transparent corner shows black: opaque and square then.
    color: DesktopLook.compositing ? "transparent" : "#f4f5f7"
    width: 360
    height: PromptController.panelHeight
    x: PromptController.panelX
    y: PromptController.panelY
    visible: PromptController.shown

    Component.onCompleted: PromptController.setWindow(panel)
    onVisibleChanged: {
        settled = false
        if (visible && !PromptController.takesFocus) focusTimer.restart()
    }
    Timer {
        id: focusTimer
        interval: 300
        onTriggered: panel.settled = true
    }

    Shortcut {
        sequences: [StandardKey.Cancel]
        onActivated: PromptController.close()
    }

    Rectangle {
        anchors.fill: parent
        radius: DesktopLook.compositing ? 16 : 0
        color: "#f2f4f5f7"
        border.color: "#33000000"
        border.width: 1

        Loader {
            anchors.fill: parent
            sourceComponent: PromptController.page === "share" ? sharePage
                             : PromptController.page === "prompt" ? warningPage : null
        }

        ToolButton {
            id: closeButton
            objectName: "promptCloseButton"
            visible: PromptController.page !== ""
            text: "\u2715"
            Accessible.name: "Close"
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.topMargin: 6
            anchors.rightMargin: 6
            width: 24; height: 24
            focusPolicy: Qt.StrongFocus
            opacity: 0.6
            onClicked: PromptController.close()
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
        }
    }

    Component {
        id: warningPage
        SecurityPromptPage {}
    }
    Component {
        id: sharePage
        SecretSharePage {}
    }
}
