#pragma once

class QWindow;

// Keeps the main window inside the usable area of its screen and publishes that area's content
// size to the window's "desktopAvailableContentSize". Call once for the first root window.
void watchMainWindowGeometry(QWindow* window);
