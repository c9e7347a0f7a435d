import QtQuick
import appclient

// Whether the item it is declared in can be seen now: shown together with every item above it
// (so its page is current and no sign-in view covers it), in a window that is shown and not
// minimised. Endless animations run only while `seen` holds: one that ticks unseen makes the
// window draw every frame and keeps a core busy while the window sits in the tray.
Item {
    readonly property bool seen: parent !== null && parent.visible && Window.window !== null
                                 && Window.visibility !== Window.Hidden
                                 && Window.visibility !== Window.Minimized

    visible: false
}
