#pragma once

#include <QIcon>
#include <QList>

// The square sizes the program's icon is drawn for: 16 to 48 each by hand on the pixel grid (a
// tray slot or a title bar shows these), larger ones from the scalable mark.
QList<int> applicationIconSizes();

// The icon of the window and the tray: the logo's mark without the wordmark, one image per size
// of applicationIconSizes(), so a small slot gets the drawing made for it instead of a
// scaled-down large one.
QIcon applicationIcon();

// Makes applicationIcon() the icon of every window of the program and returns it, for the tray.
QIcon installApplicationIcon();
