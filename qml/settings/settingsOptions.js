// The option records of the settings page's two-way sections. Each record carries its value in
// a field named after the preference it sets, the translation keys of its title and description,
// its icon and, on the two options whose description holds %1, `showsPort`.
.pragma library

function appearanceOptions() {
    return [
        { "dark": false, "titleKey": "light_mode", "descriptionKey": "light_mode_description",
          "icon": "qrc:/icons/sun.svg" },
        { "dark": true, "titleKey": "dark_mode", "descriptionKey": "dark_mode_description",
          "icon": "qrc:/icons/moon.svg" }
    ]
}

function tunnelOptions() {
    return [
        { "tunEnabled": true, "titleKey": "tunnel_on", "descriptionKey": "tunnel_on_description",
          "icon": "qrc:/icons/lock.svg" },
        { "tunEnabled": false, "titleKey": "tunnel_off", "descriptionKey": "tunnel_off_description",
          "icon": "qrc:/icons/connect.svg", "showsPort": true }
    ]
}

function routingOptions() {
    return [
        { "noRules": false, "titleKey": "routing_smart", "descriptionKey": "routing_smart_description",
          "icon": "qrc:/icons/shuffle.svg" },
        { "noRules": true, "titleKey": "routing_global",
          "descriptionKey": "routing_global_description", "icon": "qrc:/icons/globe.svg" }
    ]
}

function lanOptions() {
    return [
        { "lanProxy": true, "titleKey": "lan_sharing_on", "descriptionKey": "lan_sharing_on_description",
          "icon": "qrc:/icons/globe.svg", "showsPort": true },
        { "lanProxy": false, "titleKey": "lan_sharing_off",
          "descriptionKey": "lan_sharing_off_description", "icon": "qrc:/icons/pin.svg" }
    ]
}

// A description with %1 standing for the local proxy port.
function describe(text, option, port) {
    const description = String(text)
    return option && option.showsPort === true ? description.split("%1").join(String(port))
                                                : description
}
