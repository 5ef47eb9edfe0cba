import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ferrowline

Item {
    id: page
    objectName: "signInPage"

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 360)
        spacing: 10

        Logo {
            Layout.alignment: Qt.AlignHCenter
            size: 30
            color: "#7386b8"
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Enterprise data leak prevention"
            color: "white"
            font.pixelSize: 17
            font.bold: true
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Sign in to activate your protection policy."
            color: "#a6ffffff"
            font.pixelSize: 12
        }
        ProblemList { Layout.fillWidth: true }
        Button {
            id: login
            objectName: "loginButton"
            Layout.fillWidth: true
            Layout.minimumHeight: 38
            Layout.topMargin: 8
            text: "Login with SSO  \u2197"
            onClicked: ShellController.signIn()
            contentItem: Label {
                text: login.text
                color: "white"
                font.pixelSize: 13
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                radius: 12
                color: login.down ? "#2a4fae" : "#3461d1"
            }
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            textFormat: Text.StyledText
            color: "#80ffffff"
            font.pixelSize: 10
            linkColor: "#9db4ff"
            text: "By signing in you agree to our <a href=\"/terms\">Terms</a> and <a href=\"/privacy\">Privacy Policy</a>."
            onLinkActivated: (link) => ShellController.openPage(link)
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 12
            text: ShellController.version
            color: "#33ffffff"
            font.family: "DejaVu Sans Mono"
            font.pixelSize: 9
        }
    }
}
