#pragma once

// Registers every font of the resource folder ":/fonts" with the application's font database and
// makes a font of their families the application's default: the Chinese face first, then Inter,
// then any other bundled family. Without usable fonts the default font stays. Call once the
// application object exists; the program's entry and the real-window tests call it alike.
void registerBundledFonts();
