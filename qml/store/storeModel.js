// Pure helpers of the store and its checkout drawer: catalogue groups, price options, money and
// capacity texts, payment kinds, the tab strip's wheel and the payment-link choice. Nothing here
// reads the back end; the page passes what it read, so tables test these without the page.
.pragma library

const UNGROUPED_ORDER = 2147483647

// A finite number, or `fallback` (0) for anything else (missing, text, NaN, infinities).
function numberOr(value, fallback) {
    const fallbackValue = fallback === undefined ? 0 : fallback
    if (value === undefined || value === null || value === "" || typeof value === "boolean")
        return fallbackValue
    const number = Number(value)
    return isFinite(number) ? number : fallbackValue
}

function textOf(value) {
    if (value === undefined || value === null)
        return ""
    if (typeof value === "string")
        return value
    if (typeof value === "object")
        return JSON.stringify(value)
    return String(value)
}

// Whole cents of an amount the store gives in currency units, rounded half up; NaN when it is
// not a finite number.
function cents(value) {
    if (value === undefined || value === null || value === "")
        return NaN
    const number = Number(value)
    if (!isFinite(number))
        return NaN
    return Math.floor(number * 100 + 0.5)
}

// "¥" for an empty symbol and for "$", else the site's own symbol.
function displayCurrencySymbol(symbol) {
    const text = textOf(symbol)
    return (text === "" || text === "$") ? "¥" : text
}

// The symbol and the amount with exactly two decimals. toFixed(2) of the value the store gives
// is exact for every amount it publishes (whole cents below 2^52).
function formatMoney(symbol, value) {
    return textOf(symbol) + numberOr(value, 0).toFixed(2)
}

// Whole cents as "units.cc", from integers only.
function centsText(amountInCents) {
    const whole = Math.floor(amountInCents / 100)
    const rest = amountInCents - whole * 100
    return String(whole) + "." + (rest < 10 ? "0" : "") + String(rest)
}

// No decimals within 0.001 of a whole number, else two.
function formatStoreNumber(value) {
    const number = numberOr(value, 0)
    const nearest = Math.round(number)
    if (Math.abs(number - nearest) < 0.001)
        return String(nearest === 0 ? 0 : nearest)
    return number.toFixed(2)
}

// Balance minus cost, never below 0, computed in whole cents.
function remainingPoints(balance, cost) {
    const left = cents(numberOr(balance, 0)) - cents(numberOr(cost, 0))
    return left > 0 ? left / 100 : 0
}

// ---- Colours --------------------------------------------------------------------------------

const COLOUR_PATTERN = /^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/

// The presentation colour map with only its `light` and `dark` entries that are colours, so a
// label never gets a value that is not one (it then keeps its default colour).
function colourMap(value) {
    if (!value || typeof value !== "object")
        return {}
    const map = {}
    for (const key of ["light", "dark"]) {
        const entry = value[key]
        if (typeof entry === "string" && COLOUR_PATTERN.test(entry.trim()))
            map[key] = entry.trim()
    }
    return map
}

// ---- Catalogue groups -----------------------------------------------------------------------

function planIdOf(plan) {
    return plan ? numberOr(plan.id, 0) : 0
}

// Groups of `plans` in tab order. presentationOf(plan) gives the plan's presentation map (empty
// when none); nameOf(backendName) the shown plan name.
function buildCatalogGroups(plans, paidOwner, presentationOf, nameOf) {
    const groups = []
    const byId = {}
    const list = plans || []
    for (let i = 0; i < list.length; ++i) {
        const plan = list[i]
        if (!plan || typeof plan !== "object")
            continue
        const presentation = (!paidOwner && presentationOf) ? (presentationOf(plan) || {}) : {}
        const groupKey = textOf(presentation.id)
        const id = groupKey !== "" ? "group:" + groupKey : "plan:" + String(planIdOf(plan))
        let group = byId[id]
        if (!group) {
            const label = textOf(presentation.label)
            group = {
                "id": id,
                "label": label !== "" ? label : nameOf(textOf(plan.name)),
                "description": textOf(presentation.description),
                "emoji": textOf(presentation.emoji),
                "color": colourMap(presentation.color),
                "order": presentation.hasOwnProperty("order")
                         ? numberOr(presentation.order, UNGROUPED_ORDER) : UNGROUPED_ORDER,
                "firstIndex": i,
                "plans": []
            }
            byId[id] = group
            groups.push(group)
        }
        group.plans.push(plan)
    }
    groups.sort(function (a, b) {
        return a.order !== b.order ? a.order - b.order : a.firstIndex - b.firstIndex
    })
    return groups
}

function groupContainsPlan(group, planId) {
    const plans = (group && group.plans) ? group.plans : []
    const wanted = numberOr(planId, 0)
    for (let i = 0; i < plans.length; ++i) {
        if (planIdOf(plans[i]) === wanted)
            return true
    }
    return false
}

function findGroup(groups, groupId) {
    const list = groups || []
    for (let i = 0; i < list.length; ++i) {
        if (list[i].id === groupId)
            return list[i]
    }
    return null
}

// ---- Plan options ---------------------------------------------------------------------------

// The plan's duration options: each price option with its duration text (durationOf(quantity,
// unit)). Entries that are not maps are left out; nothing else is filtered or reordered.
function planOptionsFor(plan, durationOf) {
    const options = []
    const entries = (plan && Array.isArray(plan.price_options)) ? plan.price_options : []
    const unit = plan ? textOf(plan.unit_time) : ""
    for (let i = 0; i < entries.length; ++i) {
        const entry = entries[i]
        if (!entry || typeof entry !== "object")
            continue
        options.push({
            "quantity": entry.quantity,
            "original_price": entry.original_price,
            "total_price": entry.total_price,
            "label": durationOf(entry.quantity, unit)
        })
    }
    return options
}

function buildCatalogPlanOptions(plan, durationOf) {
    const id = planIdOf(plan)
    if (!id)
        return []
    const options = planOptionsFor(plan, durationOf)
    for (let i = 0; i < options.length; ++i) {
        options[i].subscribe_index = plan.catalog_index
        options[i].subscribe_id = id
    }
    return options
}

// The quantity whose row earns the best-value badge, 0 for none. Prices are compared in whole
// cents; a section with any unreadable option is never ranked.
function bestValueQuantityFor(options) {
    if (!options || options.length < 2)
        return 0
    let bestQuantity = 0
    let bestUnitPrice = Infinity
    for (let i = 0; i < options.length; ++i) {
        const option = options[i]
        if (!option)
            return 0
        const quantity = Number(option.quantity)
        if (!isFinite(quantity) || quantity <= 0 || Math.floor(quantity) !== quantity)
            return 0
        if (typeof option.original_price !== "number" || typeof option.total_price !== "number")
            return 0
        const full = cents(option.original_price)
        const due = cents(option.total_price)
        if (!isFinite(full) || !isFinite(due) || full <= 0 || due < 0 || due > full)
            return 0
        if (due === full)
            continue
        const unitPrice = due / quantity
        if (unitPrice < bestUnitPrice || (unitPrice === bestUnitPrice && quantity < bestQuantity)) {
            bestUnitPrice = unitPrice
            bestQuantity = quantity
        }
    }
    return bestQuantity
}

function displayPriceForPlanItem(item) {
    return item ? numberOr(item.total_price, 0) : 0
}

function originalPriceForPlanItem(item) {
    if (!item)
        return 0
    const original = numberOr(item.original_price, 0)
    return original !== 0 ? original : numberOr(item.total_price, 0)
}

function hasBackendDiscountForPlanItem(item) {
    return originalPriceForPlanItem(item) > displayPriceForPlanItem(item)
}

// Days covered by `quantity` units, or 0 when the unit has no day count.
function dayCount(rawUnitTime, quantity) {
    const unit = textOf(rawUnitTime).toLowerCase()
    const count = numberOr(quantity, 0)
    if (unit.indexOf("month") >= 0 || unit.indexOf("月") >= 0)
        return count * 30
    if (unit.indexOf("year") >= 0 || unit.indexOf("年") >= 0)
        return count * 365
    if (unit.indexOf("week") >= 0 || unit.indexOf("周") >= 0)
        return count * 7
    if (unit.indexOf("day") >= 0 || unit.indexOf("日") >= 0 || unit.indexOf("天") >= 0)
        return count
    return 0
}

// The price per day with two decimals: the price in whole cents divided by the days in
// integers, rounded half up; "—" without a day count.
function perDayPriceText(price, days) {
    const total = cents(price)
    if (!(days > 0) || Math.floor(days) !== days || !isFinite(total) || total < 0)
        return "—"
    return centsText(Math.floor((2 * total + days) / (2 * days)))
}

// ---- Capacity -------------------------------------------------------------------------------

// tr(key) gives a key's text.
function formatTrafficBytes(bytes, tr) {
    let value = numberOr(bytes, 0)
    if (value <= 0)
        return tr("traffic_unlimited")
    const units = ["B", "KB", "MB", "GB", "TB"]
    let unit = 0
    while (value >= 1024 && unit < units.length - 1) {
        value /= 1024
        ++unit
    }
    const text = (value >= 100 || unit === 0) ? String(Math.round(value)) : value.toFixed(1)
    return text + " " + units[unit]
}

function deviceLimitLabel(limit, tr) {
    const count = numberOr(limit, 0)
    if (count <= 0)
        return tr("device_limit_unlimited_summary")
    return tr("device_limit_summary").replace("%1", String(count))
}

function trafficAllowanceLabel(plan, tr) {
    const traffic = plan ? plan.traffic : 0
    const amount = formatTrafficBytes(traffic, tr)
    if (numberOr(traffic, 0) <= 0)
        return amount
    const cycle = numberOr(plan.reset_cycle, 0)
    const key = (cycle === 1 || cycle === 2) ? "traffic_monthly_summary"
              : cycle === 3 ? "traffic_yearly_summary" : "traffic_total_summary"
    return tr(key).replace("%1", amount)
}

function planCapacityLabel(plan, tr) {
    if (!plan || !planIdOf(plan))
        return ""
    return tr("plan_capacity_summary").replace("%1", trafficAllowanceLabel(plan, tr))
                                      .replace("%2", deviceLimitLabel(plan.device_limit, tr))
}

// ---- Plan identity --------------------------------------------------------------------------

function planSignatureOf(plan) {
    if (!plan)
        return ""
    return JSON.stringify([plan.id, plan.name, plan.unit_price, plan.unit_time, plan.quantities,
                           plan.discount, plan.traffic, plan.device_limit, plan.reset_cycle])
}

// The catalogue read once: each plan map by index, the first index of each plan id and its
// signature. planAt(i) gives the plan at catalogue index i.
function buildCatalogTable(count, planAt) {
    const table = { "plans": [], "indexById": {}, "signatureById": {} }
    for (let i = 0; i < count; ++i) {
        const plan = planAt(i) || {}
        table.plans.push(plan)
        const id = planIdOf(plan)
        if (id > 0 && !table.indexById.hasOwnProperty(id)) {
            table.indexById[id] = i
            table.signatureById[id] = planSignatureOf(plan)
        }
    }
    return table
}

function catalogIndexIn(table, planId) {
    const id = numberOr(planId, 0)
    if (id <= 0 || !table || !table.indexById.hasOwnProperty(id))
        return -1
    return table.indexById[id]
}

// The reset price of the current subscription: the catalogue plan's `replacement` when above
// 0, else the subscription's own price.
function resetTrafficPrice(table, subscribeId, fallbackPrice) {
    const target = numberOr(subscribeId, 0)
    if (target > 0) {
        const index = catalogIndexIn(table, target)
        if (index >= 0) {
            const price = numberOr(table.plans[index].replacement, 0)
            if (price > 0)
                return price
        }
    }
    return numberOr(fallbackPrice, 0)
}

// ---- Payment methods ------------------------------------------------------------------------

function paymentKey(method) {
    const platform = textOf(method ? method.platform : "").toLowerCase()
    const name = textOf(method ? method.name : "").toLowerCase()
    const has = function (text, words) {
        return words.some(function (word) { return text.indexOf(word) >= 0 })
    }
    if (has(platform, ["wechat", "wxpay", "weixin"]) || has(name, ["wechat", "wxpay", "weixin", "微信"]))
        return "wechat"
    if (platform.indexOf("alipay") >= 0 || has(name, ["alipay", "支付宝"]))
        return "alipay"
    return "default"
}

function paymentTitle(method, listName, chinese, fallbackTitle) {
    const kind = paymentKey(method)
    if (kind === "wechat")
        return chinese ? "微信支付" : "WeChat Pay"
    if (kind === "alipay")
        return chinese ? "支付宝" : "Alipay"
    const name = textOf(listName)
    return name !== "" ? name : fallbackTitle
}

function paymentGlyph(method, chinese) {
    const kind = paymentKey(method)
    if (kind === "wechat")
        return chinese ? "微" : "W"
    if (kind === "alipay")
        return chinese ? "支" : "A"
    return "¥"
}

// Only the program's own logos are drawn; any other address would be fetched from a server.
function builtInLogo(iconUrl) {
    const url = textOf(iconUrl)
    return /^qrc:\/payment\/[A-Za-z0-9_.-]+$/.test(url) ? url : ""
}

// The payment choice after a new method list: a valid earlier index stays, else the first
// method, else none.
function defaultPaymentIndex(current, count) {
    if (current < 0 || current >= count)
        return count > 0 ? 0 : -1
    return current
}

// ---- Tab strip wheel ------------------------------------------------------------------------

function wheelDelta(pixelX, pixelY, angleX, angleY) {
    if (pixelX !== 0)
        return pixelX
    if (pixelY !== 0)
        return pixelY
    if (angleX !== 0)
        return angleX / 2
    return angleY / 2
}

function wheelContentX(contentX, contentWidth, width, delta) {
    const maximum = Math.max(0, contentWidth - width)
    return Math.max(0, Math.min(maximum, contentX - delta))
}

// ---- Payment links --------------------------------------------------------------------------

// The scheme of a text that looks like an address ("" when none).
function schemeOf(text) {
    const match = /^([A-Za-z][A-Za-z0-9+.-]*):/.exec(textOf(text).trim())
    return match ? match[1].toLowerCase() : ""
}

// An absolute http or https address with a host, trimmed; "" for anything else.
function webAddress(text) {
    const value = textOf(text).trim()
    const match = /^https?:\/\/([^\/?#\s]*)(\S*)$/i.exec(value)
    if (!match)
        return ""
    let authority = match[1]
    const at = authority.lastIndexOf("@")
    if (at >= 0)
        authority = authority.substring(at + 1)
    const host = authority.charAt(0) === "["
               ? authority.substring(0, authority.indexOf("]") + 1)
               : authority.split(":")[0]
    return (host === "" || host === "[]") ? "" : value
}

// The link to open for a checkout reply, in the order of preference; only web addresses count.
// Gives {"link": address or "", "refusedSchemes": schemes of candidates that were refused}.
function checkoutLink(checkoutUrl, checkoutType, payUrl, qrCode, urlScheme, preferPayUrl) {
    const candidates = []
    if (preferPayUrl)
        candidates.push(payUrl)
    candidates.push(checkoutUrl, payUrl)
    if (textOf(checkoutType) === "qr")
        candidates.push(qrCode)
    candidates.push(urlScheme)
    const refused = []
    for (let i = 0; i < candidates.length; ++i) {
        const text = textOf(candidates[i]).trim()
        if (text === "")
            continue
        const address = webAddress(text)
        if (address !== "")
            return { "link": address, "refusedSchemes": refused }
        const scheme = schemeOf(text)
        const word = scheme !== "" ? scheme : "(none)"
        if (refused.indexOf(word) < 0)
            refused.push(word)
    }
    return { "link": "", "refusedSchemes": refused }
}
