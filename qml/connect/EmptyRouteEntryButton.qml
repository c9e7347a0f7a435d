import QtQuick
import appclient

// The route entry's twin in the empty state: sign in, or buy a plan.
RouteEntryFrame {
    id: emptyNodeSelectorButton

    required property var page

    readonly property bool shouldPromptLogin: !auth.isLoggedIn

    namePrefix: "emptyNodeSelector"
    label: shouldPromptLogin ? Translations.t("sign_in_account") : Translations.t("purchase_plan")
    transitionActive: !!page && page.connectionTransitionInProgress
    onClicked: page.handleEmptyStateAction()

    AppIcon {
        objectName: "emptyNodeSelectorIcon"
        anchors.fill: parent
        source: emptyNodeSelectorButton.shouldPromptLogin ? "qrc:/icons/lock.svg"
                                                          : "qrc:/icons/store.svg"
        tint: Theme.accentColor
    }
}
