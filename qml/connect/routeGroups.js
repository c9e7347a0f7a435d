// Pure helpers of the route picker's groups, tested by tables without the page.
.pragma library

// The order of a route group: the presentation document's `order` when it is a number, else
// 20 for "vip", the last place for "standard" and 1000000 for any other group.
function groupOrder(group, presentation) {
    const order = presentation ? presentation.order : undefined
    if (order !== undefined && order !== null && order !== "" && isFinite(Number(order)))
        return Number(order)
    const section = group ? group.section : ""
    if (section === "vip")
        return 20
    if (section === "standard")
        return 2147483647
    return 1000000
}

// The first node of each group (`section`) in `nodes`, sorted by `orderOf(node)`; ties keep
// their first appearance.
function groupsOfNodes(nodes, orderOf) {
    const representatives = []
    const seen = {}
    const list = nodes || []
    for (let i = 0; i < list.length; ++i) {
        const node = list[i]
        if (!node)
            continue
        const section = String(node.section === undefined ? "" : node.section)
        if (seen.hasOwnProperty(section))
            continue
        seen[section] = true
        representatives.push({ group: node, order: orderOf(node),
                               appearance: representatives.length })
    }
    // Array.prototype.sort is not guaranteed stable here, so ties are broken by first
    // appearance explicitly; orders are compared, never subtracted (they reach 2^31 - 1).
    representatives.sort(function (a, b) {
        if (a.order < b.order)
            return -1
        if (a.order > b.order)
            return 1
        return a.appearance - b.appearance
    })
    return representatives.map(function (entry) { return entry.group })
}

// The nodes of one group, in list order.
function nodesOfGroup(nodes, section) {
    return (nodes || []).filter(function (node) { return node && node.section === section })
}
