import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ferrowline

// The warning page: what was found, what the policy says, and the choices it allows.
Item {
    id: page
    readonly property var plainChoices: PromptController.choices.filter(c => !c.inMenu)
    readonly property var menuChoices: PromptController.choices.filter(c => c.inMenu)

    // The panel going away closes its menu: the next prompt starts with it shut.
    onVisibleChanged: if (!visible) secureMenu.close()

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 14
        anchors.rightMargin: 30
        spacing: 6

        RowLayout {
            spacing: 10
            Logo { size: 30; color: "#1f6feb" }
            Label {
                objectName: "promptTitle"
                text: PromptController.title
                font.bold: true
                font.pixelSize: 15
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
        }
        Label {
            objectName: "promptMessage"
            text: PromptController.message
            color: "#5f6368"
            font.pixelSize: 12
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
            Layout.fillWidth: true
            Layout.rightMargin: -16
        }
        Item { Layout.fillHeight: true }
        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            Layout.rightMargin: -16
            Repeater {
                model: page.plainChoices
                delegate: Button {
                    required property var modelData
                    // "&" is shown as itself, not taken as a mnemonic marker.
                    text: modelData.title.replace(/&/g, "&&")
                    Accessible.name: modelData.title
                    highlighted: modelData.prominent
                    Layout.fillWidth: true
                    focusPolicy: Qt.StrongFocus
                    onClicked: PromptController.choose(modelData.index)
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                }
            }
            Button {
                id: secureOptions
                visible: page.menuChoices.length > 0
                text: "Secure options"
                highlighted: true
                Layout.fillWidth: true
                focusPolicy: Qt.StrongFocus
                // A menu left open by the previous prompt (the panel is reused, and it was hidden
                // while the menu was still closing) would take open() as done: start afresh.
                onClicked: {
                    secureMenu.visible = false
                    secureMenu.open()
                }
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                Menu {
                    id: secureMenu
                    y: secureOptions.height
                    Repeater {
                        model: page.menuChoices
                        delegate: MenuItem {
                            required property var modelData
                            text: modelData.title.replace(/&/g, "&&")
                            Accessible.name: modelData.title
                            onTriggered: {
                                secureMenu.close()
                                PromptController.choose(modelData.index)
                            }
                            Keys.onReturnPressed: triggered()
                            Keys.onEnterPressed: triggered()
                        }
                    }
                }
            }
        }
    }
}
