import QtQuick

// A view without an `active` member.
Item {}
