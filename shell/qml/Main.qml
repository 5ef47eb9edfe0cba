import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Ferrowline

// The main window: the sign-in page while signed out, else the dashboard. What is shown comes
// from the controller; this file only lays it out.
ApplicationWindow {
    id: window
    objectName: "mainWindow"
    title: "Ferrowline"
    width: 480
    height: 360
    minimumWidth: 460
    minimumHeight: 340
    visible: false
    color: "#0f1424"

    onVisibleChanged: ShellController.setWindowShown(visible)

    background: Rectangle {
        color: "#0f1424"
        Rectangle {
            x: -120; y: -160
            width: 640; height: 640
            radius: 320
            gradient: Gradient {
                GradientStop { position: 0.0; color: "#40218c" }
                GradientStop { position: 0.0; color: "#2c214060" }
                GradientStop { position: 1.0; color: "#000f1424" }
            }
            opacity: 0.35
        }
    }

    Loader {
        anchors.fill: parent
        sourceComponent: ShellController.signedIn ? dashboard : signInPage
    }

    Component {
        id: signInPage
        SignInPage {}
    }
    Component {
        id: dashboard
        Dashboard {}
    }
}
