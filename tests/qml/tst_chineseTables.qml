import QtQuick
import QtTest
import appclient

// The Simplified and Traditional tables against the committed fixture of fixed texts, and the
// writing rules every row follows: closing marks, punctuation and blanks, shared and equal rows,
// the counts of marks and words, and the Traditional wording derived from the Simplified text.
TestCase {
    name: "ChineseTables"

    property var expected: null

    readonly property var tables: [
        { tag: "zh", table: "zh" },
        { tag: "zhHant", table: "zhHant" }
    ]

    function initTestCase() {
        const text = testHarness.readTextFile(testHarness.fixturesDir() + "/translations/zh-expected.json")
        verify(text.length > 0, "fixture missing")
        expected = JSON.parse(text)
    }

    function keys() {
        return Object.keys(Translations.en)
    }

    function rowsContaining(table, needle) {
        return keys().filter(key => table[key].indexOf(needle) >= 0)
    }

    function occurrences(table, needle) {
        let count = 0
        for (const key of keys())
            count += table[key].split(needle).length - 1
        return count
    }

    function test_fixedTextsAreExact() {
        const wrong = []
        for (const key in expected.texts) {
            for (const table of ["zh", "zhHant"]) {
                const text = expected.texts[key][table]
                if (text !== undefined && Translations[table][key] !== text)
                    wrong.push(table + "." + key + ": " + JSON.stringify(Translations[table][key]))
            }
        }
        compare(wrong, [])
        // The symbol list of the password rule is the English one, after the Chinese lead-in.
        const english = Translations.en.password_requirement_allowed_chars
        const symbols = english.substring(english.indexOf(": ") + 2)
        compare(Translations.zh.password_requirement_allowed_chars, "字母、数字及以下符号：" + symbols)
        compare(Translations.zhHant.password_requirement_allowed_chars.length, 72)
    }

    function test_sharedAndEqualRows_data() {
        return tables
    }

    function test_sharedAndEqualRows(row) {
        const table = Translations[row.table]
        const byText = {}
        for (const key of keys())
            byText[table[key]] = (byText[table[key]] || []).concat([key])
        const shared = Object.keys(byText).filter(text => byText[text].length > 1)
                             .map(text => byText[text])
        compare(JSON.stringify(shared.sort()), JSON.stringify(expected.sharedTexts.slice().sort()))
        compare(keys().filter(key => table[key] === Translations.en[key]), expected.equalToEnglish)
    }

    function test_rowsEqualInBothTables() {
        compare(keys().filter(key => Translations.zh[key] === Translations.zhHant[key]),
                expected.equalInBoth)
    }

    // "..." or the last character when it is a closing mark, else "".
    function closingMark(text) {
        if (text.endsWith("..."))
            return "..."
        const last = text.charAt(text.length - 1)
        return "。？！：）….?!:)".indexOf(last) >= 0 ? last : ""
    }

    function test_closingMarks_data() {
        return tables
    }

    function test_closingMarks(row) {
        const table = Translations[row.table]
        const exceptions = {
            "error_fetch_failed": "", "error_order_failed": "", "error_checkout_url_missing": "",
            "error_ticket_failed": "", "error_update_url_unavailable": "",
            "balance_payment_unavailable": "。", "reward_subtitle": "！",
            "error_email_alias_not_allowed": "."
        }
        const fullWidth = { ".": "。", "?": "？", "!": "！", ":": "：", ")": "）" }
        const wrong = []
        for (const key of keys()) {
            const english = closingMark(Translations.en[key].trim())
            const wanted = key in exceptions ? exceptions[key] : (fullWidth[english] || english)
            if (closingMark(table[key]) !== wanted)
                wrong.push(key + ": " + table[key])
        }
        compare(wrong, [])
    }

    function test_punctuationAndBlanks_data() {
        return tables
    }

    function test_punctuationAndBlanks(row) {
        const table = Translations[row.table]
        // Rows that join Chinese and Latin without a blank (besides the billing periods);
        // "创建VPN隧道" only in Simplified.
        const joined = ["vip_standard_route", "vip_premium_route", "subscription_tier_vip_trial",
                        "next_reset_days_value", "traffic_remaining_percent"]
        if (row.tag === "zh")
            joined.push("privilege_explanation")
        const asciiMarks = [], blankAtMark = [], missingBlank = [], percent = []
        for (const key of keys()) {
            const text = table[key]
            if (key !== "password_requirement_allowed_chars" && /[,?!;()"]/.test(text))
                asciiMarks.push(key)
            if (/ [，。：？！（）、“”「」…]|[，。：？！（）、“”「」…] /.test(text))
                blankAtMark.push(key)
            if (/[\u4e00-\u9fff][A-Za-z0-9%]|[A-Za-z0-9][\u4e00-\u9fff]/.test(text)
                    && joined.indexOf(key) < 0 && !key.startsWith("plan_duration_"))
                missingBlank.push(key + ": " + text)
            if (/%(?![12])/.test(text))
                percent.push(key)
        }
        compare(asciiMarks, [])
        compare(blankAtMark, [])
        compare(missingBlank, [])
        compare(percent, ["password_requirement_allowed_chars", "invite_rewards_body"])
    }

    function test_counts_data() {
        // [Simplified, Traditional, rows, marks (where counted)]
        return [
            { tag: "full-width comma", needles: ["，", "，"], rows: 68, marks: 78 },
            { tag: "full stop", needles: ["。", "。"], rows: 105, marks: 128 },
            { tag: "colon", needles: ["：", "："], rows: 12, marks: 12 },
            { tag: "question mark", needles: ["？", "？"], rows: 8, marks: 8 },
            { tag: "exclamation mark", needles: ["！", "！"], rows: 1, marks: 1 },
            { tag: "brackets", needles: ["（", "（"], rows: 3, marks: 3 },
            { tag: "closing brackets", needles: ["）", "）"], rows: 3, marks: 3 },
            { tag: "enumeration comma", needles: ["、", "、"], rows: 7, marks: 10 },
            { tag: "opening quote", needles: ["“", "「"], rows: 3, marks: 5 },
            { tag: "closing quote", needles: ["”", "」"], rows: 3, marks: 5 },
            { tag: "ellipsis character", needles: ["…", "…"], rows: 3, marks: 3 },
            { tag: "three full stops", needles: ["...", "..."], rows: 17, marks: 17 },
            { tag: "for now", needles: ["暂", "暫"], rows: 24 },
            { tag: "in progress before the verb", needles: ["正在", "正在"], rows: 12 },
            { tag: "in progress after the verb", needles: ["中...", "中..."], rows: 11 },
            { tag: "retry", needles: ["重试", "重試"], rows: 24 },
            { tag: "subscription", needles: ["订阅", "訂閱"], rows: 20 },
            { tag: "plan", needles: ["套餐", "套餐"], rows: 37 },
            { tag: "route", needles: ["线路", "線路"], rows: 10 },
            { tag: "traffic", needles: ["流量", "流量"], rows: 17 },
            { tag: "sign in", needles: ["登录", "登入"], rows: 29 },
            { tag: "account", needles: ["账号", "帳號"], rows: 8 }
        ]
    }

    function test_counts(row) {
        for (const [index, tableName] of ["zh", "zhHant"].entries()) {
            const table = Translations[tableName]
            const needle = row.needles[index]
            compare(rowsContaining(table, needle).length, row.rows, tableName + " rows with " + needle)
            if (row.marks !== undefined)
                compare(occurrences(table, needle), row.marks, tableName + " count of " + needle)
        }
    }

    function test_namedRows_data() {
        return [
            { tag: "informal you", needles: ["你", "你"],
              keys: ["login_form_hint", "free_plan_claimed_message", "subscription_changed_message",
                     "payment_success_message", "payment_timeout_message",
                     "reward_redeem_success_message", "invite_rewards_body",
                     "invite_rewards_example_you", "plans_loading_message"] },
            { tag: "polite you", needles: ["您", "您"],
              keys: ["reward_login_hint", "reward_points_login_hint"] },
            { tag: "we", needles: ["我们", "我們"],
              keys: ["support_chat_message", "payment_waiting_message"] },
            { tag: "try again later", needles: ["再试", "再試"],
              keys: ["error_connection_restart_message", "error_rate_limited", "upload_logs_failed",
                     "upload_logs_cooldown", "subscription_check_failed_message",
                     "link_open_failed_message", "upload_logs_redirect_refused"] },
            { tag: "account state", needles: ["账户", "帳戶"],
              keys: ["login_sync_body", "account_balance", "plans_loading_message"] }
        ]
    }

    function test_namedRows(row) {
        compare(rowsContaining(Translations.zh, row.needles[0]).sort(), row.keys.slice().sort())
        compare(rowsContaining(Translations.zhHant, row.needles[1]).sort(), row.keys.slice().sort())
    }

    // A Traditional text is its Simplified text in Traditional characters: apart from the
    // ideographs, nothing changes but the quotation marks (and the blanks around VPN in one row).
    function test_traditionalKeepsEverythingButCharacters() {
        const ideographs = /[\u4e00-\u9fff]/g
        const wrong = []
        for (const key of keys()) {
            if (key === "privilege_explanation")
                continue
            const simplified = Translations.zh[key].replace(ideographs, "").replace(/“/g, "「")
                                                   .replace(/”/g, "」")
            if (simplified !== Translations.zhHant[key].replace(ideographs, ""))
                wrong.push(key)
        }
        compare(wrong, [])
        verify(Translations.zh.privilege_explanation.indexOf("创建VPN隧道") >= 0)
        verify(Translations.zhHant.privilege_explanation.indexOf("建立 VPN 隧道") >= 0)
    }

    function test_traditionalWording_data() {
        // Simplified word, its Traditional replacement, the plain Traditional form (a pattern),
        // and the rows that replace it when not all of them do.
        const words = [
            ["登录", "登入", "登錄"], ["退出", "登出", "退出", ["logout"]], ["设置", "設定", "設置"],
            ["默认", "預設", "默認"], ["信息", "資訊", "信息"], ["网络", "網路", "網絡"],
            ["局域网", "區域網路", "局域網"], ["校园网", "校園網路", "校園網(?!路)"],
            ["移动数据", "行動數據", "移動數據"],
            ["连接", "連線", "連接", ["version_check_failed_message", "login_network_notice",
                                    "error_timeout", "error_connection",
                                    "error_connection_restart_title", "vpn_disconnect_failed_title",
                                    "vpn_disconnect_failed_message",
                                    "system_proxy_unavailable_in_lockdown", "disconnecting_status"]],
            ["断开", "中斷", "斷開", ["update_install_notice", "update_installing_message",
                                    "update_disconnect_failed", "vpn_disconnect_failed_title",
                                    "vpn_disconnect_failed_message", "disconnecting_status"]],
            ["打开", "開啟", "打開", ["update_installing_message", "update_install_failed", "open_app",
                                    "version_check_failed_message", "error_update_url_unavailable",
                                    "support_chat_open", "link_open_failed_title",
                                    "link_not_opened_message", "payment_link_not_opened_message"]],
            ["应用", "應用程式", "應用(?!程式)", ["app_updates", "update_invalid_package",
                                              "update_install_permission"]],
            ["程序", "程式", "程序"], ["安装包", "安裝套件", "安裝包"], ["窗口", "視窗", "窗口"],
            ["服务器", "伺服器", "服務器"], ["超时", "逾時", "超時"],
            ["获取", "取得", "獲取", ["error_checkout_url_missing", "error_update_url_unavailable",
                                    "official_site_url_pending", "qr_security_message"]],
            ["链接", "連結", "鏈接"], ["支持", "支援", "支持"], ["存储", "儲存", "存儲"],
            ["保存", "儲存", "保存", ["update_storage_failed"]], ["创建", "建立", "創建"],
            ["更改", "變更", "更改"],
            ["刷新", "重新整理", "刷新", ["no_subscriptions", "store_plan_verification_required",
                                        "store_plan_unavailable", "store_catalog_incomplete"]],
            ["加载", "載入", "加載", ["error_fetch_failed", "no_subscriptions", "plans_load_failed_title",
                                    "plans_load_failed_message", "plans_loading_title",
                                    "plans_loading_message"]],
            ["数据", "資料", "數據", ["error_fetch_failed"]],
            ["设备", "裝置", "設備", ["update_unavailable", "appearance_subtitle",
                                    "tunnel_on_description", "lan_sharing_subtitle",
                                    "system_proxy_requires_android_10",
                                    "upload_logs_confirm_details"]],
            ["当前", "目前", "當前", ["current_version_label", "store_plan_restricted"]],
            ["智能", "智慧", "智能"], ["暗夜", "深色", "暗夜"], ["全局", "全域", "全局"],
            ["在线", "線上", "在線"], ["字符", "字元", "字符"], ["文件", "檔案", "文件"],
            ["捕获", "擷取", "捕獲"], ["运行", "執行", "運行"],
            ["访问", "造訪", "訪問", ["update_unavailable"]], ["通过", "透過", "通過"],
            ["数字化", "數位化", "數字化"], ["更高版本", "更新版本", "更高版本"],
            ["阻止", "封鎖", "阻止"], ["用户", "使用者", "用戶", ["no_refund_body"]],
            ["重置", "重設", "重置", ["next_reset_days"]], ["界面", "介面", "界面"]
        ]
        return words.map(word => ({ tag: word[0], simplified: word[0], replacement: word[1],
                                    plain: word[2], replacedIn: word[3] || null }))
    }

    // Where the Simplified row holds the word, the Traditional row holds its replacement, or the
    // plain form in the rows that keep it; the plain form stands nowhere else.
    function test_traditionalWording(row) {
        const plain = new RegExp(row.plain)
        const source = rowsContaining(Translations.zh, row.simplified)
        verify(source.length > 0)
        const wrong = []
        for (const key of source) {
            const text = Translations.zhHant[key]
            const replaced = row.replacedIn === null || row.replacedIn.indexOf(key) >= 0
            if (replaced ? text.indexOf(row.replacement) < 0 : !plain.test(text))
                wrong.push(key + ": " + text)
        }
        compare(wrong, [])
        const plainRows = keys().filter(key => plain.test(Translations.zhHant[key]))
        const kept = source.filter(key => row.replacedIn !== null && row.replacedIn.indexOf(key) < 0)
        compare(plainRows.filter(key => kept.indexOf(key) < 0), [])
    }
}
