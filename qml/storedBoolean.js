.pragma library

// The program's one rule for a boolean kept in a settings file, as src/app/storedBoolean.cpp
// applies it to the back end's: "true" or "false" in any ASCII case, or 1 or 0. Anything else, a
// damaged or hand-edited value, can never switch a setting on: it gives `fallback` and one record
// naming the key ("Group/key"). A missing key (undefined) gives `fallback` without a record.
function read(value, name, fallback) {
    if (value === undefined || value === null)
        return fallback
    if (value === true || value === false)
        return value
    // Within one process the store hands back what a writer set, not its text.
    if (typeof value === "number" && (value === 1 || value === 0))
        return value === 1
    if (typeof value === "string" && /^[\x00-\x7f]*$/.test(value)) {
        const lower = value.toLowerCase()
        if (lower === "true" || value === "1")
            return true
        if (lower === "false" || value === "0")
            return false
    }
    console.info("[Settings] " + name + " holds a value the program does not write; the default applies")
    return fallback
}
