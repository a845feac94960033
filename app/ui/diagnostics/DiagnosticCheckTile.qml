import QtQuick
import KivoVpn.App

// One check: its result icon, label, badge (with the measurement's age, counting on, when the check
// ran), hint and technical lines.
Row {
    id: tile

    // A DiagnosticCheckView record.
    required property var check
    // Milliseconds since the checks were measured.
    property var elapsedMs

    readonly property string result: check.result
    readonly property color tone: {
        switch (DiagnosticsPresentation.badgeTone(result)) {
        case DiagnosticsPresentation.Success:
            return Theme.success;
        case DiagnosticsPresentation.Error:
            return Theme.error;
        default:
            return Theme.mutedText;
        }
    }
    readonly property var ageSeconds: DiagnosticsPresentation.shownAgeSeconds(result, check.ageMs,
                                                                              elapsedMs)
    readonly property bool aged: ageSeconds !== undefined && ageSeconds !== null
    readonly property string guidance: DiagnosticsPresentation.guidance(check)
    readonly property string code: DiagnosticsPresentation.codeLine(check)
    readonly property bool hasHttpStatus: check.httpStatus !== undefined && check.httpStatus !== null
    readonly property bool hasWindowsError: check.windowsError !== undefined
                                            && check.windowsError !== null

    objectName: "diagnostic-check-" + check.id
    spacing: 12

    Icon {
        name: DiagnosticsPresentation.badgeIcon(tile.result)
        size: 22
        color: tile.tone
    }

    Column {
        width: tile.width - 34
        spacing: 6

        Text {
            objectName: "diagnosticCheckLabel"
            width: parent.width
            text: qsTr(tile.check.label)
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodyLarge.font
            color: Theme.text
        }

        Flow {
            width: parent.width
            spacing: 10

            Rectangle {
                objectName: "diagnosticCheckBadge"
                width: badgeText.implicitWidth + 16
                height: badgeText.implicitHeight + 6
                radius: 6
                color: Qt.rgba(tile.tone.r, tile.tone.g, tile.tone.b, 0.12)
                border.width: Environment.highContrast ? 1 : 0
                border.color: tile.tone

                Text {
                    id: badgeText

                    anchors.centerIn: parent
                    text: qsTr(DiagnosticsPresentation.badgeText(tile.result))
                    textFormat: Text.PlainText
                    font: Theme.smallText.font
                    color: tile.tone
                }
            }
            Text {
                objectName: "diagnosticCheckAge"
                visible: tile.aged
                text: tile.aged
                    ? qsTr("Ancienneté de la mesure") + " : "
                      + tile.ageSeconds + " s"
                    : ""
                textFormat: Text.PlainText
                font: Theme.smallText.font
                color: Theme.mutedText

                HoverHandler { id: ageHover }
                AppToolTip {
                    visible: ageHover.hovered
                    text: qsTr("Ancienneté de la mesure")
                }
            }
        }

        Text {
            objectName: "diagnosticCheckGuidance"
            width: parent.width
            visible: tile.guidance.length > 0
            text: qsTr(tile.guidance)
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodyMedium.font
            color: Theme.mutedText
        }

        DiagnosticSelectableText {
            objectName: "diagnosticCheckCode"
            width: parent.width
            visible: tile.code.length > 0
            text: qsTr("Code d’erreur") + " : " + tile.code
        }
        DiagnosticSelectableText {
            objectName: "diagnosticCheckHttp"
            width: parent.width
            visible: tile.hasHttpStatus
            text: tile.hasHttpStatus ? "HTTP : " + tile.check.httpStatus : ""
        }
        DiagnosticSelectableText {
            objectName: "diagnosticCheckTls"
            width: parent.width
            visible: tile.check.tlsReason.length > 0
            text: "TLS : " + tile.check.tlsReason
        }
        DiagnosticSelectableText {
            objectName: "diagnosticCheckWindows"
            width: parent.width
            visible: tile.hasWindowsError
            text: tile.hasWindowsError
                ? Texts.fill(qsTr("Code Windows : {code}"), { code: String(tile.check.windowsError) })
                : ""
        }
    }
}
