import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ferrowline

// The secure-link page: a spinner while the link is made; standalone, the secret's field first
// and the link at the end; an error with "Try Again".
Item {
    id: page

    // The spinner.
    Column {
        visible: PromptController.sharePhase === "loading"
        anchors.centerIn: parent
        spacing: 12
        BusyIndicator { running: parent.visible; anchors.horizontalCenter: parent.horizontalCenter }
        Label { text: "Generating Secure Link..."; color: "#5f6368"; font.pixelSize: 11 }
    }

    // Waiting for the secret.
    ColumnLayout {
        visible: PromptController.sharePhase === "enterSecret"
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.topMargin: 14
        anchors.bottomMargin: 14
        spacing: 4
        Label { text: "Share a Secret"; font.bold: true; font.pixelSize: 14 }
        Label {
            text: "Encrypt sensitive data into a private, one-time link."
            color: "#5f6368"; font.pixelSize: 11
        }
        TextField {
            id: secretField
            objectName: "secretField"
            placeholderText: "Paste or type your secret\u2026"
            font.family: "DejaVu Sans Mono"
            Layout.fillWidth: true
            text: PromptController.secretInput
            onTextEdited: PromptController.setSecretInput(text)
            onAccepted: PromptController.submitSecret()
            Component.onCompleted: if (visible) forceActiveFocus()
            onVisibleChanged: if (visible) forceActiveFocus()
        }
        RowLayout {
            Layout.fillWidth: true
            Label {
                objectName: "secretCounter"
                text: PromptController.counterText
                color: PromptController.overLimit ? "red" : "#5f6368"
                font.pixelSize: 10
                Layout.fillWidth: true
            }
            Button {
                text: "Generate Secure Link"
                highlighted: true
                enabled: PromptController.canGenerate
                focusPolicy: Qt.StrongFocus
                onClicked: PromptController.generateLink()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
            }
        }
    }

    // The link.
    ColumnLayout {
        visible: PromptController.sharePhase === "showLink"
        anchors.fill: parent
        anchors.margins: 20
        spacing: 8
        Label { text: "Link Generated"; font.bold: true; font.pixelSize: 14 }
        Rectangle {
            Layout.fillWidth: true
            height: linkText.implicitHeight + 16
            radius: 8
            color: "#14000000"
            Label {
                id: linkText
                objectName: "secretLink"
                anchors.fill: parent
                anchors.margins: 8
                text: PromptController.shareText
                font.family: "DejaVu Sans Mono"
                font.pixelSize: 11
                elide: Text.ElideMiddle
            }
        }
        Button {
            text: "Copy Link"
            highlighted: true
            Layout.fillWidth: true
            focusPolicy: Qt.StrongFocus
            onClicked: PromptController.copyLink()
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onVisibleChanged: if (visible) forceActiveFocus()
        }
    }

    // The error.
    ColumnLayout {
        visible: PromptController.sharePhase === "error"
        anchors.fill: parent
        anchors.margins: 20
        spacing: 8
        RowLayout {
            spacing: 8
            Label { text: "\u26A0"; color: "orange"; font.pixelSize: 18 }
            Label {
                objectName: "secretError"
                text: PromptController.shareText
                color: "#5f6368"; font.pixelSize: 11
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        Button {
            text: "Try Again"
            highlighted: true
            Layout.fillWidth: true
            focusPolicy: Qt.StrongFocus
            onClicked: PromptController.generateLink()
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
        }
    }
}
