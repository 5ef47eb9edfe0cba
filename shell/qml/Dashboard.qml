import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ferrowline

Item {
    id: dashboard
    objectName: "dashboard"

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 0
        spacing: 0

        // Header: status circle, title and subtitle, start/stop.
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 20
            spacing: 14
            Rectangle {
                width: 56; height: 56; radius: 28
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0.0; color: ShellController.statusColor }
                    GradientStop { position: 1.0; color: Qt.darker(ShellController.statusColor, 1.6) }
                }
                Logo { anchors.centerIn: parent; size: 26; color: "white" }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    objectName: "statusTitle"
                    text: ShellController.title
                    color: "white"
                    font.pixelSize: 17
                    font.bold: true
                }
                Label {
                    objectName: "statusSubtitle"
                    text: ShellController.subtitle
                    color: "#99ffffff"
                    font.pixelSize: 12
                }
            }
            StartStopButton { Layout.preferredWidth: 110 }
        }

        ProblemList { Layout.fillWidth: true; Layout.leftMargin: 24; Layout.rightMargin: 24 }

        IssueBar {
            Layout.fillWidth: true
            Layout.leftMargin: 24; Layout.rightMargin: 24
            Layout.topMargin: 10; Layout.bottomMargin: 10
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: "#14ffffff" }

        // The state panel, when the state has one.
        Rectangle {
            objectName: "statePanel"
            visible: ShellController.panel !== "none"
            Layout.fillWidth: true
            Layout.margins: 16
            implicitHeight: panelRow.implicitHeight + 24
            radius: 12
            color: "#1affffff"
            border.color: "#26ffffff"
            RowLayout {
                id: panelRow
                anchors.fill: parent
                anchors.margins: 12
                spacing: 10
                ColumnLayout {
                    Layout.fillWidth: true
                    Label {
                        color: "white"
                        font.bold: true
                        font.pixelSize: 12
                        text: ShellController.panel === "accessibility" ? "Accessibility Permission Required"
                            : ShellController.panel === "download" ? "Downloading models\u2026"
                            : "Security Models Unavailable"
                    }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        color: "#b3ffffff"
                        font.pixelSize: 11
                        visible: ShellController.panel !== "download"
                        text: ShellController.panel === "accessibility"
                            ? "Required to start monitoring and enforce data policies."
                            : "Automatic download failed. Check your connection and retry."
                    }
                }
                Button {
                    visible: ShellController.panel === "accessibility" || ShellController.panel === "modelsUnavailable"
                    text: ShellController.panel === "accessibility" ? "Grant" : "Retry"
                    onClicked: ShellController.panel === "accessibility" ? ShellController.grantAccessibility()
                                                                         : ShellController.retry()
                }
            }
        }

        // Recent events.
        ColumnLayout {
            objectName: "timeline"
            visible: ShellController.timelineShown
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 20
            spacing: 8
            RowLayout {
                Label { text: "RECENT EVENTS"; color: "#59ffffff"; font.pixelSize: 10; font.letterSpacing: 1.2; font.bold: true }
                Item { Layout.fillWidth: true }
                Label { text: ShellController.eventCount; color: "#59ffffff"; font.pixelSize: 10 }
            }
            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                ColumnLayout {
                    anchors.centerIn: parent
                    visible: ShellController.incidents.length === 0
                    spacing: 4
                    Label { Layout.alignment: Qt.AlignHCenter; text: "No incidents detected"; color: "#b3ffffff"; font.pixelSize: 12; font.bold: true }
                    Label { Layout.alignment: Qt.AlignHCenter; text: "Security events will appear here in real-time."; color: "#66ffffff"; font.pixelSize: 10 }
                }
                ListView {
                    id: dots
                    anchors.fill: parent
                    visible: ShellController.incidents.length > 0
                    orientation: ListView.Horizontal
                    spacing: 6
                    clip: true
                    model: ShellController.incidents
                    onCountChanged: positionViewAtEnd()
                    delegate: Column {
                        required property var modelData
                        spacing: 4
                        width: 36
                        Rectangle {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 24; height: 24; radius: 12
                            color: Qt.rgba(0, 0, 0, 0)
                            border.color: modelData.color
                            border.width: 1
                            opacity: 0.9
                            Rectangle {
                                anchors.centerIn: parent
                                width: modelData.latest ? 12 : 9
                                height: width
                                radius: width / 2
                                color: modelData.color
                            }
                            ToolTip.visible: hover.hovered
                            ToolTip.text: modelData.action + "\n" + modelData.appName + "\n" + modelData.stamp
                            HoverHandler { id: hover }
                        }
                        Label {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: modelData.time
                            color: hover.hovered ? "#b3ffffff" : "#33ffffff"
                            font.pixelSize: 9
                        }
                    }
                }
            }
        }
        Item { Layout.fillHeight: true; visible: !ShellController.timelineShown }

        // Values the user let through with "Proceed Anyway": never flagged again until removed.
        ColumnLayout {
            objectName: "allowedValues"
            visible: ShellController.allowedValues.length > 0
            Layout.fillWidth: true
            Layout.leftMargin: 20; Layout.rightMargin: 20
            spacing: 4
            Label { text: "ALLOWED VALUES"; color: "#59ffffff"; font.pixelSize: 10; font.letterSpacing: 1.2; font.bold: true }
            ListView {
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(count, 3) * 26
                clip: true
                model: ShellController.allowedValues
                delegate: RowLayout {
                    required property var modelData
                    width: ListView.view.width
                    height: 26
                    spacing: 10
                    Label { text: modelData.fingerprint; color: "#b3ffffff"; font.family: "DejaVu Sans Mono"; font.pixelSize: 11 }
                    Label { Layout.fillWidth: true; text: modelData.label; color: "#80ffffff"; font.pixelSize: 11; elide: Text.ElideRight }
                    Button {
                        text: "Remove"
                        font.pixelSize: 10
                        onClicked: ShellController.removeAllowedValue(modelData.hash)
                    }
                }
            }
        }

        // Footer: version and the agent's own use of the machine.
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 14
            spacing: 8
            Label {
                text: ShellController.version
                color: "#33ffffff"
                font.family: "DejaVu Sans Mono"
                font.pixelSize: 9
            }
            Item { Layout.fillWidth: true }
            Pill { label: "CPU"; value: ShellController.cpuText; tint: ShellController.cpuColor }
            Pill { label: "RAM"; value: ShellController.memoryText; tint: ShellController.memoryColor }
        }
    }
}
