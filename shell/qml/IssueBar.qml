import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ferrowline

// The problems the user should act on, one card each, in the order they were raised.
ColumnLayout {
    objectName: "issueBar"
    visible: ShellController.issues.length > 0
    spacing: 10
    Repeater {
        model: ShellController.issues
        delegate: Rectangle {
            required property var modelData
            objectName: "issueCard"
            Layout.fillWidth: true
            implicitHeight: cardRow.implicitHeight + 28
            radius: 12
            color: Qt.rgba(Qt.color(modelData.color).r, Qt.color(modelData.color).g, Qt.color(modelData.color).b, 0.12)
            border.width: 1
            border.color: Qt.rgba(Qt.color(modelData.color).r, Qt.color(modelData.color).g, Qt.color(modelData.color).b, 0.45)
            RowLayout {
                id: cardRow
                anchors.fill: parent
                anchors.margins: 14
                spacing: 10
                Label {
                    // The severity's symbol.
                    text: modelData.symbol === "info.circle.fill" ? "\u24d8"
                        : modelData.symbol === "xmark.octagon.fill" ? "\u2716" : "\u26a0"
                    color: modelData.color
                    font.pixelSize: 16
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        visible: modelData.title !== ""
                        text: modelData.title
                        color: "white"
                        font.pixelSize: 12
                        font.bold: true
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                    }
                    Label {
                        text: modelData.message
                        color: "#bbffffff"
                        font.pixelSize: 11
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                    }
                }
                Button {
                    id: action
                    objectName: "issueAction"
                    visible: modelData.actionLabel !== ""
                    text: modelData.actionLabel
                    font.pixelSize: 11
                    font.bold: true
                    leftPadding: 12; rightPadding: 12; topPadding: 5; bottomPadding: 5
                    contentItem: Label {
                        text: action.text
                        font: action.font
                        color: "white"
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle {
                        radius: 8
                        color: modelData.color
                        opacity: action.down ? 0.6 : 0.85
                    }
                    onClicked: ShellController.triggerIssue(modelData.id)
                }
            }
        }
    }
}
