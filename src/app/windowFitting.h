#pragma once

class QWindow;

// Keeps the main window inside the usable area of its screen and publishes that area's content
// size to the window's "desktopAvailableContentSize" (the desktop size QML reports can span
// several monitors). Fits once at once, then again, once per event-loop pass, whenever the
// window or a screen changes. Call once for the first root window.
void watchMainWindowGeometry(QWindow* window);

// One fit: publishes the content size whatever the window's state, and shrinks and moves the
// window back into the work area only while it is a normal (windowed) window.
void fitWindowToAvailableGeometry(QWindow* window);
