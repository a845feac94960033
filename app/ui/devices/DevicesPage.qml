import QtQuick
import QtQuick.Controls
import KivoVpn.App

// The devices section's screen: signed out, the sign-in notice; while the list loads, a progress
// indicator; then the list against the account's limit, or a notice when it cannot be loaded. A
// removal asks first and reports its result, both only while the page is still shown.
PageLayout {
    id: page

    required property AppController controller

    readonly property bool signedIn: controller.profile !== undefined && controller.profile !== null
    // Cleared when the page goes: a dialog's answer or a removal's result is then dropped.
    property var alive: ({ value: true })
    Component.onDestruction: alive.value = false

    objectName: "page"
    title: "Appareils"
    subtitle: "Gérez les appareils associés à votre compte."
    maximumContentWidth: 920
    trailing: signedIn ? refreshButton : null

    function confirmRevocation(deviceId: string, name: string, thisDevice: bool) {
        const alive = page.alive;
        const c = controller;
        const shownName = name === "Appareil sans nom" ? qsTr("Appareil sans nom") : name;
        const dialog = questionDialog.createObject(page, {
            objectName: "deviceRemoveDialog",
            title: qsTr("Retirer cet appareil ?"),
            text: thisDevice
                  ? "Cet appareil est utilisé ici. KivoVPN va se déconnecter et supprimer son identité VPN locale. Vous devrez le reconnecter pour l’ajouter de nouveau."
                  : Texts.fill(qsTr("L’accès VPN de « {device} » sera retiré. La révocation peut prendre quelques instants à être appliquée par le serveur VPN."),
                               { device: shownName }),
            confirmLabel: "Retirer",
            destructive: true
        });
        dialog.ask().then(yes => {
            dialog.destroy();
            if (yes !== true || !alive.value)
                return;
            c.revokeDevice(deviceId).then(result => {
                if (!alive.value)
                    return;
                Snack.show(DevicesPresentation.revocationSnackBar(result, thisDevice,
                                                                  c.devicesMessage));
            });
        });
    }

    IconButton {
        id: refreshButton

        objectName: "devices-refresh"
        visible: page.signedIn
        iconName: "refresh"
        toolTip: "Actualiser les appareils"
        enabled: !page.controller.devicesLoading
        onClicked: page.controller.refreshDevices()
    }

    // The content, first case that applies: signed out, loading, the list, or unavailable.
    Column {
        width: parent.width

        readonly property int shown: !page.signedIn ? 0
                                   : page.controller.devicesLoading ? 1
                                   : page.controller.devicesAvailable ? 2 : 3

        NoticeCard {
            objectName: "devices-signed-out"
            visible: parent.shown === 0
            width: parent.width
            iconName: "lock"
            title: "Connectez-vous pour gérer vos appareils"
            message: "Vous pourrez voir les appareils associés à votre compte et retirer un accès perdu."
            actionLabel: "Se connecter"
            onActionTriggered: SignInRequests.show(page.controller, false, false)
        }

        Item {
            visible: parent.shown === 1
            width: parent.width
            height: visible ? 96 : 0

            BusyIndicator {
                objectName: "devices-loading"
                anchors.centerIn: parent
                running: parent.visible
            }
        }

        DeviceList {
            visible: parent.shown === 2
            width: parent.width
            controller: page.controller
            onRemoveRequested: (deviceId, name, isCurrent) =>
                page.confirmRevocation(deviceId, name, isCurrent)
        }

        NoticeCard {
            objectName: "devices-unavailable"
            visible: parent.shown === 3
            width: parent.width
            iconName: "cloud_off"
            title: "Service indisponible"
            message: page.controller.devicesMessage.length > 0
                     ? page.controller.devicesMessage
                     : "La liste de vos appareils ne peut pas être chargée pour le moment."
            actionLabel: "Réessayer"
            onActionTriggered: page.controller.refreshDevices()
        }
    }

    Component {
        id: questionDialog
        DeviceQuestionDialog { }
    }
}
