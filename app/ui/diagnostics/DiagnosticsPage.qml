import QtQuick
import KivoVpn.App

// The diagnostic page: the page frame titled "Diagnostic" with the web support button in its
// header and the diagnostic panel as its body, at most 920 wide. The open sections live as long as
// the page.
PageLayout {
    id: page

    required property AppController controller

    objectName: "diagnosticsPage"
    // The shell hands the section's label; the page has its own title.
    title: "Diagnostic"
    maximumContentWidth: 920
    trailing: DiagnosticSupportButton { }

    DiagnosticsPanel {
        width: page.availableWidth
        controller: page.controller
    }
}
