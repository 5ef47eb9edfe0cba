import QtQuick
import QtQuick.Controls

Rectangle {
    property string label
    property string value
    property color tint: "white"
    implicitWidth: row.implicitWidth + 16
    implicitHeight: 20
    radius: 10
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        Label { text: label; color: "#80ffffff"; font.pixelSize: 9 }
        Label { text: value; color: tint; font.pixelSize: 9; font.bold: true }
    }
}
