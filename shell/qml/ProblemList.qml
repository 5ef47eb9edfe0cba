import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ferrowline

// Configuration files that were left out, so that an administrator sees why a setting is ignored.
ColumnLayout {
    objectName: "problemList"
    visible: ShellController.problems.length > 0
    spacing: 4
    Repeater {
        model: ShellController.problems
        delegate: Label {
            required property string modelData
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: "#ffb35a"
            font.pixelSize: 10
            text: "\u26a0 " + modelData
        }
    }
}
