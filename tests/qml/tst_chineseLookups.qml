import QtQuick
import QtTest
import appclient

// What the pages get from the Chinese tables through the lookup: filled texts, billing periods,
// translated failures, exact keys, and the tray texts the window hands over on a language change.
TestCase {
    id: testCase
    name: "ChineseLookups"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    function cleanup() {
        Translations.currentLanguage = "en"
    }

    function test_lookups_data() {
        return [
            { tag: "resend count first", language: "zh",
              text: () => Translations.t("resend_in").arg(60), expected: "60 秒后重发" },
            { tag: "resend count first, Traditional", language: "zh-Hant",
              text: () => Translations.t("resend_in").arg(60), expected: "60 秒後重發" },
            { tag: "hours and minutes each between blanks", language: "zh",
              text: () => Translations.t("free_plan_claim_wait_hours").arg(3).arg(25),
              expected: "距离下次领取还有 3 小时 25 分钟。" },
            { tag: "password length rule", language: "zh-Hant",
              text: () => Translations.t("password_requirement_length").arg(8).arg(64),
              expected: "8 到 64 個字元" },
            { tag: "remaining share joins its word", language: "zh",
              text: () => Translations.t("traffic_remaining_percent").arg("42%"), expected: "剩余42%" },
            { tag: "total allowance", language: "zh",
              text: () => Translations.t("traffic_total_allowance").arg("100 GB"), expected: "总计 100 GB" },
            { tag: "local proxy port", language: "zh-Hant",
              text: () => Translations.t("tunnel_off_description").arg(1080),
              expected: "HTTP/SOCKS：127.0.0.1:1080，無需管理員。" },
            { tag: "connected route", language: "zh",
              text: () => Translations.t("connected_status_with_route").arg(Translations.t("auto_free_route")),
              expected: "已连接 - 免费线路" },
            { tag: "copyright as in English", language: "zh-Hant",
              text: () => Translations.t("copyright_template").arg(2025).arg("Tavlo VPN"),
              expected: "© 2025 Tavlo VPN" },
            { tag: "sign-out in Traditional", language: "zh-Hant",
              text: () => Translations.t("logout"), expected: "登出" },
            { tag: "e-mail", language: "zh", text: () => Translations.t("email"), expected: "邮箱" },
            { tag: "e-mail step", language: "zh", text: () => Translations.t("step_email"), expected: "邮箱" },
            { tag: "e-mail, Traditional", language: "zh-Hant",
              text: () => Translations.t("email"), expected: "郵箱" },
            { tag: "e-mail step, Traditional", language: "zh-Hant",
              text: () => Translations.t("step_email"), expected: "郵箱" },
            { tag: "keys match exactly, zh", language: "zh", text: () => Translations.t("Login"), expected: "Login" },
            { tag: "keys match exactly, zh-Hant", language: "zh-Hant",
              text: () => Translations.t("Login"), expected: "Login" },
            { tag: "keys match exactly, en", language: "en", text: () => Translations.t("Login"), expected: "Login" },
            { tag: "sign-in request by name", language: "zh",
              text: () => Translations.t("error_auth_required"), expected: "请先登录" },
            { tag: "the panel's sign-in phrase means expired", language: "zh",
              text: () => Translations.translateError("请先登录"), expected: "请重新登录以继续使用。" },
            { tag: "time-out", language: "zh",
              text: () => Translations.translateError("Connection timed out"), expected: "连接超时" },
            { tag: "time-out, Traditional", language: "zh-Hant",
              text: () => Translations.translateError("Connection timed out"), expected: "連線逾時" },
            { tag: "empty failure", language: "zh-Hant",
              text: () => Translations.translateError(""), expected: "出現未知錯誤，請重試。" },
            { tag: "image upload", language: "zh-Hant",
              text: () => Translations.translateError("failed to upload ticket image"),
              expected: "無法上傳圖片，請重試。" },
            { tag: "free plan not enabled", language: "zh",
              text: () => Translations.translateError("Feature not enabled."),
              expected: "仅在没有可用套餐时可以领取免费套餐时长。" },
            { tag: "store code", language: "zh-Hant",
              text: () => Translations.translateError("store_plan_restricted"),
              expected: "目前僅可續費同款套餐，到期後可更換。" },
            { tag: "points redemption", language: "zh",
              text: () => Translations.translateError("Balance payment method is unavailable"),
              expected: "积分兑换暂时不可用。" },
            { tag: "unknown failure unchanged", language: "zh",
              text: () => Translations.translateError("Failed to fetch announcements"),
              expected: "Failed to fetch announcements" }
        ]
    }

    function test_lookups(row) {
        Translations.currentLanguage = row.language
        compare(row.text(), row.expected)
    }

    function test_planDuration_data() {
        return [
            { tag: "no limit, zh-TW", quantity: 1, unit: "nolimit", language: "zh-TW", expected: "不限時" },
            { tag: "no limit in any case, zh", quantity: 1, unit: "NoLimit", language: "zh", expected: "不限时" },
            { tag: "months, zh_CN", quantity: 3, unit: "month", language: "zh_CN", expected: "3个月" },
            { tag: "one month written Month", quantity: 1, unit: "Month", language: "zh", expected: "1个月" },
            { tag: "days, zh-HK", quantity: 2, unit: "days", language: "zh-HK", expected: "2天" },
            { tag: "Traditional week word", quantity: 1, unit: "週", language: "zh-Hant", expected: "1週" },
            { tag: "weeks, zh-Hant", quantity: 2, unit: "weeks", language: "zh-Hant", expected: "2週" },
            { tag: "Traditional week word, zh", quantity: 2, unit: "週", language: "zh", expected: "2周" },
            { tag: "minutes, zh-MO", quantity: 30, unit: "minutes", language: "zh-MO", expected: "30分鐘" },
            { tag: "no quantity", quantity: 0, unit: "nolimit", language: "zh", expected: "" }
        ]
    }

    function test_planDuration(row) {
        compare(Translations.planDuration(row.quantity, row.unit, row.language), row.expected)
    }

    function test_trayTextsAfterSwitchToTraditional() {
        trayHandler.available = true
        const win = createTemporaryObject(mainComponent, testCase,
                                          { desktopAvailableContentSize: Qt.size(1920, 1040) })
        verify(win, "Main could not be created")
        Translations.currentLanguage = "zh-Hant"
        compare(trayHandler.menuTranslations, {
            "open_app": "開啟應用", "close_behavior": "關閉行為", "ask_every_time": "每次詢問",
            "minimize_to_tray": "最小化到托盤", "exit_application": "退出應用"
        })
        Translations.currentLanguage = "zh"
        compare(trayHandler.menuTranslations["open_app"], "打开应用")
    }
}
