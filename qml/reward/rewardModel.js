// Pure helpers of the reward page: the short duration words of its single redeem option.
.pragma library

function isChineseLanguageCode(language) {
    return String(language || "").toLowerCase().startsWith("zh")
}

// "mo", "yr", "wk", "day" (月, 年, 周, 天 in Chinese), or the unit as written.
function planDurationLabel(rawUnitTime, chinese) {
    const unit = (rawUnitTime === undefined || rawUnitTime === null) ? "" : String(rawUnitTime).trim()
    if (unit === "")
        return ""
    const word = unit.toLowerCase()
    if (word.indexOf("month") >= 0 || word.indexOf("月") >= 0)
        return chinese ? "月" : "mo"
    if (word.indexOf("year") >= 0 || word.indexOf("年") >= 0)
        return chinese ? "年" : "yr"
    if (word.indexOf("week") >= 0 || word.indexOf("周") >= 0)
        return chinese ? "周" : "wk"
    if (word.indexOf("day") >= 0 || word.indexOf("日") >= 0 || word.indexOf("天") >= 0)
        return chinese ? "天" : "day"
    return unit
}

function planQuantityLabel(quantity, rawUnitTime, chinese) {
    const label = planDurationLabel(rawUnitTime, chinese)
    return chinese ? String(quantity) + label : String(quantity) + " " + label
}

// One month reads as the monthly pass (monthPassText); anything else as the quantity label.
function planOptionTitle(quantity, rawUnitTime, chinese, monthPassText) {
    const word = (rawUnitTime === undefined || rawUnitTime === null) ? "" : String(rawUnitTime).toLowerCase()
    if ((word.indexOf("month") >= 0 || word.indexOf("月") >= 0) && Number(quantity) === 1)
        return monthPassText
    return planQuantityLabel(quantity, rawUnitTime, chinese)
}
