import QtQml
import appclient

// Hands the Translations singleton to the font stack, which follows its language. A file of the
// module, so it is compiled with the program and nothing is compiled from text at run time.
QtObject {
    readonly property QtObject translations: Translations
}
